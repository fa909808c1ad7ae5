#pragma once
// A fake of the maker's cloud service on 127.0.0.1 for unit and end-to-end tests: accounts and
// tokens, devices, usage, legal texts, the search proxy, image uploads, the update check, installer
// files and the official chat endpoint. Point NIMBRA_CLOUD_BASE at base().
//
//   nimbra::fakes::CloudServer cloud;                       // cloud.base(): "http://127.0.0.1:<port>/nimbra/api"
//   cloud.add_account("a@b.c", "pw");                       // sign-in answers token "tok-1", "tok-2", ...
//   cloud.set_catalog({{{"id", "qwen3.6-flash"}, {"available", false}}});
//   cloud.set_installer("Setup.exe", bytes);                // served at base() + "/files/Setup.exe"
//   cloud.override("/auth/me", Json{{"detail", "登录已失效"}}, 401);   // a fixed answer for one path
//   EXPECT_EQ(cloud.requests_to("/search")[0].header("Authorization"), "Bearer " + cloud.last_token());
//
// Thread-safe: every member may be called from any thread.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace nimbra::fakes {

struct CloudRequest {
  std::string method;
  std::string path;  // below the base, without the query ("/auth/login")
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;
  std::string body;
  Json json;  // the body parsed; a discarded value when it is not JSON

  std::string header(const std::string& name) const;
  std::string param(const std::string& name) const;  // first query value, "" when absent
};

class CloudServer {
 public:
  CloudServer();
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return origin() + "/nimbra/api"; }

  void add_account(const std::string& email, const std::string& password);
  // The `models` list every sign-in and /auth/me answer carries (default: empty).
  void set_catalog(const Json& models);
  // The `results` of /search (default: one result).
  void set_search_results(const Json& results);
  // The answer of /updates/latest (default: {"update": false, "latest": {}}).
  void set_latest(const Json& answer);
  // An installer file at base() + "/files/" + name; without `content_length` it is sent chunked.
  void set_installer(const std::string& name, const std::string& bytes, bool content_length = true);
  // A fixed answer for one path (below the base), whatever the request.
  void override(const std::string& path, const Json& body, int status = 200);
  void override_raw(const std::string& path, const std::string& body, int status);
  void clear_override(const std::string& path);
  // Requests to a held path are recorded, then wait until the path is released; their answer is made
  // after the wait, from the state of that moment (for races against the client).
  void hold(const std::string& path);
  void release(const std::string& path);

  // Tokens the service holds as valid right now, and the one it issued last ("" before any).
  std::vector<std::string> live_tokens() const;
  std::string last_token() const;

  std::vector<CloudRequest> requests() const;
  std::vector<CloudRequest> requests_to(const std::string& path) const;
  void clear_requests();
  void stop();

 private:
  struct Fixed {
    int status;
    std::string body;
  };
  struct Installer {
    std::shared_ptr<const std::string> bytes;  // shared with answers in flight, never copied
    bool content_length;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;  // email → password
  std::map<std::string, std::string> tokens_;     // token → email
  int next_token_ = 0;
  int next_upload_ = 0;
  Json catalog_ = Json::array();
  Json search_results_;
  Json latest_;
  std::map<std::string, Installer> installers_;
  std::map<std::string, Fixed> overrides_;
  std::set<std::string> held_;
  std::condition_variable released_;
  std::vector<CloudRequest> requests_;
};

}  // namespace nimbra::fakes
