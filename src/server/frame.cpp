/*
 * Turns the raw strings of a Request into typed values and builds JSON answers. The typed query
 * readers all start from query_str, so an absent parameter stays nullopt, while a present but
 * malformed one leaves through bad_query as a 422. json_object builds on json in the same way, and
 * both report a bad body by throwing HttpError 500.
 */
#include "server/frame.h"

#include <strings.h>

#include <cstdlib>

#include "common/text.h"

namespace nimbra::server {

namespace {
// param returns a reference, so its fallback must outlive the call.
const std::string EMPTY;

// Being noreturn lets query_bool end on this call without a return value. The message joins both
// parts with a bar, as in "limit|int_parsing".
[[noreturn]] void bad_query(const std::string& name, const std::string& kind) {
  throw HttpError(422, name + "|" + kind);
}
}  // namespace

const std::string& Request::param(const std::string& name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? EMPTY : it->second;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  return "";
}

std::optional<std::string> Request::query_str(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<long long> Request::query_int(const std::string& name) const {
  auto v = query_str(name);
  if (!v) return std::nullopt;
  auto n = parse_whole(*v);
  if (!n) bad_query(name, "int_parsing");
  return *n;
}

std::optional<double> Request::query_float(const std::string& name) const {
  auto v = query_str(name);
  if (!v) return std::nullopt;
  std::string s = trim(*v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves end short of the
  // terminator and is rejected. Empty text needs its own test, because there end already equals
  // the terminator.
  if (s.empty() || end != s.c_str() + s.size()) bad_query(name, "float_parsing");
  return d;
}

std::optional<bool> Request::query_bool(const std::string& name) const {
  auto v = query_str(name);
  if (!v) return std::nullopt;
  std::string s = to_lower(trim(*v));
  if (s == "1" || s == "true" || s == "yes" || s == "on" || s == "y" || s == "t") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off" || s == "n" || s == "f") return false;
  bad_query(name, "bool_parsing");
}

Json Request::json() const {
  Json j = parse_json_or_discarded(body);
  if (j.is_discarded()) throw HttpError(500, "request body is not JSON");
  return j;
}

Json Request::json_object() const {
  // A blank body must be caught before json() tries to parse it.
  if (trim(body).empty()) return Json::object();
  Json j = json();
  if (!j.is_object()) throw HttpError(500, "request body is not a JSON object");
  return j;
}

Response json_response(const Json& body, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(body);
  return r;
}

Response error_response(const std::string& message) { return json_response({{"ok", false}, {"error", message}}); }

}  // namespace nimbra::server
