/*
 * Finds the route for a request's method and path, runs its handler and turns failures into error
 * answers. The registered routes are compiled once into a lookup table, which is only read
 * afterwards. Both entry points ask it for the routes matching the path, in registration order,
 * and settle on the first whose method fits: one to tell whether the request can be answered
 * without a worker, the other to answer it. Their choices must stay in step, or a blocking handler
 * could run on an I/O thread.
 */
#include "server/router.h"

#include <algorithm>
#include <unordered_map>

#include "common/log.h"
#include "common/text.h"
#include "server/routes.h"
#include "server/static_files.h"

namespace nimbra::server {

namespace {

struct CompiledRoute {
  size_t index;  // registration order
  // Points into the table all_routes() returns, so that table must stay in place as long as this
  // one is used.
  const Route* route;
  std::vector<std::string> segments;  // "{name}" marks a parameter
};

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segs = split(path, '/');
  if (!segs.empty() && segs.front().empty()) segs.erase(segs.begin());
  return segs;
}

// Counts segments without splitting, and must agree with path_segments() or the with_params lookup
// picks the wrong bucket. "/a/b" has two slashes: 2 + 1, less one for the leading slash, gives 2.
size_t segment_count(const std::string& path) {
  size_t n = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  if (path.empty() || path[0] == '/') --n;
  return n;
}

// The size test leaves "{}" a literal segment, since it holds no name.
bool is_param(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// Routes without parameters are found by their path; the others by segment count, then compared.
struct Table {
  // Keyed by the whole pattern; the vector holds routes sharing a path, such as one per method.
  std::unordered_map<std::string, std::vector<CompiledRoute>> exact;
  std::unordered_map<size_t, std::vector<CompiledRoute>> with_params;
};

const Table& table() {
  // Built on the first call; C++ makes concurrent first callers wait for it, and later reads need
  // no lock.
  static const Table t = [] {
    Table out;
    const RouteTable& all = all_routes();
    for (size_t i = 0; i < all.size(); ++i) {
      CompiledRoute cr{i, &all[i], path_segments(all[i].pattern)};
      if (std::any_of(cr.segments.begin(), cr.segments.end(), is_param))
        out.with_params[cr.segments.size()].push_back(std::move(cr));
      else out.exact[all[i].pattern].push_back(std::move(cr));
    }
    return out;
  }();
  return t;
}

bool match(const CompiledRoute& cr, const std::vector<std::string>& segs, std::map<std::string, std::string>* params) {
  if (cr.segments.size() != segs.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = cr.segments[i];
    if (is_param(p)) {
      // A parameter never takes an empty segment, so "/items/" does not match "/items/{id}".
      if (segs[i].empty()) return false;
      if (params) found[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Written only after a full match, so a failed one leaves the caller's map untouched.
  if (params) *params = std::move(found);
  return true;
}

// Every route whose pattern matches the path, in registration order.
std::vector<const CompiledRoute*> candidates(const std::string& path) {
  const Table& t = table();
  std::vector<const CompiledRoute*> out;
  if (auto it = t.exact.find(path); it != t.exact.end())
    for (const auto& cr : it->second) out.push_back(&cr);
  if (auto it = t.with_params.find(segment_count(path)); it != t.with_params.end()) {
    auto segs = path_segments(path);
    size_t exact_count = out.size();
    for (const auto& cr : it->second)
      if (match(cr, segs, nullptr)) out.push_back(&cr);
    // Each group is already in registration order, so sorting is needed only when both
    // contributed. A parameter route with index 2 then precedes an exact one with index 5 and wins
    // if both accept the method.
    if (exact_count && out.size() > exact_count)
      std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->index < b->index; });
  }
  return out;
}

Response detail_response(int status, const std::string& detail) { return json_response({{"detail", detail}}, status); }

Response internal_error() {
  Response r;
  r.status = 500;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "Internal Server Error";
  return r;
}

// Expects the exception text as "name|kind": "limit|int_parsing" gives name "limit" and kind
// "int_parsing". Without a bar the whole text is the name and the kind is "value_error".
Response invalid_query(const Request& req, const HttpError& e) {
  std::string what = e.what();
  size_t bar = what.find('|');
  std::string name = what.substr(0, bar);
  std::string kind = bar == std::string::npos ? "value_error" : what.substr(bar + 1);
  std::string msg = kind == "int_parsing"     ? "Input should be a valid integer, unable to parse string as an integer"
                    : kind == "bool_parsing"  ? "Input should be a valid boolean, unable to interpret input"
                    : kind == "float_parsing" ? "Input should be a valid number, unable to parse string as a number"
                                              : "Invalid value";
  Json input;
  if (auto v = req.query_str(name)) input = *v;
  return json_response(
      {{"detail",
        Json::array({{{"type", kind}, {"loc", Json::array({"query", name})}, {"msg", msg}, {"input", input}}})}},
      422);
}

}  // namespace

bool runs_inline(const Request& req) {
  // GET and HEAD on a static path go to a worker; other methods there do not.
  if (is_static_path(req.path)) return req.method != "GET" && req.method != "HEAD";
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const CompiledRoute* cr : candidates(req.path))
    if (cr->route->method == method) return cr->route->quick;
  return true;  // 404 or 405
}

Response dispatch(Request& req) {
  try {
    // Static paths are tried first, so they win over a registered route with the same path.
    if (auto r = static_route(req)) return *r;
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto found = candidates(req.path);
    if (found.empty()) return detail_response(404, "Not Found");
    std::vector<std::string> allowed;
    std::vector<std::string> segs;
    for (const CompiledRoute* cr : found) {
      if (cr->route->method != method) {
        // Collected for the Allow header, used only if no candidate has the method: a POST to a
        // path with just a GET route gets 405 and "Allow: GET".
        allowed.push_back(cr->route->method);
        continue;
      }
      std::map<std::string, std::string> params;
      if (std::any_of(cr->segments.begin(), cr->segments.end(), is_param)) {
        if (segs.empty()) segs = path_segments(req.path);
        // candidates() matched without keeping values, so the chosen route is matched again to
        // fill them; the result needs no check.
        match(*cr, segs, &params);
      }
      req.path_params = std::move(params);
      return cr->route->handler(req);
    }
    Response r = detail_response(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", join(allowed, ", "));
    return r;
  } catch (const HttpError& e) {
    if (e.status == 422) return invalid_query(req, e);
    log::get("nimbra.server")->error("{} {} failed: {}", req.method, req.path, e.what());
    return internal_error();
  } catch (const std::exception& e) {
    log::with_trace(log::get("nimbra.server"), spdlog::level::err,
                    "unhandled failure in " + req.method + " " + req.path, e);
    return internal_error();
  } catch (...) {
    log::get("nimbra.server")->error("unhandled failure in {} {}", req.method, req.path);
    return internal_error();
  }
}

}  // namespace nimbra::server
