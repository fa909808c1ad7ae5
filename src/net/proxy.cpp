// Proxies from the environment, read the way libcurl reads them, so that a half whose library does
// not read them itself (WinHTTP) sends each request the same way.
#include <cstdlib>

#include "common/text.h"
#include "net/transfer.h"

namespace nimbra::net::detail {

namespace {

// Turns "%40" into 4 * 16 + 0 = 64, the character "@". A percent sign without two hex digits after
// it stays as it is.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// An IPv4 address as a number; nothing when `s` is not one.
std::optional<uint32_t> ipv4(std::string_view s) {
  uint32_t out = 0;
  int parts = 0;
  while (parts < 4) {
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + static_cast<uint32_t>(s[n++] - '0');
    // At most three digits are read, so `v` cannot overflow; a fourth digit fails the test for the
    // dot or for the end.
    if (n == 0 || v > 255) return std::nullopt;
    out = (out << 8) | v;
    s.remove_prefix(n);
    ++parts;
    if (parts < 4) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// An entry with a slash is an IPv4 range and matches only a host written as an IPv4 address. Any
// other entry matches the host itself and its subdomains, ignoring case.
bool entry_matches(std::string_view entry, std::string_view host) {
  if (entry.empty()) return false;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ipv4(entry.substr(0, slash));
    auto addr = ipv4(host);
    int bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
    if (!net || !addr || bits < 0 || bits > 32) return false;
    // A prefix of 8 gives the mask 0xFF000000. Zero is handled apart because shifting a 32-bit
    // value by 32 is undefined.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*net & mask) == (*addr & mask);
  }
  if (entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  std::string e = to_lower(entry), h = to_lower(host);
  if (h == e) return true;
  return h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.';
}

const char* first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // A variable set to nothing counts as unset, and the next name is tried.
    const char* v = env(n);
    if (v && *v) return v;
  }
  return nullptr;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string trimmed = trim(list);
  // The star counts only when it is the whole list, not as one entry among others.
  if (trimmed == "*") return true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (entry_matches(trim(list.substr(start, comma - start)), host)) return true;
    start = comma + 1;
  }
  return false;
}

ProxyChoice choose_proxy(const UrlPieces& target, const EnvLookup& env) {
  ProxyChoice c;
  // A host the user excluded goes direct, past a system proxy too.
  if (const char* no = first_set(env, {"no_proxy", "NO_PROXY"}); no && no_proxy_matches(no, target.host)) {
    c.kind = ProxyChoice::Direct;
    return c;
  }
  // Only the lower-case http_proxy is read, as in libcurl: under CGI, HTTP_PROXY carries a
  // request's Proxy header.
  const char* proxy =
      target.scheme == "https" ? first_set(env, {"https_proxy", "HTTPS_PROXY"}) : first_set(env, {"http_proxy"});
  if (!proxy) proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (!proxy) return c;
  std::string text = trim(proxy);
  // A bare "proxy:3128" is taken as an http proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = split_url(text);
  if (!u) {
    // Here `host` carries the whole setting as written, not a host name.
    c.kind = ProxyChoice::Unusable;
    c.host = trim(proxy);
    return c;
  }
  c.kind = ProxyChoice::Named;
  c.scheme = u->scheme;
  c.host = u->host;
  // Without a written port it is 1080, libcurl's default for proxies, not the scheme's own.
  c.port = u->port.empty() ? 1080 : u->port_number;
  if (!u->userinfo.empty()) {
    auto colon = u->userinfo.find(':');
    // The split comes before the decoding, so a "%3A" in the user name does not end it. Without a
    // colon the whole text is the user name.
    c.user = percent_decode(u->userinfo.substr(0, colon));
    if (colon != std::string::npos) c.password = percent_decode(u->userinfo.substr(colon + 1));
  }
  return c;
}

}  // namespace nimbra::net::detail
