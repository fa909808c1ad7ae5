#pragma once
// The service frame: our own request and response structs, the route table type, and the helpers
// every route family uses. Route handlers never see the HTTP library; a streamed answer is a
// generator the frame drives, or a source the frame pulls from when the source wakes it. Handlers run
// on the frame's worker pool, many at once (routes marked quick on its I/O threads).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
  std::map<std::string, std::string> path_params;            // {name} segments of the matched pattern
  std::multimap<std::string, std::string> query;             // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // as received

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

// Bytes shared by many answers (one event text sent to every open stream), written without a copy.
using SharedText = std::shared_ptr<const std::string>;

// The source of a body pushed to the client without holding any thread while it waits (the event
// stream). The frame drives it on its I/O thread: start() once the answer's head is on its way, then
// next() whenever the source woke it, or nothing was written for idle_after(), and no write is in flight.
class PushSource {
 public:
  virtual ~PushSource() = default;
  // `wake` may be called from any thread, any number of times, also after the answer ended (it then
  // does nothing); it never blocks.
  virtual void start(std::function<void()> wake) = 0;
  // Appends what to send now (the pieces go out in order as one write; nothing appended: nothing to
  // send). `idle` is true when nothing was written for idle_after(). False ends the answer.
  virtual bool next(std::vector<SharedText>& out, bool idle) = 0;
  // Called once when the answer ends for any reason (client gone, write failure, shutdown), also when
  // start() never ran.
  virtual void finish() = 0;
  virtual std::chrono::milliseconds idle_after() const { return std::chrono::seconds(15); }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed: the frame calls it once on a worker thread and ends the
  // answer when it returns.
  std::function<void(StreamWriter&)> stream;
  // When set (and `stream` is not), the body is this file's content, sent with its length.
  std::filesystem::path file;
  // When set (and neither of the above is), the body is pushed from this source, without a length.
  std::shared_ptr<PushSource> push;
};

using Handler = std::function<Response(const Request&)>;

// One named input of a route (a query parameter or a field of the JSON body), as the API
// description lists it.
struct Field {
  std::string name;
  std::string type = "string";  // string, integer, number, boolean, object, array
  bool required = false;
  std::string summary = "";  // a few words, optional
};

struct Route {
  std::string method;   // GET, POST, PATCH, DELETE, PUT
  std::string pattern;  // "/api/projects/{pid}/sessions"
  Handler handler;
  std::string summary = "";       // one line for the API description (GET /api/openapi.json)
  std::vector<Field> query = {};  // query parameters the handler reads
  std::vector<Field> body = {};   // fields of the JSON body the handler reads
  bool quick = false;             // cheap and never blocking: answered on the I/O thread itself
};

using RouteTable = std::vector<Route>;

// A JSON answer (status 200 unless given).
Response json_response(const Json& body, int status = 200);

// {"ok": false, "error": message} with status 200: the answer to an expected failure.
Response error_response(const std::string& message);

}  // namespace nimbra::server
