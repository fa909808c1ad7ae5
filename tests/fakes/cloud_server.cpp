/*
 * Answers account, update, search, usage, upload and chat requests on a local HTTP port from state
 * held in memory. One handler takes GET and POST: it logs the request, waits while its path is
 * held, returns an override if one is set, and otherwise works down a list of routes, the later
 * ones requiring a live token. The setters change the same state under mu_, so they affect
 * requests that read it afterwards. Paths given to override(), hold() and requests_to() are
 * matched without the BASE_PATH prefix.
 */
#include "fakes/cloud_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace nimbra::fakes {

namespace {

constexpr const char* BASE_PATH = "/nimbra/api";

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void send_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

Json user_of(const std::string& email) {
  // The figures are fixed and agree: remaining 90000 is daily_quota 100000 less today's
  // total_tokens 10000.
  return Json{{"email", email},
              {"nickname", "测试用户"},
              {"daily_quota", 100000},
              {"remaining", 90000},
              {"today", {{"total_tokens", 10000}, {"calls", 3}, {"cached_tokens", 500}}}};
}

}  // namespace

std::string CloudRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

std::string CloudRequest::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

CloudServer::CloudServer() : server_(std::make_unique<httplib::Server>()) {
  search_results_ = Json::array({{{"url", "https://example.org/a"}, {"title", "结果"}, {"snippet", "摘要"}}});
  latest_ = Json{{"update", false}, {"latest", Json::object()}};
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    CloudRequest rec;
    rec.method = req.method;
    // /nimbra/api/auth/login becomes /auth/login; a path without the prefix stays as it is.
    rec.path = req.path.rfind(BASE_PATH, 0) == 0 ? req.path.substr(std::string(BASE_PATH).size()) : req.path;
    for (const auto& [k, v] : req.params) rec.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.body = req.body;
    rec.json = parse_json_or_discarded(req.body);
    const std::string& path = rec.path;
    std::string auth = rec.header("Authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";

    // The lock is kept while the answer is built, except in the wait and for file downloads, so
    // the routes below must not call a member that locks mu_.
    std::unique_lock lock(mu_);
    requests_.push_back(rec);
    // The request is logged first so that a test can see it arrive while it is held. Waiting gives
    // up mu_, so other paths go on, and an override set meanwhile applies because the lookup comes
    // after.
    released_.wait(lock, [&] { return !held_.count(path); });
    // An override skips the route's side effects too: with one on /auth/login, no token is issued.
    if (auto it = overrides_.find(path); it != overrides_.end()) {
      res.status = it->second.status;
      res.set_content(it->second.body, "application/json");
      return;
    }
    // A missing key, a non-string value and a body that is not an object all read as empty text.
    auto body_text = [&](const char* key) {
      return rec.json.is_object() && rec.json.contains(key) && rec.json[key].is_string()
                 ? rec.json[key].get<std::string>()
                 : std::string();
    };
    auto signed_in = [&]() -> std::string {
      auto it = tokens_.find(token);
      return it == tokens_.end() ? "" : it->second;
    };
    auto issue = [&](const std::string& email) {
      // Raising the counter before use lets last_token() rebuild the newest name from it. Earlier
      // tokens of the same account stay live.
      std::string t = "tok-" + std::to_string(++next_token_);
      tokens_[t] = email;
      return Json{{"token", t}, {"user", user_of(email)}, {"models", catalog_}};
    };
    auto unauthorized = [&] { send_json(res, Json{{"detail", "登录已失效，请重新登录"}}, 401); };

    if (path == "/auth/register" && req.method == "POST") {
      std::string email = body_text("email");
      if (email.empty() || passwords_.count(email)) return send_json(res, Json{{"detail", "邮箱已注册"}}, 400);
      passwords_[email] = body_text("password");
      return send_json(res, issue(email));
    }
    if (path == "/auth/login" && req.method == "POST") {
      auto it = passwords_.find(body_text("email"));
      if (it == passwords_.end() || it->second != body_text("password"))
        return send_json(res, Json{{"detail", "邮箱或密码错误"}}, 400);
      return send_json(res, issue(it->first));
    }
    if (path == "/legal") return send_json(res, Json{{"terms", "服务条款"}, {"privacy", "隐私政策"}});
    if (path == "/updates/latest") return send_json(res, latest_);
    if (path.rfind("/files/", 0) == 0) {
      auto it = installers_.find(path.substr(7));
      if (it == installers_.end()) return send_json(res, Json{{"detail", "not found"}}, 404);
      // The copy shares ownership of the bytes, which the providers below read after this handler
      // has returned, even if set_installer() replaces the entry meanwhile.
      Installer file = it->second;
      lock.unlock();
      auto bytes = file.bytes;
      if (file.content_length) {
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // httplib calls again with a higher offset until the announced
                                   // size is sent: 2,500,000 bytes go as 1,048,576 twice and then
                                   // 402,848.
                                   return sink.write(bytes->data() + offset, std::min<size_t>(length, 1 << 20));
                                 });
      } else {
        res.set_chunked_content_provider("application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
          if (offset >= bytes->size()) {
            sink.done();
            return true;
          }
          // 150,000 bytes go out as 65,536 twice and then 18,928; the next call sees offset
          // 150,000 and ends the body.
          size_t n = std::min<size_t>(65536, bytes->size() - offset);
          return sink.write(bytes->data() + offset, n);
        });
      }
      return;
    }
    if (path == "/search" && req.method == "POST") return send_json(res, Json{{"results", search_results_}});

    // Routes from here on need a live token, and so does the final 404: an unknown path without
    // one gets 401.
    std::string email = signed_in();
    if (email.empty()) return unauthorized();
    if (path == "/auth/me") return send_json(res, Json{{"user", user_of(email)}, {"models", catalog_}});
    if (path == "/auth/password" && req.method == "POST") {
      if (passwords_[email] != body_text("old_password")) return send_json(res, Json{{"detail", "原密码错误"}}, 400);
      passwords_[email] = body_text("password");
      // Drops the account's tokens, including the one used for this request, so the client must go
      // on with the new one. erase() returns the next position, which keeps the loop's iterator
      // valid.
      for (auto it = tokens_.begin(); it != tokens_.end();)
        it = it->second == email ? tokens_.erase(it) : std::next(it);
      return send_json(res, issue(email));
    }
    if (path == "/auth/logout" && req.method == "POST") {
      tokens_.erase(token);
      return send_json(res, Json{{"ok", true}});
    }
    if (path == "/auth/devices")
      return send_json(res, Json{{"devices", Json::array({{{"sid", "dev-1"}, {"name", "本机"}, {"current", true}}})}});
    if (path.rfind("/auth/devices/", 0) == 0 && req.method == "POST")
      return send_json(res, Json{{"revoked", path.substr(14)}});
    // std::stoi throws on empty text, so an absent value is turned into 0.
    if (path == "/usage/daily")
      return send_json(res, Json{{"days", std::stoi(rec.param("days").empty() ? "0" : rec.param("days"))},
                                 {"items", Json::array()}});
    if (path == "/usage/calls")
      return send_json(res,
                       Json{{"limit", rec.param("limit")}, {"offset", rec.param("offset")}, {"items", Json::array()}});
    if (path == "/uploads/image" && req.method == "POST")
      return send_json(res, Json{{"url", origin() + "/img/" + std::to_string(++next_upload_) + ".png"}});
    if (path == "/llm/v1/chat/completions" && req.method == "POST") {
      res.status = 200;
      std::string chunk = dump_json(Json{
          {"choices", Json::array({{{"index", 0}, {"delta", {{"content", "官方回答"}}}, {"finish_reason", "stop"}}})}});
      res.set_content("data: " + chunk + "\n\ndata: [DONE]\n\n", "text/event-stream");
      return;
    }
    send_json(res, Json{{"detail", "not found"}}, 404);
  };
  for (auto method : {&httplib::Server::Get, &httplib::Server::Post}) (server_.get()->*method)(".*", serve);
  // Binding before the thread starts means port_ is set when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake cloud server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost, so this waits for it, for about 5 seconds at most.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

CloudServer::~CloudServer() { stop(); }

// Held handlers must be let go first, or the join would keep waiting for them. A second call skips
// the join, as the thread is no longer joinable.
void CloudServer::stop() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  released_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void CloudServer::add_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  passwords_[email] = password;
}

void CloudServer::set_catalog(const Json& models) {
  std::lock_guard lock(mu_);
  catalog_ = models;
}

void CloudServer::set_search_results(const Json& results) {
  std::lock_guard lock(mu_);
  search_results_ = results;
}

void CloudServer::set_latest(const Json& answer) {
  std::lock_guard lock(mu_);
  latest_ = answer;
}

void CloudServer::set_installer(const std::string& name, const std::string& bytes, bool content_length) {
  std::lock_guard lock(mu_);
  installers_[name] = Installer{std::make_shared<const std::string>(bytes), content_length};
}

void CloudServer::override(const std::string& path, const Json& body, int status) {
  override_raw(path, dump_json(body), status);
}

// Takes the body unparsed, so a test can send malformed JSON, still labelled application/json.
void CloudServer::override_raw(const std::string& path, const std::string& body, int status) {
  std::lock_guard lock(mu_);
  overrides_[path] = Fixed{status, body};
}

void CloudServer::clear_override(const std::string& path) {
  std::lock_guard lock(mu_);
  overrides_.erase(path);
}

void CloudServer::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.insert(path);
}

void CloudServer::release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  // Requests for several paths wait on this one condition, so all are woken and each checks its
  // own path again.
  released_.notify_all();
}

std::vector<std::string> CloudServer::live_tokens() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [t, e] : tokens_) out.push_back(t);
  return out;
}

// Names the newest token even if it has since been dropped; live_tokens() tells which ones still
// work.
std::string CloudServer::last_token() const {
  std::lock_guard lock(mu_);
  return next_token_ ? "tok-" + std::to_string(next_token_) : "";
}

std::vector<CloudRequest> CloudServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<CloudRequest> CloudServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<CloudRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

// Empties only the log; accounts, tokens and counters stay.
void CloudServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace nimbra::fakes
