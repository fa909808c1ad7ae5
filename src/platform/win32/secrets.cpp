// Secrets at rest on Windows: the system's per-user data protection (CryptProtectData), which keeps the
// key with the user's account; the protected blob is stored as Base64 after its own marker.
#include "platform/secrets.h"

#include <cstdint>
#include <stdexcept>

#include "common/log.h"
#include "platform/win32/wide.h"

// After <windows.h>, whose types it needs.
#include <dpapi.h>

namespace nimbra::platform {

namespace {

// Binds every blob to this purpose and format version, as additional entropy.
constexpr std::string_view PURPOSE = "nimbra-secret-v1";

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const BYTE* data, size_t size) {
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += BASE64[(v >> 18) & 63];
    out += BASE64[(v >> 12) & 63];
    out += i + 1 < size ? BASE64[(v >> 6) & 63] : '=';
    out += i + 2 < size ? BASE64[v & 63] : '=';
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict Base64 decoding; false on anything that is not canonical padded Base64.
bool base64_decode(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d = base64_value(c);
      bool padding = c == '=' && i + 4 == text.size() && k >= 4 - pad;
      if (d < 0 && !padding) return false;
      v = (v << 6) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (i + 4 < text.size() || pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (i + 4 < text.size() || pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Frees the system's output blob, wiped first when it held a secret.
struct OutBlob {
  DATA_BLOB blob{0, nullptr};
  bool secret = false;
  ~OutBlob() {
    if (blob.pbData == nullptr) return;
    if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

}  // namespace

std::filesystem::path secret_key_path() { return {}; }

std::string protect(std::string_view plain) {
  if (plain.empty()) return "";
  if (plain.size() > 0x7FFFFFFF) throw std::length_error("secret too long");
  DATA_BLOB in = blob_of(plain), entropy = blob_of(PURPOSE);
  OutBlob out;
  if (!CryptProtectData(&in, L"nimbra", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    win32::throw_last_error("secret protection failed");
  return std::string(SECRET_MARKER) + base64_encode(out.blob.pbData, out.blob.cbData);
}

// Unprotects a marked text; on failure `why` says why (never anything of the secret).
std::optional<std::string> detail::decrypt_secret(std::string_view stored, std::string& why) {
  if (!stored.starts_with(SECRET_MARKER)) {
    // Sealed with the key file of another system, which Windows' protection cannot open.
    why = "a protected secret was stored on another system and cannot be read on Windows";
    return std::nullopt;
  }
  std::string sealed;
  if (!base64_decode(stored.substr(SECRET_MARKER.size()), sealed) || sealed.size() > 0x7FFFFFFF) {
    why = "a protected secret is damaged and cannot be read";
    return std::nullopt;
  }
  DATA_BLOB in = blob_of(sealed), entropy = blob_of(PURPOSE);
  OutBlob out;
  out.secret = true;
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    why = "a protected secret does not decrypt for this user (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace nimbra::platform
