// web_search over its three providers and web_fetch with its address checks; the page readers they
// share (character sets, plain text, the two results-page parsers).
#include "tools/web.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "common/failure.h"
#include "common/html.h"
#include "common/regex.h"
#include "common/text.h"
#include "platform/charset.h"
#include "tools/files.h"
#include "tools/search.h"

namespace nimbra::tools {

namespace {

constexpr double SEARCH_TIMEOUT_S = 20;
constexpr double FETCH_TIMEOUT_S = 25;
constexpr size_t RESULTS_PAGE_MAX = 16u * 1024 * 1024;
constexpr size_t BAIDU_SNIPPET_WINDOW = 2000;
constexpr const char* FETCH_UA = "Mozilla/5.0 Nimbra/1.0";
constexpr const char* BING_HOME = "https://cn.bing.com";
constexpr const char* BAIDU_HOME = "https://www.baidu.com";

// An unset variable and one set to nothing both give "", so callers test for emptiness alone.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Text of a JSON value: strings as they are, null as "", the rest in JSON form.
std::string value_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : dump_json(v);
}

// ---- White space (the characters str.isspace() knows), on well-formed UTF-8 ----

// Length of the white-space character at s[i], 0 when it is none.
size_t space_at(std::string_view s, size_t i) {
  // Reads past the end give 0, which matches no continuation byte, so a character cut off at the
  // end of the text counts as no white space.
  auto u = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = u(i);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
  if (c == 0xC2) return (u(i + 1) == 0x85 || u(i + 1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (u(i + 1) == 0x9A && u(i + 2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    unsigned char b = u(i + 1), d = u(i + 2);
    // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and the narrow
    // no-break space U+202F.
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (u(i + 1) == 0x80 && u(i + 2) == 0x80) ? 3 : 0;
  return 0;
}

// Every run of white space as one blank, none at either end.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A run of white space is only remembered here; its blank is written when the next visible
  // character arrives. A run at the end is therefore dropped, and the test for empty output drops
  // one at the start: "  a \t b " gives "a b".
  bool pending = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = (c < 0x80 && c > 0x20 && c != 0x85) ? 0 : space_at(s, i);
    if (n) {
      pending = true;
      i += n;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    // Copy up to the next byte that may start white space in one go.
    size_t j = i + 1;
    while (j < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[j]);
      // The lead bytes listed are those space_at knows. One that turns out to start another
      // character, such as C2 A9, is copied on the next round, because j starts at i + 1 and the
      // loop always moves on.
      if (d <= 0x20 || d == 0xC2 || d == 0xE1 || d == 0xE2 || d == 0xE3) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
  }
  return out;
}

// Every match of `re` in `s` replaced by `with`.
std::string replace_matches(const Regex& re, std::string_view s, std::string_view with) {
  RegexScanner scan(re);
  std::string out;
  out.reserve(s.size());
  // `last` is the end of the text already copied, `pos` the place where the next search starts.
  // They differ only after an empty match.
  size_t last = 0, pos = 0;
  while (pos <= s.size() && scan.find(s, pos) == RegexStatus::matched) {
    size_t b = scan.begin(), e = scan.end();
    out.append(s.substr(last, b - last));
    out.append(with);
    last = e;
    // An empty match would be found again at the same place for ever, so the search steps one byte
    // on; `last` stays behind and that byte is still copied.
    pos = e > b ? e : e + 1;
  }
  // Any status other than matched ends the loop, and what remains is copied unchanged.
  if (last < s.size()) out.append(s.substr(last));
  return out;
}

// The scanner's groups are offsets, so `s` must be the text it last searched. A group that took no
// part in the match gives "".
std::string group_text(std::string_view s, const RegexScanner& scan, size_t i) {
  auto g = scan.group(i);
  return g ? std::string(s.substr(g->first, g->second - g->first)) : std::string();
}

std::string ensure_utf8(std::string_view s) { return check_utf8(s) ? std::string(s) : utf8_repair(s); }

// ---- Character sets ----

std::string declared_charset(std::string_view text) {
  // Used on the Content-Type header: `text/html; charset="GBK"` gives "gbk", and a header without
  // a charset gives "".
  static const Regex re(R"re(charset\s*=\s*["']?\s*([A-Za-z0-9._:\-]+))re", {.caseless = true});
  RegexScanner scan(re);
  if (scan.find(text) != RegexStatus::matched) return "";
  return to_lower(group_text(text, scan, 1));
}

// The page's own declaration, <meta charset=...> or the http-equiv form, near its start.
std::string meta_charset(std::string_view body) {
  static const Regex re(R"re(<meta[^>]+charset\s*=\s*["']?\s*([A-Za-z0-9._:\-]+))re", {.caseless = true});
  RegexScanner scan(re);
  // Limiting the search to the first 4096 bytes keeps a charset mentioned further down in the
  // page's text or scripts from being taken as the declaration.
  std::string_view head = body.substr(0, std::min<size_t>(body.size(), 4096));
  if (scan.find(head) != RegexStatus::matched) return "";
  return to_lower(group_text(head, scan, 1));
}

// The converter's name for a declared set (browsers read the old Chinese and Western sets as their
// supersets).
std::string converter_name(const std::string& cs) {
  static const std::set<std::string> gb = {"gb2312", "gbk", "x-gbk", "gb_2312-80", "gb18030", "cp936", "euc-cn"};
  static const std::set<std::string> latin = {"iso-8859-1", "latin1", "l1", "us-ascii", "ascii", "cp1252"};
  if (gb.count(cs)) return "GB18030";
  if (latin.count(cs)) return "WINDOWS-1252";
  if (cs == "shift_jis" || cs == "sjis" || cs == "x-sjis" || cs == "ms_kanji") return "CP932";
  // Other names go on in upper case, "big5" as "BIG5". decode_page falls back to guessing when the
  // converter gives no text for the name.
  return to_upper(cs);
}

// ---- Requests ----

net::Request search_request(const std::string& url, const std::function<bool()>& stop) {
  net::Request r = net::make_request("GET", url);
  r.headers = SEARCH_HEADERS();
  r.connect_timeout = SEARCH_TIMEOUT_S;
  r.read_timeout = SEARCH_TIMEOUT_S;
  // The provider requests leave redirects to the net layer, whereas web_fetch walks them itself
  // because it must judge each new address.
  r.follow_redirects = true;
  r.accept_compressed = true;
  r.should_stop = stop;
  return r;
}

// GETs a results page: its text, or throws the failure text "<type>: <message>".
std::string results_page(net::Request req) {
  net::Response r;
  try {
    r = net::fetch(req, RESULTS_PAGE_MAX);
  } catch (const net::NetError& e) {
    // Turned into a runtime_error whose text already carries the error type, since bing_search and
    // baidu_search put what() unchanged into their answer.
    throw std::runtime_error(std::string(e.type_name()) + ": " + e.what());
  }
  if (r.status >= 400) throw std::runtime_error("HTTPError: HTTP " + std::to_string(r.status) + " for url: " + r.url);
  return decode_page(r.body, r.header("content-type"));
}

// ---- Hooks ----

std::mutex g_hook_mutex;
// Both hooks are guarded by g_hook_mutex. Readers copy the function under the lock and call it
// after release, so a slow hook blocks nobody and a hook may set a new one without deadlock.
OfficialSearchFn g_official;
std::function<int()> g_port_source;

// Names that resolve to 127.0.0.1 yet count as public addresses. For tests only:
// NIMBRA_TEST_PUBLIC_HOSTS (comma-separated, read when set) lets a fake on loopback stand for a host
// on the internet.
bool test_public_host(const std::string& host) {
  // The variable is read again on each call. Names are trimmed and compared without regard to
  // case, and empty entries, as in "a.test,,b.test", match nothing.
  std::string list = env_text("NIMBRA_TEST_PUBLIC_HOSTS");
  if (list.empty()) return false;
  for (const auto& name : split(list, ','))
    if (!trim(name).empty() && to_lower(trim(name)) == to_lower(host)) return true;
  return false;
}

// ---- Addresses ----

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    uint32_t part = 0;
    size_t digits = 0;
    // Stopping after four digits keeps `part` at 9999 or less, so it cannot overflow before the
    // range test. A fifth digit then fails where a dot or the end is expected.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
      ++digits;
    }
    if (part > 255) return std::nullopt;
    v = (v << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Anything left over, such as a port or a fifth part, makes the text no IPv4 address.
  if (i != s.size()) return std::nullopt;
  return v;
}

// Collects the groups before "::" in `head` and those after it in `tail`, then joins them with
// zeros between. "fe80::1" gives head {fe80} and tail {1}, so the first word is fe80, the last is
// 1 and the six between are 0. Returns nothing for malformed text.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view s) {
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);  // zone
  std::array<uint16_t, 8> head{}, tail{};
  size_t nh = 0, nt = 0;
  bool gap = false;
  size_t i = 0;
  // A leading "::" is taken here because the loop expects a group first. This also lets "::" alone
  // through as the all-zero address, as the loop then has nothing to read.
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    // An IPv4 tail: the rest holds a dot.
    size_t next_colon = s.find(':', i);
    std::string_view piece =
        s.substr(i, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - i);
    if (piece.find('.') != std::string_view::npos) {
      // The dotted form may stand only at the very end, so a colon after it is an error.
      if (next_colon != std::string_view::npos) return std::nullopt;
      auto v4 = parse_ipv4(piece);
      if (!v4) return std::nullopt;
      auto& arr = gap ? tail : head;
      size_t& n = gap ? nt : nh;
      if (n + 2 > 8) return std::nullopt;
      arr[n++] = static_cast<uint16_t>(*v4 >> 16);
      arr[n++] = static_cast<uint16_t>(*v4 & 0xFFFF);
      i = s.size();
      break;
    }
    // An empty piece comes from a stray colon, as in ":1" or ":::1". At most four hex digits means
    // `v` fits its 16 bits.
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    uint16_t v = 0;
    for (char c : piece) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = static_cast<uint16_t>(v * 16 + d);
    }
    auto& arr = gap ? tail : head;
    size_t& n = gap ? nt : nh;
    if (n >= 8) return std::nullopt;
    arr[n++] = v;
    if (next_colon == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = next_colon + 1;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave open how many zeros belong to each gap.
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i >= s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  // A "::" has to stand for at least one zero group, so at most seven groups may be written beside
  // it. Without one, all eight must be there.
  if ((gap && nh + nt > 7) || (!gap && nh != 8)) return std::nullopt;
  std::array<uint16_t, 8> words{};
  for (size_t k = 0; k < nh; ++k) words[k] = head[k];
  // The tail is set against the right end: with three groups in it they land in words 5, 6 and 7.
  // Words not filled stay 0, which is what "::" stands for.
  for (size_t k = 0; k < nt; ++k) words[8 - nt + k] = tail[k];
  std::array<uint8_t, 16> out{};
  // The high byte of each word goes first, so classify_address can test prefixes from out[0] on.
  for (size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(words[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(words[k] & 0xFF);
  }
  return out;
}

AddressKind classify_v4(uint32_t a) {
  uint8_t first = static_cast<uint8_t>(a >> 24), second = static_cast<uint8_t>((a >> 16) & 0xFF);
  if (first == 127) return AddressKind::loopback;
  if (first == 0) return AddressKind::unspecified;
  // Masking the second octet with 0xF0 covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0
  // is 32.
  if (first == 10 || (first == 172 && (second & 0xF0) == 16) || (first == 192 && second == 168))
    return AddressKind::private_net;
  if (first == 169 && second == 254) return AddressKind::link_local;
  return AddressKind::global;
}

// A target of web_fetch: the address it connects to and what the checks say of it.
struct Target {
  std::string host;
  // web_fetch connects to exactly this address, so what was judged is also what is contacted.
  std::string address;
  int port = 0;
  // Left at its default for a public address. web_fetch then asks for neither refusal nor the
  // special approval and goes through the ordinary gate.
  TargetVerdict verdict;
};

// Resolves and judges the URL's host. Throws std::runtime_error with the failure text.
Target locate(const std::string& url) {
  auto parts = net::parse_url(url);
  if (!parts) throw std::runtime_error("无效的 URL：" + url);
  Target t;
  t.host = parts->host;
  t.port = parts->port;
  if (test_public_host(t.host)) {
    // The verdict keeps its default here, so judge_target is not consulted for such a host.
    t.address = "127.0.0.1";
    return t;
  }
  std::vector<std::string> addresses;
  try {
    addresses = net::resolve_host(t.host);
  } catch (const net::NetError& e) {
    throw std::runtime_error(e.what());
  }
  // One address is enough, because the connection is pinned to it and the other results of the
  // lookup are not used. front() relies on the list not being empty.
  t.address = addresses.front();
  t.verdict = judge_target(t.address, t.port, service_port());
  return t;
}

// The approval for a target on this machine or the user's network: always asked, whatever the
// permission level (only read-only refuses it, as every network step), with the reason shown.
Decision ask_for_target(ToolContext& ctx, const std::string& url, const std::string& reason) {
  Json extra = {{"url", url}, {"risk", reason}};
  // At the other permission levels gate() does the asking. Under "unrestricted" the request is
  // built here and handed straight to the approval callback.
  if (ctx.permission_level != "unrestricted") return gate(ctx, "network", "抓取网页", url, extra, true);
  Json payload = {
      {"kind", "network"}, {"title", "抓取网页"}, {"detail", url}, {"dangerous", true}, {"run_id", ctx.run_id}};
  for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  // Without a callback nobody can answer, and that counts as a refusal.
  if (!ctx.request_approval) return {false, "当前环境无法请求审批"};
  return ctx.request_approval(payload);
}

// Other 3xx codes, such as 304, are handled by web_fetch like an ordinary answer.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool http_scheme(const std::string& url) { return starts_with(url, "http://") || starts_with(url, "https://"); }

}  // namespace

// ---- Constants ----

const net::Headers& SEARCH_HEADERS() {
  // Built once on first use. search_request copies the list, so the Referer that baidu_search adds
  // stays in its own request.
  static const net::Headers headers = {{"User-Agent", SEARCH_UA}, {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.6"}};
  return headers;
}

// ---- Page text ----

std::string plain_text(std::string_view html) {
  // For short pieces of a results page. Tags vanish without a blank, so "<em>Nim</em>bra" stays
  // one word. Entities are decoded after the tags are gone; the other way round, a title showing
  // "&lt;b&gt;" would lose that text as if it were a tag.
  static const Regex tag("<[^>]+>", {.valid_utf = true});
  std::string safe = ensure_utf8(html);
  return collapse_spaces(html_unescape(replace_matches(tag, safe, "")));
}

// For whole pages. Each tag becomes a blank here, so "<p>a</p><p>b</p>" gives "a b" and not "ab".
// The input must be well-formed UTF-8, as decode_page returns it, because the patterns are
// compiled with valid_utf and nothing is repaired here.
std::string page_text(std::string_view html) {
  static const Regex script(R"re(<(script|style)[^>]*>.*?</\1>)re",
                            {.caseless = true, .dotall = true, .valid_utf = true});
  static const Regex tag("<[^>]+>", {.valid_utf = true});
  // Scripts and styles go first, with their content; once the tags were stripped, their code could
  // no longer be told from the page's text. The \1 in the pattern makes a script end at </script>
  // and not at </style>.
  std::string no_scripts = replace_matches(script, html, "");
  return collapse_spaces(replace_matches(tag, no_scripts, " "));
}

// Tries the sources of the character set in order: a byte order mark, the Content-Type header, the
// page's own meta tag, and last a guess from the bytes. A wrong order would let a stale meta tag
// override the server's header.
std::string decode_page(std::string_view body, const std::string& content_type) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  if (body.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return ensure_utf8(body.substr(3));
  // Passed on with its mark, since decode_text_smart reads the byte order from it.
  if (body.size() >= 2 && ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE)))
    return decode_text_smart(body);
  std::string cs = declared_charset(content_type);
  if (cs.empty()) cs = meta_charset(body);
  // A page declared as UTF-8 is repaired where it is broken and not guessed at, so a few bad bytes
  // do not turn it into another character set.
  if (cs == "utf-8" || cs == "utf8") return ensure_utf8(body);
  if (!cs.empty()) {
    if (auto text = platform::to_utf8_lenient(body, converter_name(cs))) return ensure_utf8(*text);
  }
  return decode_text_smart(body);
}

// Takes each result block in page order and reads the link, the title and the snippet from inside
// it, so a snippet cannot come from a neighbouring result. A block without a linked heading is
// passed over and does not count towards the limit.
Json parse_bing_page(std::string_view html, size_t limit) {
  static const Regex block(R"re(<li class="b_algo"[^>]*>(.*?)</li>)re", {.dotall = true, .valid_utf = true});
  static const Regex link(R"re(<h2[^>]*><a[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re", {.dotall = true, .valid_utf = true});
  static const Regex para(R"re(<p[^>]*>(.*?)</p>)re", {.valid_utf = true});
  std::string page = ensure_utf8(html);
  Json out = Json::array();
  // Needed because the limit is tested after a result is added; without this line a limit of 0
  // would give one.
  if (limit == 0) return out;
  RegexScanner blocks(block), links(link), paras(para);
  size_t pos = 0;
  while (pos <= page.size() && blocks.find(page, pos) == RegexStatus::matched) {
    pos = blocks.end() > blocks.begin() ? blocks.end() : blocks.end() + 1;
    std::string inner = group_text(page, blocks, 1);
    if (links.find(inner) != RegexStatus::matched) continue;
    // Attribute values are entity-encoded in HTML, so "&amp;" between query parameters has to
    // become "&" again.
    std::string url = html_unescape(group_text(inner, links, 1));
    std::string title = plain_text(group_text(inner, links, 2));
    // The tags are removed before the cut, so the limit applies to visible text and cannot split a
    // tag. A block without a matching paragraph is kept with an empty snippet.
    std::string snippet = paras.find(inner) == RegexStatus::matched
                              ? utf8_head(plain_text(group_text(inner, paras, 1)), SNIPPET_CHARS)
                              : "";
    out.push_back(Json{{"url", url}, {"title", title}, {"snippet", snippet}});
    if (out.size() >= limit) break;
  }
  return out;
}

// Cuts the page at its <h3> tags and treats each piece, from one heading to the next, as a
// possible result. The pieces are views into `page`, which must stay alive and unchanged while
// they are read.
Json parse_baidu_page(std::string_view html, size_t limit) {
  static const Regex heading(R"re(<h3[^>]*>)re", {.valid_utf = true});
  // The \A ties the link to the start of the piece, so a heading that does not open with a link is
  // no result, even if a link follows later.
  static const Regex link(R"re(\A\s*<a[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re", {.dotall = true, .valid_utf = true});
  static const Regex abstract(R"re(class="c-abstract"[^>]*>(.*?)</(?:span|div|p)>)re", {.valid_utf = true});
  static const Regex right(R"re(class="content-right_[^"]*"[^>]*>(.*?)</(?:span|div|p)>)re", {.valid_utf = true});
  std::string page = ensure_utf8(html);
  Json out = Json::array();
  if (limit == 0) return out;
  // The pieces after each <h3> tag, in page order.
  std::vector<std::string_view> pieces;
  {
    RegexScanner cut(heading);
    size_t pos = 0;
    std::optional<size_t> start;
    while (pos <= page.size() && cut.find(page, pos) == RegexStatus::matched) {
      // A piece can be closed only when the next heading is found; text before the first heading
      // belongs to no result and is left out.
      if (start) pieces.push_back(std::string_view(page).substr(*start, cut.begin() - *start));
      start = cut.end();
      pos = cut.end() > cut.begin() ? cut.end() : cut.end() + 1;
    }
    // The last piece has no heading after it and runs to the end of the page.
    if (start) pieces.push_back(std::string_view(page).substr(*start));
  }
  RegexScanner links(link), abstracts(abstract), rights(right);
  for (std::string_view piece : pieces) {
    if (links.find(piece) != RegexStatus::matched) continue;
    std::string url = html_unescape(group_text(piece, links, 1));
    std::string title = plain_text(group_text(piece, links, 2));
    // Only the start of the piece is searched for a snippet. The last piece in particular holds
    // the rest of the page, where a match would belong to something else.
    std::string window = utf8_head(piece, BAIDU_SNIPPET_WINDOW);
    std::string snippet;
    // The c-abstract element is preferred, and the content-right_ one is tried when it is missing.
    // With neither, the result is kept without a snippet.
    if (abstracts.find(window) == RegexStatus::matched) snippet = group_text(window, abstracts, 1);
    else if (rights.find(window) == RegexStatus::matched) snippet = group_text(window, rights, 1);
    out.push_back(Json{{"url", url}, {"title", title}, {"snippet", utf8_head(plain_text(snippet), SNIPPET_CHARS)}});
    if (out.size() >= limit) break;
  }
  return out;
}

// ---- Providers ----

std::string bing_base() {
  std::string v = env_text("NIMBRA_TEST_BING_BASE");
  return strip_trailing_slashes(v.empty() ? BING_HOME : v);
}

std::string baidu_base() {
  std::string v = env_text("NIMBRA_TEST_BAIDU_BASE");
  return strip_trailing_slashes(v.empty() ? BAIDU_HOME : v);
}

// Setting an empty function removes the hook; official_search then answers with an error and
// web_search goes on to the next provider.
void set_official_search(OfficialSearchFn fn) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_official = std::move(fn);
}

// The unnamed stop argument is there to fit the provider table in web_search; cancelling does not
// reach the hook through it.
ProviderAnswer official_search(const std::string& query, size_t limit, const std::function<bool()>&) {
  OfficialSearchFn fn;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    fn = g_official;
  }
  ProviderAnswer a;
  try {
    // Thrown inside the try so that a missing hook is reported through the same path as a failing
    // one.
    if (!fn) throw std::logic_error("the search proxy is not wired");
    Json results = fn(query, limit);
    // An answer that is no array is not taken over, and the empty check below reports it as no
    // results.
    if (results.is_array()) a.results = std::move(results);
  } catch (const std::exception& e) {
    a.error = "官方代理 " + failure_name(e) + ": " + e.what();
    return a;
  }
  if (a.results.empty()) a.error = "官方检索未返回结果";
  return a;
}

// Failures come back as text in `error` and are not thrown, so web_search can go on and name the
// reason at the end. A page that loads but yields no results counts as a failure too. Encoding the
// query keeps a "&" in it from starting a new parameter.
ProviderAnswer bing_search(const std::string& query, size_t limit, const std::function<bool()>& stop) {
  ProviderAnswer a;
  try {
    std::string page =
        results_page(search_request(bing_base() + "/search?q=" + percent_encode(query) + "&ensearch=0", stop));
    a.results = parse_bing_page(page, limit);
  } catch (const std::exception& e) {
    a.error = e.what();
    return a;
  }
  if (a.results.empty()) a.error = "Bing 未解析到结果";
  return a;
}

ProviderAnswer baidu_search(const std::string& query, size_t limit, const std::function<bool()>& stop) {
  ProviderAnswer a;
  try {
    net::Request req = search_request(baidu_base() + "/s?wd=" + percent_encode(query) + "&ie=utf-8", stop);
    // The Referer names the public home page even when baidu_base() has been pointed elsewhere.
    req.headers.emplace_back("Referer", std::string(BAIDU_HOME) + "/");
    a.results = parse_baidu_page(results_page(std::move(req)), limit);
  } catch (const std::exception& e) {
    a.error = e.what();
    return a;
  }
  if (a.results.empty()) a.error = "百度未解析到结果";
  return a;
}

// ---- Address checks ----

AddressKind classify_address(std::string_view address) {
  if (auto v4 = parse_ipv4(address)) return classify_v4(*v4);
  auto v6 = parse_ipv6(address);
  if (!v6) return AddressKind::global;
  const auto& a = *v6;
  bool zero10 = std::all_of(a.begin(), a.begin() + 10, [](uint8_t x) { return x == 0; });
  if (zero10 && a[10] == 0xFF && a[11] == 0xFF)  // IPv4-mapped
    return classify_v4((uint32_t(a[12]) << 24) | (uint32_t(a[13]) << 16) | (uint32_t(a[14]) << 8) | a[15]);
  bool zero15 = std::all_of(a.begin(), a.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero15 && a[15] == 1) return AddressKind::loopback;
  if (zero15 && a[15] == 0) return AddressKind::unspecified;
  // The mask ignores the lowest bit, so both fc and fd as first byte match (fc00::/7).
  if ((a[0] & 0xFE) == 0xFC) return AddressKind::private_net;
  // Only the top two bits of the second byte count, so fe80 to febf match (fe80::/10).
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressKind::link_local;
  return AddressKind::global;
}

TargetVerdict judge_target(std::string_view address, int port, int own_port) {
  std::string a(address);
  AddressKind kind = classify_address(address);
  // The unspecified address reaches this machine too.
  bool local = kind == AddressKind::loopback || kind == AddressKind::unspecified;
  // Tested before the switch, as the cases there would turn it into a question the user could
  // approve. An own_port of 0 means the port is unknown and switches the test off.
  if (local && own_port > 0 && port == own_port)
    return {TargetVerdict::refuse, "目标 " + a + ":" + std::to_string(port) + " 是本服务自身的端口"};
  switch (kind) {
    case AddressKind::loopback:
      return {TargetVerdict::ask, "目标 " + a + " 是本机回环地址"};
    case AddressKind::private_net:
      return {TargetVerdict::ask, "目标 " + a + " 是内网地址"};
    case AddressKind::link_local:
      return {TargetVerdict::ask, "目标 " + a + " 是链路本地地址"};
    case AddressKind::unspecified:
      return {TargetVerdict::ask, "目标 " + a + " 是未指定地址（指向本机）"};
    case AddressKind::global:
      break;
  }
  return {};
}

void set_service_port_source(std::function<int()> source) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_port_source = std::move(source);
}

// Asks the hook first and then NIMBRA_PORT. Returns 0 when neither gives a positive number; text
// that is no number becomes 0 through atoi.
int service_port() {
  std::function<int()> source;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    source = g_port_source;
  }
  if (source) {
    int p = source();
    if (p > 0) return p;
  }
  std::string v = env_text("NIMBRA_PORT");
  int p = v.empty() ? 0 : std::atoi(v.c_str());
  return p > 0 ? p : 0;
}

// ---- Tools ----

Json web_search(ToolContext& ctx, const Json& args) {
  std::string query = trim(arg_text(args, "query"));
  if (query.empty()) return tool_err("搜索词为空");
  Decision d = gate(ctx, "network", "网页检索", query, Json{{"query", query}});
  if (!d.allowed) return tool_err(refusal("网页检索被拒绝：", d));

  auto stop = [&ctx] { return ctx.is_cancelled(); };
  struct Provider {
    const char* engine;
    ProviderAnswer (*ask)(const std::string&, size_t, const std::function<bool()>&);
  };
  // The order is the order of preference, and the first provider with results ends the search. It
  // must also match the error text below, which names the three by position.
  static constexpr Provider PROVIDERS[] = {{"tavily", official_search}, {"bing", bing_search}, {"baidu", baidu_search}};
  std::vector<std::string> errors;
  Json results;
  std::string engine;
  for (const auto& p : PROVIDERS) {
    ProviderAnswer a = p.ask(query, WEB_SEARCH_LIMIT, stop);
    if (!a.results.empty()) {
      results = std::move(a.results);
      engine = p.engine;
      break;
    }
    errors.push_back(a.error);
  }
  // No engine was set, so the loop ran through all three providers and left exactly one error for
  // each; that makes errors[0] to errors[2] valid.
  if (engine.empty())
    return tool_err("网页检索失败：官方代理（" + errors[0] + "）；Bing（" + errors[1] + "）；百度（" + errors[2] +
                    "）");

  Json kept = Json::array();
  std::set<std::string> seen;
  for (const auto& r : results) {
    std::string url = value_text(r.value("url", Json()));
    if (!seen.insert(url.substr(0, url.find('#'))).second) continue;
    kept.push_back(r);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Json& r = kept[i];
    if (i) out += "\n\n";
    out += std::to_string(i + 1) + ". " + value_text(r.value("title", Json())) + "\n" +
           value_text(r.value("snippet", Json())) + "\n" + value_text(r.value("url", Json()));
  }
  return tool_ok(out, Json{{"results", std::move(kept)}, {"query", query}, {"engine", engine}});
}

// Resolves and judges the host, gets the approval, then sends the request to that very address.
// Redirects are followed in the loop by hand, so that each new host goes through the same
// judgement before it is contacted. The body is read up to a limit and reduced to text at the end.
Json web_fetch(ToolContext& ctx, const Json& args) {
  std::string url = trim(arg_text(args, "url"));
  if (!http_scheme(url)) return tool_err("仅支持 http/https URL");

  // The first address: resolved and judged before anything is asked or sent.
  Target target;
  try {
    target = locate(url);
  } catch (const std::exception& e) {
    return tool_err(std::string("抓取失败：") + e.what());
  }
  // Refused before any approval is requested, so the user is never offered this choice.
  if (target.verdict.kind == TargetVerdict::refuse) return tool_err("网页抓取被拒绝：" + target.verdict.reason);
  Decision d = target.verdict.kind == TargetVerdict::ask ? ask_for_target(ctx, url, target.verdict.reason)
                                                         : gate(ctx, "network", "抓取网页", url, Json{{"url", url}});
  if (!d.allowed) return tool_err(refusal("网页抓取被拒绝：", d));

  // Local targets already approved in this fetch (address and port): a redirect within one of them
  // is not asked again.
  std::set<std::pair<std::string, int>> approved;
  if (target.verdict.kind == TargetVerdict::ask) approved.emplace(target.address, target.port);
  std::string current = url;
  int status = 0;
  std::string body, content_type;
  bool truncated = false;
  try {
    for (int hop = 0;; ++hop) {
      net::Request req = net::make_request("GET", current);
      req.headers = {{"User-Agent", FETCH_UA}};
      req.connect_timeout = FETCH_TIMEOUT_S;
      req.read_timeout = FETCH_TIMEOUT_S;
      req.accept_compressed = true;
      req.connect_to = target.address;  // the address just checked, never a second lookup
      req.should_stop = [&ctx] { return ctx.is_cancelled(); };
      auto stream = net::Stream::open(req);
      status = stream->status();
      std::string location = stream->header("location");
      // A redirect status without a Location header cannot be followed and is read like an
      // ordinary page.
      if (is_redirect(status) && !location.empty()) {
        stream->close();
        // hop counts the redirects already followed. With a maximum of 5, the answers at hop 0 to
        // 4 may redirect and a redirect at hop 5 ends the fetch.
        if (hop >= FETCH_MAX_REDIRECTS) return tool_err("抓取失败：重定向次数过多");
        // Location may be relative, such as "/login", so it is joined to the URL of this hop and
        // the scheme is checked on the result.
        std::string next = net::join_url(current, location);
        if (!http_scheme(next)) return tool_err("抓取失败：不支持的重定向地址：" + location);
        // Every hop is checked like the first address.
        target = locate(next);
        if (target.verdict.kind == TargetVerdict::refuse) return tool_err("网页抓取被拒绝：" + target.verdict.reason);
        if (target.verdict.kind == TargetVerdict::ask && !approved.count({target.address, target.port})) {
          Decision hop_ok = ask_for_target(ctx, next, target.verdict.reason);
          if (!hop_ok.allowed) return tool_err(refusal("网页抓取被拒绝：", hop_ok));
          approved.emplace(target.address, target.port);
        }
        current = next;
        continue;
      }
      if (status >= 400) return tool_err("抓取失败：HTTP " + std::to_string(status) + " for url: " + current);
      content_type = stream->header("content-type");
      while (stream->read_some(body, 1u << 16) != net::ReadResult::End) {
        // The body grows by up to 65536 bytes a read, so it can pass the limit by part of one read
        // before it is cut back. A body of exactly FETCH_MAX_BODY bytes is not marked as
        // truncated.
        if (body.size() > FETCH_MAX_BODY) {
          body.resize(FETCH_MAX_BODY);
          truncated = true;
          break;
        }
      }
      break;
    }
  } catch (const std::exception& e) {
    return tool_err(std::string("抓取失败：") + e.what());
  }

  // A cut body may end in the middle of a character or a tag, and decoding has to come before the
  // tags are stripped because the patterns need UTF-8.
  std::string text = page_text(decode_page(body, content_type));
  // `url` is the address that was asked for, not the one the redirects led to, and `chars` counts
  // characters of the text and not bytes of the page.
  Json data = {{"url", url}, {"status", status}, {"chars", utf8_length(text)}};
  if (truncated) data["truncated"] = true;
  return tool_ok(text, std::move(data));
}

}  // namespace nimbra::tools
