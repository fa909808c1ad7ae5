// URLs as the client reads them: splitting an absolute URL, and resolving a reference against a
// base the way a Location header is resolved. Plain text work, the same on every system.
#include <cstdlib>

#include "common/text.h"
#include "net/transfer.h"

namespace nimbra::net {

namespace {

// ASCII only, whatever the locale: a byte outside ASCII is neither a letter nor a digit here, and
// a negative char is harmless, unlike with the <cctype> functions.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space and control characters never belong in a URL; a Location carrying them is refused.
bool has_forbidden(std::string_view s) {
  // Unsigned matters: as a signed char, a byte from 0x80 up would be negative, pass the <= 0x20
  // test and get international names refused.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// The scheme at the start of `s` ("" when there is none): a letter, then letters, digits, "+-.", then ":".
std::string_view scheme_of(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return {};
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return s.substr(0, i);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Expects the lower-case scheme split_url() stores. 0 means unknown, and the URL is still
// accepted.
int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// A host name's characters: letters, digits, "-._~", percent escapes and bytes outside ASCII
// (international names); an IPv6 literal's: hex digits, ":" and "." (a zone after "%25").
bool valid_host(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (bracketed) {
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' || c == '%' ||
            is_alpha(c) || c == '-' || c == '_'))
        return false;
      continue;
    }
    if (c >= 0x80 || is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%') continue;
    return false;
  }
  return true;
}

// RFC 3986 5.2.4: "." and ".." segments taken out of a path.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (starts_with(in, "../")) {
      in.remove_prefix(3);
    } else if (starts_with(in, "./")) {
      in.remove_prefix(2);
    } else if (starts_with(in, "/./")) {
      // Drops "/." but leaves the second slash, which starts the next segment: "/./x" becomes
      // "/x".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts_with(in, "/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // With nothing left to take back, out stays empty, so surplus ".." segments stop at the
      // root: "/../../x" gives "/x".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      if (in == "/") {
        out += '/';
        in = {};
      }
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash belongs to its segment, so the search starts behind it. Starting at 0
      // would find that same slash, move nothing and loop forever.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// The reverse of split_url(), except that an empty path is written as "/" and an empty userinfo or
// port loses its "@" or ":".
std::string join_pieces(const detail::UrlPieces& u) {
  std::string out = u.scheme + "://";
  if (!u.userinfo.empty()) out += u.userinfo + "@";
  out += detail::host_and_port(u);
  out += u.path.empty() ? "/" : u.path;
  if (u.has_query) out += "?" + u.query;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

// Spaces and bytes outside ASCII percent-encoded, everything else as it is.
std::string encode_loose(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "%" is left alone, so text that is already escaped is not escaped twice. The byte 0xC3
    // becomes "%C3", a space "%20".
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::optional<UrlPieces> split_url(const std::string& url) {
  if (has_forbidden(url)) return std::nullopt;
  std::string_view s = url;
  std::string_view scheme = scheme_of(s);
  if (scheme.empty()) return std::nullopt;
  s.remove_prefix(scheme.size() + 1);
  if (!starts_with(s, "//")) return std::nullopt;
  s.remove_prefix(2);
  UrlPieces u;
  u.scheme = to_lower(std::string(scheme));

  // The authority ends at the first of these. When none is found, end is npos and substr() takes
  // the whole remainder.
  size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  // The last "@" counts, so one inside the userinfo stays there: "a@b@host" has userinfo "a@b" and
  // host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  bool bracketed = false;
  if (starts_with(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]" close is 4, so three characters from index 1 give "::1".
    u.host = std::string(authority.substr(1, close - 1));
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets does not get through: "::1" splits into host ":" and port
    // "1", and valid_host() refuses the colon.
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!valid_host(u.host, bracketed)) return std::nullopt;
  // host_and_port() puts the brackets back only when it sees a colon, so a bracketed host without
  // one could not be written out again.
  if (bracketed && u.host.find(':') == std::string::npos) return std::nullopt;
  for (char c : port)
    if (!is_digit(c)) return std::nullopt;
  // Five digits at most keep atoi() within int; the range check below then refuses 65536 to 99999.
  if (port.size() > 5) return std::nullopt;
  u.port = std::string(port);
  // "host:" with nothing after the colon counts as no port and gets the scheme's default.
  if (!u.port.empty()) {
    int n = std::atoi(u.port.c_str());
    if (n > 65535) return std::nullopt;
    u.port_number = n;
  } else {
    u.port_number = default_port(u.scheme);
  }

  // The fragment is cut off before the query is looked for, since a "?" behind "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::string request_target(const UrlPieces& u) {
  std::string out = encode_loose(u.path.empty() ? "/" : u.path);
  if (u.has_query) out += "?" + encode_loose(u.query);
  return out;
}

std::string host_and_port(const UrlPieces& u) {
  // A colon in the host can only mean IPv6 here, because split_url() refuses it in other hosts.
  std::string out = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

}  // namespace detail

std::optional<UrlParts> parse_url(const std::string& url) {
  auto u = detail::split_url(url);
  if (!u) return std::nullopt;
  return UrlParts{u->scheme, u->host, u->port_number};
}

// Returns "" when the base or the resulting address is refused. The base's fragment is never
// carried over.
std::string join_url(const std::string& base, const std::string& ref_in) {
  auto b = detail::split_url(base);
  if (!b) return {};
  // Surrounding blanks are dropped as browsers do; inner spaces are encoded, control characters refused.
  std::string ref = std::string(trim(ref_in));
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f) return {};
  ref = encode_loose(ref);

  std::string_view r = ref;
  // Anything that starts like a scheme is taken as absolute, so "http:page" is refused for lack of
  // "//" instead of being resolved against the base.
  if (!scheme_of(r).empty()) {
    auto t = detail::split_url(ref);
    if (!t) return {};
    t->path = remove_dot_segments(t->path);
    return join_pieces(*t);
  }
  // Starts from the base, so scheme, userinfo, host and port carry over to references that name no
  // host.
  detail::UrlPieces t = *b;
  t.has_fragment = false;
  t.fragment.clear();
  if (auto hash = r.find('#'); hash != std::string_view::npos) {
    t.fragment = std::string(r.substr(hash + 1));
    t.has_fragment = true;
    r = r.substr(0, hash);
  }
  if (starts_with(r, "//")) {
    // Only the scheme comes from the base. The fragment was already cut from r, so it is put back
    // afterwards.
    auto other = detail::split_url(b->scheme + ":" + std::string(r));
    if (!other) return {};
    other->path = remove_dot_segments(other->path);
    other->fragment = t.fragment;
    other->has_fragment = t.has_fragment;
    return join_pieces(*other);
  }
  std::string_view path = r, query;
  bool has_query = false;
  if (auto q = r.find('?'); q != std::string_view::npos) {
    path = r.substr(0, q);
    query = r.substr(q + 1);
    has_query = true;
  }
  if (path.empty()) {
    if (has_query) {
      t.query = std::string(query);
      t.has_query = true;
    }
    return join_pieces(t);
  }
  // A reference with a path replaces the base's query even when it has none itself.
  t.query = std::string(query);
  t.has_query = has_query;
  if (path[0] == '/') {
    t.path = remove_dot_segments(path);
  } else {
    std::string merged;
    if (b->path.empty()) {
      merged = "/" + std::string(path);
    } else {
      // The base's last segment gives way to the reference: "/a/b" with "../c" merges to
      // "/a/../c", which becomes "/c".
      auto slash = b->path.rfind('/');
      merged = (slash == std::string::npos ? std::string() : b->path.substr(0, slash + 1)) + std::string(path);
    }
    t.path = remove_dot_segments(merged);
  }
  return join_pieces(t);
}

}  // namespace nimbra::net
