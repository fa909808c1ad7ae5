// Program updates: the check against the cloud with a short cache, the installer download with its
// digest verified as it streams, and the installer start.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "cloud/cloud.h"
#include "common/html.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "config/identity.h"
#include "config/paths.h"
#include "net/http.h"
#include "platform/digest.h"
#include "platform/crt.h"
#include "platform/files.h"

namespace nimbra::cloud {

namespace fs = std::filesystem;

namespace {

constexpr double CHECK_CACHE_S = 900;
// This size serves both as the read buffer of file_sha256 and as the limit for one read of the
// download stream.
constexpr size_t PIECE_BYTES = 1048576;
constexpr const char* DEFAULT_INSTALLER = "Nimbra-Setup.exe";
constexpr const char* DIGEST_FAILED = "安装包校验失败，请重试";

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.cloud"); }

// A missing key, a null value and a value that is not an object all give null, so callers can
// chain lookups on a service answer without checking each level.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::string member_text(const Json& obj, const char* key) { return text_of(member(obj, key)); }

// Incremental SHA-256 over the pieces of a download; a digest that cannot be set up fails the check.
class Sha256 {
 public:
  Sha256() : digest_(start()) {}
  void update(std::string_view bytes) { digest_->update(bytes); }
  std::string hex() { return digest_->hex(); }

 private:
  // Turns the platform's runtime_error into a CloudError, so a digest that cannot start reaches
  // callers as the failure type they already handle.
  static std::unique_ptr<platform::Sha256> start() {
    try {
      return std::make_unique<platform::Sha256>();
    } catch (const std::runtime_error&) {
      throw CloudError(DIGEST_FAILED);
    }
  }
  std::unique_ptr<platform::Sha256> digest_;
};

// Only https reaches the installer, except from a service on this machine (development and tests).
bool allowed_download_url(const std::string& url) {
  // The host is compared whole, so a name that merely begins with "localhost" does not pass; an
  // address that cannot be parsed is refused.
  auto parts = net::parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  return parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "::1";
}

// Uses the error_code form of remove, so a failed cleanup cannot replace the error that is being
// reported.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string update_channel() {
  const char* v = std::getenv("NIMBRA_UPDATE_CHANNEL");
  std::string channel = v ? trim(v) : "";
  return channel.empty() ? "stable" : channel;
}

std::array<long long, 3> version_triple(const std::string& version) {
  std::string text = replace_all(version.empty() ? "0" : version, "-", ".");
  std::vector<long long> numbers;
  for (const std::string& part : split(text, '.')) {
    // A part with any non-digit is dropped whole and later numbers move up: "1.x.3" gives 1, 3, 0.
    // At most 18 digits are accepted, which always fit a long long, so stoll cannot throw.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) continue;
    numbers.push_back(std::stoll(part));
  }
  std::array<long long, 3> out{0, 0, 0};
  for (size_t i = 0; i < 3 && i < numbers.size(); ++i) out[i] = numbers[i];
  return out;
}

int compare_versions(const std::string& a, const std::string& b) {
  // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.0. Only three
  // numbers count, which makes "1.5.0-beta" equal to "1.5.0".
  auto x = version_triple(a), y = version_triple(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

Json pending_update() {
  Json record = member(load_account(), "update");
  return record.is_object() ? record : Json::object();
}

Json check_update(bool force) {
  const std::string current = config::APP_VERSION;
  Json stored = pending_update();
  // A record made for another program version does not count as fresh, because its verdict was
  // reached for that version; after an update the service is asked again.
  bool fresh = !stored.empty() && member_text(stored, "current") == current;
  if (!force && fresh) {
    // A record without a numeric time counts as checked at 0, hence long expired.
    Json at = member(stored, "checked_at");
    double checked_at = at.is_number() ? at.get<double>() : 0;
    if (now() - checked_at < CHECK_CACHE_S) {
      // Corrects only the returned copy; the stored record stays as it was.
      if (compare_versions(member_text(stored, "version"), current) <= 0) stored["update"] = false;
      return stored;
    }
  }
  Json answer;
  try {
    // No token is passed, so the check also works while signed out, and it waits 20 s instead of
    // the usual 40.
    answer = request(
        "/updates/latest?channel=" + percent_encode(update_channel(), "") + "&version=" + percent_encode(current, ""),
        "GET", nullptr, "", 20);
  } catch (const CloudError& e) {
    // Returned without being saved, so a failed check leaves the earlier stored record in place.
    return Json{{"update", false}, {"error", e.what()}, {"current", current}};
  }
  Json latest = member(answer, "latest");
  if (!latest.is_object()) latest = Json::object();
  Json size = member(latest, "size");
  // Here the "update" verdict is the service's own; versions are compared locally only when a
  // cached record is served.
  Json record{{"update", truthy(member(answer, "update"))},  {"current", current},
              {"version", member_text(latest, "version")},   {"force", truthy(member(latest, "force"))},
              {"notes", member_text(latest, "notes")},       {"url", member_text(latest, "url")},
              {"filename", member_text(latest, "filename")}, {"size", size.is_number() ? size.get<long long>() : 0},
              {"sha256", member_text(latest, "sha256")},     {"checked_at", now()}};
  // The lock is taken only after the answer has arrived, and the account is read again under it.
  // Saving a copy loaded before the request would undo changes made to the account meanwhile.
  std::lock_guard<std::recursive_mutex> lock(account_lock());
  Json account = load_account();
  account["update"] = record;
  try {
    save_account(account);
  } catch (const CloudError& e) {
    // The caller still gets the new record; what is missing is the stored copy that the cache and
    // pending_update read.
    logger()->warn("update record not stored: {}", e.what());
  }
  return record;
}

fs::path update_dir() { return config::data_root() / "updates"; }

std::string installer_file_name(const std::string& name) {
  std::string kept;
  // Works on code points, so a multi-byte character is dropped as a whole. Path separators go too:
  // "a/b.exe" becomes "ab.exe".
  for (char32_t c : utf8_decode(name.empty() ? DEFAULT_INSTALLER : name)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ' ' || c == '(' || c == ')';
    if (ok) kept += static_cast<char>(c);
  }
  kept = kept.substr(0, 120);
  return kept.empty() ? DEFAULT_INSTALLER : kept;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CloudError(DIGEST_FAILED);
  Sha256 digest;
  std::string buf(PIECE_BYTES, '\0');
  // The last read usually comes up short and ends the loop, yet its bytes count in gcount and are
  // hashed first. An empty file gives the digest of no bytes.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) digest.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return digest.hex();
}

// Streams the body into the part file and the digest together, and renames the file to its final
// name only once the digest matches. A failed download therefore never appears under the
// installer's name.
fs::path download_update(const std::string& url, const std::string& filename, const std::string& sha256,
                         const ProgressFn& progress) {
  fs::path dir = update_dir();
  platform::create_directories_mode(dir);
  std::string name = installer_file_name(filename);
  fs::path target = dir / name;
  // Each download has a temporary file of its own, so two at once never mix their bytes.
  fs::path part = dir / (name + "." + random_hex(8) + ".part");
  // The comparison at the end is plain text against lower-case hexadecimal, so blanks and capitals
  // in the given digest are removed here.
  std::string expected = to_lower(trim(sha256));
  if (expected.empty()) throw CloudError(DIGEST_FAILED);
  if (!allowed_download_url(url)) throw CloudError("下载地址无效：仅允许 HTTPS 下载");

  net::Request req = net::make_request("GET", url);
  req.connect_timeout = 20;
  req.read_timeout = 1800;
  req.follow_redirects = true;
  std::unique_ptr<net::Stream> stream;
  try {
    stream = net::Stream::open(req);
  } catch (const net::NetError& e) {
    throw CloudError(std::string("下载中断：") + e.type_name());
  }
  if (stream->status() >= 400) throw CloudError("下载失败：HTTP " + std::to_string(stream->status()));
  // Redirects are followed, so the address the stream reports is held to the same rule before the
  // body is read.
  if (!allowed_download_url(stream->url())) throw CloudError("下载地址无效：仅允许 HTTPS 下载");
  long long total = 0;
  {
    // A missing, non-numeric or overlong length leaves the total at 0, which progress receivers
    // must take as unknown.
    std::string length = trim(stream->header("Content-Length"));
    if (!length.empty() && length.size() < 19 && length.find_first_not_of("0123456789") == std::string::npos)
      total = std::stoll(length);
  }

  // Opened only after the address and status checks, so a refused download creates no part file.
  std::FILE* out = platform::open_c_file(part, "wb");
  if (!out) throw CloudError("下载失败：无法写入安装包");
  Sha256 digest;
  long long received = 0;
  std::string piece;
  piece.reserve(PIECE_BYTES);
  try {
    for (;;) {
      piece.clear();
      net::ReadResult r = stream->read_some(piece, PIECE_BYTES);
      if (r == net::ReadResult::End) break;
      // A read may bring nothing without being the end; the loop simply asks again.
      if (piece.empty()) continue;
      if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) throw CloudError("下载失败：无法写入安装包");
      digest.update(piece);
      received += static_cast<long long>(piece.size());
      // Runs on the downloading thread. If the callback throws, the download stops, the part file
      // is removed and the exception goes on to the caller.
      if (progress) progress(received, total);
    }
  } catch (const net::NetError& e) {
    // Closed before removal, since Windows can refuse to delete a file that is still open.
    std::fclose(out);
    remove_quietly(part);
    throw CloudError(std::string("下载中断：") + e.type_name());
  } catch (...) {
    std::fclose(out);
    remove_quietly(part);
    throw;
  }
  // Buffered bytes may reach the disk only at this point, so a full disk can first show here. The
  // stream is gone even when fclose fails and must not be closed again.
  if (std::fclose(out) != 0) {
    remove_quietly(part);
    throw CloudError("下载失败：无法写入安装包");
  }
  if (digest.hex() != expected) {
    remove_quietly(part);
    throw CloudError(DIGEST_FAILED);
  }
  std::error_code ec;
  // Source and target share a directory, so this is a rename and not a copy; an earlier installer
  // of the same name is replaced.
  fs::rename(part, target, ec);
  if (ec) {
    remove_quietly(part);
    throw CloudError("下载失败：无法保存安装包");
  }
  logger()->info("installer downloaded: {} ({} bytes)", target.string(), received);
  return target;
}

}  // namespace nimbra::cloud
