#pragma once
// A fake web site on 127.0.0.1 for unit and end-to-end tests: results pages, ordinary pages,
// redirects and the cloud service's JSON routes. Pages are set per path (query ignored); a handler,
// when set, is asked first and may answer from the request. Every request is recorded with its full
// target, headers and body. Unknown paths answer 404.
//
//   nimbra::fakes::WebServer site;                               // site.origin(): "http://127.0.0.1:<port>"
//   site.page("/search", nimbra::fakes::WebPage::html(nimbra::fakes::saved_page("bing_results.html")));
//   site.page("/old", nimbra::fakes::WebPage::redirect("http://127.0.0.1:1/"));
//   ... ; EXPECT_EQ(site.requests()[0].target, "/search?q=a&ensearch=0");
//
// Thread-safe: every member may be called from any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace nimbra::fakes {

struct WebPage {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // An answer with this body (an HTML page unless the type says otherwise).
  static WebPage html(const std::string& body, int status = 200,
                      const std::string& content_type = "text/html; charset=utf-8");
  // A 302 answer to `location`.
  static WebPage redirect(const std::string& location, int status = 302);
  // A JSON answer.
  static WebPage json(const Json& body, int status = 200);
};

struct WebRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query, still percent-encoded
  std::multimap<std::string, std::string> headers;
  std::string body;
  Json json;  // the body parsed; a discarded value when it is not JSON

  // Header by name, case-insensitive; "" when absent.
  std::string header(const std::string& name) const;
};

class WebServer {
 public:
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void page(const std::string& path, WebPage page);
  void set_handler(std::function<std::optional<WebPage>(const WebRequest&)> handler);

  std::vector<WebRequest> requests() const;
  size_t request_count() const;
  void clear_requests();
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, WebPage> pages_;
  std::function<std::optional<WebPage>(const WebRequest&)> handler_;
  std::vector<WebRequest> requests_;
};

// The content of a saved page of tests/fakes/pages/ (real-shaped pages written for the parsers).
std::string saved_page(const std::string& name);

}  // namespace nimbra::fakes
