/*
 * Stores Base64 uploads under unused names, chooses the headers a file is sent with, and holds
 * checks on text, paths and ids. For headers, the extension gives a media type, the type decides
 * between inline and attachment, and the base name is encoded into the disposition. For shortened
 * paths, one function cuts out the segments after the last ellipsis and another counts how many
 * segments two lists share from the end.
 */
#include "server/routes/media.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/crt.h"
#include "platform/files.h"

namespace nimbra::server::media {

namespace {

// Folders are cut off first, so the dot in "a.d/readme" does not count. The last dot wins
// ("x.tar.GZ" gives ".gz"), and a leading dot starts a hidden name, not an extension, so ".png"
// gives "".
std::string extension_of(std::string_view filename) {
  size_t slash = filename.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return to_lower(name.substr(dot));
}

// Explicit ranges keep the C locale out of the decision. Quotes, backslashes, spaces, control
// characters, '%' and bytes from 0x80 up all fail, which is why a name that passes can stand
// between quotes unescaped.
bool url_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~' || c == '/';
}

}  // namespace

std::filesystem::path save_upload_base64(const std::string& data, const std::string& suffix,
                                         const std::filesystem::path& folder, const std::string& prefix,
                                         long long now_ms) {
  namespace fs = std::filesystem;
  size_t comma = data.find(',');
  // Base64 has no comma, so cutting at the first one is unambiguous: "data:audio/webm;base64,AAAA"
  // leaves "AAAA", and text without a comma is taken whole. The view points into `data` and must
  // not outlive it.
  std::string_view payload = std::string_view(data).substr(comma == std::string::npos ? 0 : comma + 1);
  auto bytes = base64_decode(payload);
  // Decoding comes before the folder is created, so bad input does not even leave an empty folder.
  if (!bytes) throw std::invalid_argument("upload is not valid Base64");
  platform::create_directories_mode(folder, 0700);
  long long ms = now_ms >= 0 ? now_ms : static_cast<long long>(now() * 1000);
  std::string stem = prefix + "-" + std::to_string(ms);
  // The first try has no number: "rec-5.webm", then "rec-5-2.webm". After 99,999 taken names the
  // loop gives up and the throw below is reached.
  for (int n = 1; n < 100000; ++n) {
    fs::path target = folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + suffix);
    std::FILE* f = platform::open_c_file(target, "wbx");  // exclusive: fails when the name is taken
    if (!f) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link also counts as a taken name. When
      // nothing is there, creation failed for another reason, such as a missing permission, and
      // trying more names would not help.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      throw std::runtime_error("cannot create " + target.string());
    }
    // The empty file stays behind as the claim on the name, so the handle can be closed before the
    // bytes are written to the same path.
    std::fclose(f);
    platform::write_file_atomic(target, *bytes, 0600);
    return target;
  }
  throw std::runtime_error("no free name for " + stem + suffix);
}

bool strict_utf8(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  size_t i = 0;
  while (i < n) {
    // A set high bit in any of the eight bytes marks non-ASCII. The byte loop below then finds the
    // exact position and also covers a tail shorter than eight bytes. memcpy allows the read at an
    // unaligned address.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    // The lead byte only picks the length; utf8_valid judges the sequence itself. A stray
    // continuation byte (0x80 to 0xBF) gives 0 and fails, and so does a sequence cut off by the
    // end, such as E2 80 as the last two bytes.
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > n || !utf8_valid(s.substr(i, need))) return false;
    i += need;
  }
  return true;
}

std::string universal_newlines(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" rather than gaining an empty
    // line.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string guess_media_type(std::string_view filename) {
  static const std::map<std::string, std::string> types = {
      // raster images
      {".png", "image/png"},
      {".apng", "image/apng"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      // audio
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/opus"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".weba", "audio/webm"},
      // video
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      // everything else the editor may meet
      {".svg", "image/svg+xml"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".xhtml", "application/xhtml+xml"},
      {".xml", "application/xml"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".wasm", "application/wasm"},
      {".py", "text/x-python"},
  };
  // The keys are lower case with their dot, the form extension_of returns; a new entry in any
  // other form would never match.
  auto it = types.find(extension_of(filename));
  return it == types.end() ? "application/octet-stream" : it->second;
}

RawHeaders raw_file_headers(std::string_view filename) {
  std::string type = guess_media_type(filename);
  // SVG is left out of the inline images because it can carry script.
  bool media = (starts_with(type, "image/") && type != "image/svg+xml") || starts_with(type, "audio/") ||
               starts_with(type, "video/");
  size_t slash = filename.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
  if (media) return {type, content_disposition("inline", name)};
  // Types a browser would render or run are never sent as such.
  static const char* const ACTIVE[] = {"text/html", "application/xhtml+xml", "image/svg+xml", "application/xml",
                                       "text/javascript"};
  // Must run before the charset is appended, since "text/html; charset=utf-8" would no longer
  // equal an entry. Once replaced, the type matches none of the later entries.
  for (const char* a : ACTIVE)
    if (type == a) type = "application/octet-stream";
  if (starts_with(type, "text/")) type += "; charset=utf-8";
  return {type, content_disposition("attachment", name)};
}

std::string content_disposition(std::string_view type, std::string_view filename) {
  std::string quoted;
  bool plain = true;
  static const char HEX[] = "0123456789ABCDEF";
  for (unsigned char c : filename) {
    if (url_safe(c)) {
      quoted += static_cast<char>(c);
    } else {
      plain = false;
      quoted += '%';
      // The high half of the byte comes first, so "é" (C3 A9) becomes "%C3%A9". `c` is unsigned,
      // which keeps both indexes within 0 to 15.
      quoted += HEX[c >> 4];
      quoted += HEX[c & 15];
    }
  }
  if (plain) return std::string(type) + "; filename=\"" + std::string(filename) + "\"";
  return std::string(type) + "; filename*=utf-8''" + quoted;
}

bool is_abbreviated(std::string_view path) {
  return path.find("...") != std::string_view::npos || path.find("…") != std::string_view::npos;
}

std::vector<std::string> abbreviated_tail(std::string_view path) {
  static const Regex ellipsis(R"((?:\.\.\.+|…)+)");
  size_t from = 0;
  // Keeps the end of the last match. Without an ellipsis `from` stays 0 and the whole path is
  // split. ".../src/a/../x.py" gives "src", "a", "x.py": ".." is dropped, not resolved.
  for (const auto& m : ellipsis.find_all(path)) from = m.end();
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != "." && cur != "..") out.push_back(cur);
    cur.clear();
  };
  for (char c : path.substr(from)) {
    if (c == '/' || c == '\\') flush();
    else cur += c;
  }
  flush();
  return out;
}

std::string unicode_lower(std::string_view s) { return platform::lower_unicode(s); }

size_t suffix_score(const std::vector<std::string>& given, const std::vector<std::string>& rel) {
  // Both size checks come before the comparison and keep the indexes from wrapping below zero.
  // {"routes", "a.cpp"} against {"src", "routes", "a.cpp"} gives 2.
  size_t k = 0;
  while (k < given.size() && k < rel.size() && given[given.size() - 1 - k] == rel[rel.size() - 1 - k]) ++k;
  return k;
}

bool valid_tool_run_id(std::string_view id) {
  if (!starts_with(id, "tool-")) return false;
  // Skips the five characters of "tool-", so a whole id is 11 to 29 characters long.
  std::string_view rest = id.substr(5);
  if (rest.size() < 6 || rest.size() > 24) return false;
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace nimbra::server::media
