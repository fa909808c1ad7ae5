#pragma once
// The web tools: web_search asks the cloud search proxy, then Bing's and Baidu's results pages, and
// web_fetch downloads one page as plain text. Both pass the permission gate as "network"; web_fetch
// also checks every address it connects to (the service itself is never fetched, the user's own
// machine and network only with an explicit approval).
//
// Tools run on the caller's thread and block it for the network time. The two set_* hooks are for
// start-up (any thread); everything else keeps no state.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "net/http.h"
#include "tools/context.h"

namespace nimbra::tools {

// ---- Shared constants ----

// The browser identity the two results pages are asked with.
inline constexpr const char* SEARCH_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0.0.0 Safari/537.36";
// User-Agent and Accept-Language of the results-page requests.
const net::Headers& SEARCH_HEADERS();
// Results asked from each provider.
inline constexpr size_t WEB_SEARCH_LIMIT = 8;
// A result's snippet is cut to this many characters.
inline constexpr size_t SNIPPET_CHARS = 300;
// web_fetch reads at most this much of a body (bytes); the rest is dropped and noted.
inline constexpr size_t FETCH_MAX_BODY = 5u * 1024 * 1024;
// Redirects web_fetch follows (each one checked like the first address).
inline constexpr int FETCH_MAX_REDIRECTS = 10;

// ---- Page text ----

// An HTML fragment as text: tags removed, character references decoded, white space runs collapsed to
// one blank, trimmed.
std::string plain_text(std::string_view html);

// What web_fetch keeps of a page (well-formed UTF-8): script and style elements removed with their
// content, every other tag replaced by a blank, white space collapsed, trimmed. Character references
// stay as written.
std::string page_text(std::string_view html);

// A body as UTF-8 text: by a byte order mark, else by the character set the Content-Type header or
// the page's own <meta> declares, else as file text is decoded (UTF-8, then the common Chinese and
// Japanese sets). Never fails; undecodable bytes become U+FFFD.
std::string decode_page(std::string_view body, const std::string& content_type);

// Results [{url, title, snippet}] read from a Bing or Baidu results page, at most `limit`.
Json parse_bing_page(std::string_view html, size_t limit = WEB_SEARCH_LIMIT);
Json parse_baidu_page(std::string_view html, size_t limit = WEB_SEARCH_LIMIT);

// ---- Search providers: results, or none and the error text ----

struct ProviderAnswer {
  Json results = Json::array();
  std::string error;
};

// The cloud search proxy (engine "tavily"); errors read "官方代理 CloudError: ...".
ProviderAnswer official_search(const std::string& query, size_t limit = WEB_SEARCH_LIMIT,
                               const std::function<bool()>& stop = {});
ProviderAnswer bing_search(const std::string& query, size_t limit = WEB_SEARCH_LIMIT,
                           const std::function<bool()>& stop = {});
ProviderAnswer baidu_search(const std::string& query, size_t limit = WEB_SEARCH_LIMIT,
                            const std::function<bool()>& stop = {});

// The addresses of the results pages: Bing's and Baidu's own. For tests only, NIMBRA_TEST_BING_BASE
// and NIMBRA_TEST_BAIDU_BASE (read when set and non-empty) point them at a local fake.
std::string bing_base();
std::string baidu_base();

// ---- The cloud search proxy ----

// The proxy call itself: (query, limit) → [{url, title, snippet}], throwing with the user's message
// on failure. The cloud unit owns the account and the call; the server plugs it in at start. Without
// it the proxy counts as a failed provider.
using OfficialSearchFn = std::function<Json(const std::string& query, size_t limit)>;
void set_official_search(OfficialSearchFn fn);

// ---- Address checks of web_fetch ----

enum class AddressKind { global, loopback, private_net, link_local, unspecified };

// The kind of a numeric IPv4 or IPv6 address (IPv4-mapped IPv6 counts as its IPv4 address); text
// that is no address counts as global.
AddressKind classify_address(std::string_view address);

// What web_fetch does with a target address: connect as usual, ask always (with the reason), or
// refuse (the service's own port on this machine).
struct TargetVerdict {
  enum Kind { plain, ask, refuse } kind = plain;
  std::string reason;  // "" for plain
};
TargetVerdict judge_target(std::string_view address, int port, int service_port);

// The service's own port, for the check above: from the source the server registers, else
// NIMBRA_PORT when it holds a positive number, else 0 (unknown).
void set_service_port_source(std::function<int()> source);
int service_port();

// ---- Tools ----

// web_search (context, {query}) → results of the first provider that has any, numbered blocks of
// title, snippet and address; data {results, query, engine}.
Json web_search(ToolContext& ctx, const Json& args);

// web_fetch (context, {url}) → the page's text (first MAX_OUTPUT characters); data {url, status,
// chars} and `truncated` true when the body passed FETCH_MAX_BODY.
Json web_fetch(ToolContext& ctx, const Json& args);

}  // namespace nimbra::tools
