/*
 * Answers GET and HEAD requests for the front page, the /assets/ files and the lab's files from
 * disk, and holds the date and content-type helpers that this needs. static_route picks the root
 * folder and the set of security headers by path, and serve_static turns the rest of the path into
 * a file inside that root or a 404. The file's time and size then give the validators, which
 * decide between a 304 and an answer that names the file to send. Nothing here changes after
 * start-up: the only shared state is the type table and the web folder, each built once on first
 * use.
 */
#include "server/static_files.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "common/text.h"
#include "config/paths.h"
#include "platform/files.h"
#include "server/guard.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

// DAYS is indexed by weekday number with Sunday as 0, MONTHS by month number minus 1.
// parse_http_date also matches against MONTHS, case-sensitively, so the spelling serves both
// directions.
constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

Response not_found() { return json_response({{"detail", "Not Found"}}, 404); }

// The front end's own files run under a strict policy (no inline script or style, nothing from other
// hosts) and are never shown inside a frame, so a hostile page can neither frame the approval buttons
// nor inject script through a model's answer. Lab files are the user's own pages and get neither.
constexpr const char* FRONT_END_POLICY =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Wraps whatever serve_static returned, so 404 and 304 answers carry the policy too.
Response front_end_answer(Response r) {
  r.headers.emplace_back("Content-Security-Policy", FRONT_END_POLICY);
  r.headers.emplace_back("X-Frame-Options", "DENY");
  return r;
}

// Lab pages are written by the agent: they run sandboxed, with an opaque origin, so they can never
// act as the front end does. Their own scripts and fetches then carry "Origin: null" and may read
// what they are served.
constexpr const char* LAB_POLICY = "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads";

Response lab_answer(Response r, const Request& req) {
  r.headers.emplace_back("Content-Security-Policy", LAB_POLICY);
  if (is_sandboxed_lab_read(req.header("Origin"), req.path, req.method))
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

// Modification time (whole seconds since the epoch) and size of a regular file; nothing otherwise.
std::optional<std::pair<std::time_t, uintmax_t>> regular_file_stamp(const fs::path& p) {
  // The error_code overloads keep a file that vanishes between these calls from throwing; it
  // simply counts as not found.
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  auto mtime = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(mtime);
  // HTTP dates have no fractions, so the time is cut to whole seconds before it is compared with
  // If-Modified-Since.
  auto secs = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
  return std::make_pair(static_cast<std::time_t>(secs), size);
}

// Serves `rel` from `root`; refuses paths that resolve outside it (symbolic links included).
Response serve_static(const Request& req, const fs::path& root, const std::string& rel, bool folder_index) {
  fs::path base = platform::resolve_path(root);
  // relative_path() drops a leading slash. Without it, "/assets//etc/x" would yield the rel
  // "/etc/x", and joining an absolute path replaces the base altogether.
  fs::path target = platform::resolve_path(base / fs::path(rel).relative_path());
  if (!platform::resolved_within(base, target)) return not_found();
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    if (!folder_index) return not_found();
    // The index file may itself be a link leading out of the root, so it is resolved and checked
    // again.
    target = platform::resolve_path(target / "index.html");
    if (!platform::resolved_within(base, target)) return not_found();
  }
  auto stamp = regular_file_stamp(target);
  if (!stamp) return not_found();
  auto [mtime, size] = *stamp;
  char etag_buf[64];
  // Time and size in hex, quotes included: time 255 and size 4096 give "ff-1000".
  std::snprintf(etag_buf, sizeof etag_buf, "\"%lx-%lx\"", static_cast<unsigned long>(mtime),
                static_cast<unsigned long>(size));
  std::string etag = etag_buf;
  Response r;
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("Last-Modified", http_date(mtime));
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
  // if no tag matches.
  std::string inm = req.header("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    for (auto& tag : split(inm, ',')) {
      std::string t = trim(tag);
      // Weak comparison: W/"ff-1000" matches the same tag without its prefix.
      if (starts_with(t, "W/")) t = t.substr(2);
      if (t == etag || t == "*") not_modified = true;
    }
  } else if (auto ims = parse_http_date(req.header("If-Modified-Since"))) {
    // Equal times count as unchanged, since the client sends back the Last-Modified it was given.
    // A missing or unreadable date skips this branch and the file is sent in full.
    not_modified = mtime <= *ims;
  }
  if (not_modified) {
    r.status = 304;
    r.content_type.clear();
    return r;
  }
  r.content_type = content_type_for(target.filename().string());
  r.file = target;
  return r;
}

}  // namespace

std::string http_date(std::time_t t) {
  using namespace std::chrono;
  // Splits the time into whole days and the rest: 90061 is day 1 plus 3661 seconds, giving "Fri,
  // 02 Jan 1970 01:01:01 GMT".
  sys_seconds tp{seconds{t}};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  weekday wd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  char wd[4] = {}, mon[4] = {}, zone[4] = {};
  unsigned d = 0, h = 0, mi = 0, s = 0;
  int y = 0;
  // The widths of 3 leave room for the terminating zero in the 4-byte buffers. All eight fields
  // must be read, so other date layouts give nothing.
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %u %3[A-Za-z] %d %u:%u:%u %3[A-Z]", wd, &d, mon, &y, &h, &mi, &s, zone) !=
      8)
    return std::nullopt;
  if (std::string(zone) != "GMT") return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == MONTHS[i]) m = i + 1;
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (m < 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{d}};
  // Catches days the range test lets pass, such as 30 Feb.
  if (!ymd.ok()) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  return static_cast<std::time_t>(tp.time_since_epoch().count());
}

std::string content_type_for(const std::string& filename) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".py", "text/x-python; charset=utf-8"},
  };
  // Only the last extension counts, in any case: "A.PNG" is image/png, while "a.tar.gz" looks up
  // ".gz" and falls back to the generic binary type.
  std::string ext = to_lower(fs::path(filename).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

const fs::path& web_dir() {
  static const fs::path dir = [] {
    std::vector<fs::path> candidates;
    if (config::is_installed_build()) candidates.push_back(config::app_root() / "resources" / "web");
    candidates.push_back(config::app_root() / "web");
    candidates.push_back(fs::path(NIMBRA_SOURCE_DIR) / "web");
    std::error_code ec;
    for (const auto& c : candidates)
      if (fs::is_directory(c, ec)) return platform::resolve_path(c);
    // With no folder found, the last candidate is returned anyway; start_server checks that it
    // exists and throws.
    return candidates.back();
  }();
  return dir;
}

bool is_static_path(const std::string& path) {
  return path == "/" || starts_with(path, "/assets/") || starts_with(path, "/lab-files/");
}

// An empty result means the path is not static and is left to the caller.
std::optional<Response> static_route(const Request& req) {
  if (!is_static_path(req.path)) return std::nullopt;
  // The front page and the mounts are read-only: other methods get the wrong-method answer.
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = json_response({{"detail", "Method Not Allowed"}}, 405);
    if (req.path == "/") r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  if (req.path == "/") return front_end_answer(serve_static(req, web_dir(), "index.html", false));
  if (starts_with(req.path, "/assets/"))
    return front_end_answer(serve_static(req, web_dir(), req.path.substr(8), false));
  // 11 is the length of "/lab-files/", as 8 is that of "/assets/". Only lab folders answer with
  // their index.html: "/lab-files/demo/" serves demo/index.html, while a folder under /assets/ is
  // a 404.
  return lab_answer(serve_static(req, config::data_root() / "lab", req.path.substr(11), true), req);
}

}  // namespace nimbra::server
