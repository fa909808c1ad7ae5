#pragma once
// The service frame: our own request and response structs, the route table type, and the helpers
// every route family uses. Route handlers never see the HTTP library; a streamed answer is a
// generator the frame drives. Handlers run on HTTP worker threads, many at once.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace nimbra::server {

// Thrown by the Request accessors; the frame turns it into the answer's status.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int status_code, const std::string& message) : std::runtime_error(message), status(status_code) {}
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> path_params;           // {name} segments of the matched pattern
  std::multimap<std::string, std::string> query;            // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers; // as received

  // Path parameter by name ("" when absent).
  const std::string& param(const std::string& name) const;
  // Header by name, case-insensitive ("" when absent).
  std::string header(std::string_view name) const;
  // First query value, nothing when absent.
  std::optional<std::string> query_str(const std::string& name) const;
  // Typed query values; a present value that does not parse throws HttpError 422.
  std::optional<long long> query_int(const std::string& name) const;
  std::optional<double> query_float(const std::string& name) const;
  std::optional<bool> query_bool(const std::string& name) const;
  // The body parsed as JSON; throws HttpError 500 when it is not JSON.
  Json json() const;
  // The body as a JSON object; throws HttpError 500 when it is not one. An empty body reads as {}.
  Json json_object() const;
};

// Handed to a streaming generator: write() sends bytes at once and reports whether the client is
// still there.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool alive() const = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed: the frame calls it once on the worker thread and ends the
  // answer when it returns.
  std::function<void(StreamWriter&)> stream;
  // When set (and `stream` is not), the body is this file's content, sent with its length.
  std::filesystem::path file;
};

using Handler = std::function<Response(const Request&)>;

// One named input of a route (a query parameter or a field of the JSON body), as the API
// description lists it.
struct Field {
  std::string name;
  std::string type = "string";  // string, integer, number, boolean, object, array
  bool required = false;
  std::string summary = "";     // a few words, optional
};

struct Route {
  std::string method;   // GET, POST, PATCH, DELETE, PUT
  std::string pattern;  // "/api/projects/{pid}/sessions"
  Handler handler;
  std::string summary = "";         // one line for the API description (GET /api/openapi.json)
  std::vector<Field> query = {};    // query parameters the handler reads
  std::vector<Field> body = {};     // fields of the JSON body the handler reads
};

using RouteTable = std::vector<Route>;

// A JSON answer (status 200 unless given).
Response json_response(const Json& body, int status = 200);

// {"ok": false, "error": message} with status 200: the answer to an expected failure.
Response error_response(const std::string& message);

}  // namespace nimbra::server
