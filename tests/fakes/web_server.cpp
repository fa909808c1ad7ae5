/*
 * Serves each GET or POST on a background httplib thread from two sources: a handler, asked first,
 * and a table of fixed pages keyed by path. A request is recorded before its answer is made, so a
 * test holding the answer finds the request in the list. The mutex mu_ guards the pages, the
 * handler and the record, which server and test threads share.
 */
#include "fakes/web_server.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nimbra::fakes {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter for bytes above 127: std::tolower has undefined behaviour for negative values
  // other than EOF.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

WebPage WebPage::html(const std::string& body, int status, const std::string& content_type) {
  WebPage p;
  p.status = status;
  p.content_type = content_type;
  p.body = body;
  return p;
}

WebPage WebPage::redirect(const std::string& location, int status) {
  WebPage p;
  p.status = status;
  p.content_type = "text/plain";
  p.headers.emplace_back("Location", location);
  return p;
}

WebPage WebPage::json(const Json& body, int status) {
  WebPage p;
  p.status = status;
  p.content_type = "application/json";
  p.body = dump_json(body);
  return p;
}

std::string WebRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

WebServer::WebServer() : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    WebRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.body = req.body;
    rec.json = parse_json_or_discarded(req.body);
    std::function<std::optional<WebPage>(const WebRequest&)> handler;
    std::optional<WebPage> page;
    {
      // The handler and page are copied out under the lock and used after it is released, so a
      // handler may itself call requests() or page() without deadlocking on mu_.
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
      handler = handler_;
      if (auto it = pages_.find(req.path); it != pages_.end()) page = it->second;
    }
    if (handler) {
      // An empty answer leaves the fixed page, if any, in place.
      if (auto answer = handler(rec)) page = std::move(answer);
    }
    if (!page) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = page->status;
    for (const auto& [k, v] : page->headers) res.set_header(k, v);
    res.set_content(page->body, page->content_type);
  };
  // The pattern matches every path, so unknown ones are recorded too before their 404.
  for (auto method : {&httplib::Server::Get, &httplib::Server::Post}) (server_.get()->*method)(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake web server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for at most 500 × 10 ms = 5 s for the listening thread to start.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

WebServer::~WebServer() { stop(); }

void WebServer::stop() {
  if (server_) server_->stop();
  // The join needs the server stopped first, as the thread stays in listen_after_bind until then.
  // After an explicit stop(), joinable() is false and the destructor's call skips it.
  if (thread_.joinable()) thread_.join();
}

void WebServer::page(const std::string& path, WebPage page) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(page);
}

void WebServer::set_handler(std::function<std::optional<WebPage>(const WebRequest&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<WebRequest> WebServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t WebServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void WebServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string saved_page(const std::string& name) {
  std::string path = std::string(NIMBRA_SOURCE_DIR) + "/tests/fakes/pages/" + name;
  // Binary mode keeps the saved bytes unchanged, line endings included.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("saved page missing: " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nimbra::fakes
