// Secrets at rest off Windows: AES-256-GCM under a random per-user key file.
#include "platform/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/posix/crypto_api.h"
#include "platform/user_dirs.h"

namespace nimbra::platform {
namespace {

using detail::crypto;

constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
// Binds every ciphertext to this purpose and format version.
constexpr std::string_view AAD = "nimbra-secret-v1";

std::mutex key_mu;
fs::path cached_path;
std::string cached_key;

// Reads the key file: the key, "" when absent; throws when it exists but cannot be used.
// `partial` is set when the file holds fewer bytes than a key (a writer may still be filling it).
std::string read_key_file(const fs::path& path, bool& partial) {
  partial = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    throw std::runtime_error("secret key unreadable: " + std::string(std::strerror(errno)));
  }
  std::string key(KEY_BYTES + 1, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == KEY_BYTES) {
    key.resize(KEY_BYTES);
    return key;
  }
  crypto().cleanse(key.data(), key.size());
  if (got < KEY_BYTES) {
    partial = true;
    return "";
  }
  throw std::runtime_error("secret key file is damaged");
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Creates the key file with a fresh key. The key is written to a private temporary file and linked to
// its name, so another process never sees a half-written key; when the name exists already (another
// process won the race) nothing is created. Returns false when the file existed.
bool create_key_file(const fs::path& path) {
  unsigned char key[KEY_BYTES];
  if (crypto().rand_bytes(key, sizeof key) != 1) throw std::runtime_error("no random source for the secret key");
  // The temporary name comes from the fork-safe generator and the process id, so processes started
  // from one parent never pick the same name.
  unsigned char salt[8];
  if (crypto().rand_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random source for the secret key");
  std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-";
  for (unsigned char b : salt) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  fs::path tmp = path;
  tmp += suffix;
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    crypto().cleanse(key, sizeof key);
    throw std::runtime_error("cannot create the secret key: " + std::string(std::strerror(errno)));
  }
  bool written = write_all(fd, key, sizeof key);
  ::close(fd);
  crypto().cleanse(key, sizeof key);
  if (!written) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write the secret key");
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw std::runtime_error("cannot store the secret key: " + std::string(std::strerror(err)));
}

// The per-user key, created on first use; cached per key path (tests move the configuration folder).
std::string load_key() {
  fs::path path = secret_key_path();
  std::lock_guard<std::mutex> lock(key_mu);
  if (path == cached_path && cached_key.size() == KEY_BYTES) return cached_key;
  create_directories_mode(path.parent_path(), 0700);
  // Our own folder: keep it private even when something loosened it.
  struct stat st {};
  if (::stat(path.parent_path().c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077))
    ::chmod(path.parent_path().c_str(), 0700);
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool partial = false;
    std::string key = read_key_file(path, partial);
    if (!key.empty()) {
      cached_path = path;
      cached_key = key;
      return key;
    }
    if (partial) {
      // A key written by a foreign writer without the link step: wait briefly for it to be complete.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    create_key_file(path);  // either we created it or someone else did: read it back next round
  }
  throw std::runtime_error("secret key file is incomplete");
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = crypto().cipher_ctx_new();
  ~CipherCtx() { crypto().cipher_ctx_free(ctx); }
};

}  // namespace

fs::path secret_key_path() { return user_config_dir() / "nimbra" / "secret.key"; }

std::string protect(std::string_view plain) {
  if (plain.empty()) return "";
  std::string key = load_key();
  std::string blob(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  auto* body = nonce + NONCE_BYTES;
  if (crypto().rand_bytes(nonce, NONCE_BYTES) != 1) throw std::runtime_error("no random source for a nonce");
  CipherCtx c;
  int len = 0, fin = 0;
  bool ok =
      c.ctx && crypto().encrypt_init(c.ctx, crypto().aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      crypto().cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
      crypto().encrypt_init(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      crypto().encrypt_update(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(AAD.data()),
                              static_cast<int>(AAD.size())) == 1 &&
      crypto().encrypt_update(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
      crypto().encrypt_final(c.ctx, body + len, &fin) == 1 &&
      crypto().cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, body + plain.size()) == 1;
  crypto().cleanse(key.data(), key.size());
  if (!ok) throw std::runtime_error("secret encryption failed");
  std::string out(SECRET_MARKER);
  out += base64_encode(blob);
  crypto().cleanse(blob.data(), blob.size());
  return out;
}

// Decrypts a marked text; on failure `why` says why (never anything of the secret).
std::optional<std::string> detail::decrypt_secret(std::string_view stored, std::string& why) {
  if (!stored.starts_with(SECRET_MARKER)) {
    // Protected by Windows' per-user protection, which has no counterpart here: a key without its key.
    why = "a protected secret was stored on Windows and cannot be read on this system";
    return std::nullopt;
  }
  try {
    crypto();  // loaded here, so that a missing library is reported like any other failure
  } catch (const std::exception& e) {
    why = std::string("a protected secret cannot be read: ") + e.what();
    return std::nullopt;
  }
  std::optional<std::string> decoded = base64_decode_strict(stored.substr(SECRET_MARKER.size()));
  if (!decoded || decoded->size() < NONCE_BYTES + TAG_BYTES) {
    why = "a protected secret is damaged and cannot be read";
    return std::nullopt;
  }
  std::string blob = std::move(*decoded);
  std::string key;
  try {
    key = load_key();
  } catch (const std::exception& e) {
    why = std::string("a protected secret cannot be read: ") + e.what();
    return std::nullopt;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* body = nonce + NONCE_BYTES;
  size_t body_size = blob.size() - NONCE_BYTES - TAG_BYTES;
  std::string plain(body_size, '\0');
  unsigned char tag[TAG_BYTES];
  std::memcpy(tag, body + body_size, TAG_BYTES);
  CipherCtx c;
  int len = 0, fin = 0;
  bool ok =
      c.ctx && crypto().decrypt_init(c.ctx, crypto().aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      crypto().cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
      crypto().decrypt_init(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      crypto().decrypt_update(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(AAD.data()),
                              static_cast<int>(AAD.size())) == 1 &&
      crypto().decrypt_update(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                              static_cast<int>(body_size)) == 1 &&
      crypto().cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) == 1 &&
      crypto().decrypt_final(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  crypto().cleanse(key.data(), key.size());
  if (!ok) {
    crypto().cleanse(plain.data(), plain.size());
    why = "a protected secret does not decrypt with this user's key";
    return std::nullopt;
  }
  return plain;
}

}  // namespace nimbra::platform
