#pragma once
// The Host / Origin / Sec-Fetch-Site guard in front of every request (static files and the event
// stream included), and the headers every answer that passes it carries. Any thread.
#include <string>

#include "server/frame.h"

namespace nimbra::server {

// "" when the request passes, else the error text of the 403 answer ("invalid host", "invalid origin").
// `Origin: null` passes only for GET and HEAD under /lab-files/: lab pages are served sandboxed, with an
// opaque origin, and their own scripts and fetches carry it.
std::string guard_decision(const std::string& host, const std::string& origin, const std::string& sec_fetch_site,
                           const std::string& path, int port, const std::string& method = "");

// True for a read of the lab mount from a sandboxed lab page (`Origin: null`, GET or HEAD): such an
// answer carries Access-Control-Allow-Origin "*" so the page can read its own files.
bool is_sandboxed_lab_read(const std::string& origin, const std::string& path, const std::string& method);

// The guard applied to a request for the service on `port`: the 403 answer, or nothing when it passes.
std::optional<Response> guard_refusal(const Request& request, int port);

// X-Content-Type-Options and Referrer-Policy, added to every answer but the guard's 403.
void add_common_headers(Response& response);

}  // namespace nimbra::server
