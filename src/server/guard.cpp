/*
 * Decides from three request headers and the path whether a request may proceed. guard_refusal
 * feeds the headers to guard_decision and wraps a non-empty verdict in a 403. Request::header
 * yields "" for an absent header, and each check is skipped on "".
 */
#include "server/guard.h"

#include "common/text.h"

namespace nimbra::server {

std::string guard_decision(const std::string& host, const std::string& origin, const std::string& sec_fetch_site,
                           const std::string& path, int port, const std::string& method) {
  if (!host.empty()) {
    std::string h = host;
    // Cuts at the first colon, so "localhost:8080" compares as "localhost", while a bracketed IPv6
    // host such as "[::1]:8080" shrinks to "[" and is refused.
    size_t colon = h.find(':');
    if (colon != std::string::npos) h = h.substr(0, colon);
    if (h != "127.0.0.1" && h != "localhost") return "invalid host";
  }
  if (!origin.empty() && !is_sandboxed_lab_read(origin, path, method)) {
    std::string p = std::to_string(port);
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return "invalid origin";
  }
  // Applies to API paths alone; "same-site" and "cross-site" are both refused here, even when the
  // Origin check passed.
  if (!sec_fetch_site.empty() && starts_with(path, "/api/") && sec_fetch_site != "same-origin" &&
      sec_fetch_site != "none")
    return "invalid origin";
  return "";
}

bool is_sandboxed_lab_read(const std::string& origin, const std::string& path, const std::string& method) {
  return origin == "null" && (method == "GET" || method == "HEAD") && starts_with(path, "/lab-files/");
}

std::optional<Response> guard_refusal(const Request& req, int port) {
  std::string refusal = guard_decision(req.header("Host"), req.header("Origin"), req.header("Sec-Fetch-Site"), req.path,
                                       port, req.method);
  if (refusal.empty()) return std::nullopt;
  return json_response({{"error", refusal}}, 403);
}

// Appends without looking for existing entries, so a second call on one response would duplicate
// both headers.
void add_common_headers(Response& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace nimbra::server
