// The account client: cloud requests, the account file and the account operations, the official
// model channel that follows the account, the search proxy and image upload.
#include "cloud/cloud.h"

#include <cstdlib>
#include <fstream>

#include "common/html.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "config/identity.h"
#include "config/paths.h"
#include "db/models.h"
#include "db/settings_store.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/secrets.h"

namespace nimbra::cloud {

namespace fs = std::filesystem;

namespace {

// The maker's cloud service; NIMBRA_CLOUD_BASE replaces it.
constexpr const char* CLOUD_DEFAULT_BASE = "https://cloud.nimbra.invalid/nimbra/api";
constexpr size_t SNIPPET_CHARS = 300;

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.cloud"); }

// Request paths here begin with a slash, so the base must not end with one: "api//" becomes "api",
// and joining "/search" gives "api/search".
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

// A missing key and a non-object both give null, so lookups can be nested without checking each
// level first. The value is returned as a copy, and changing it leaves `obj` as it was.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::string member_text(const Json& obj, const char* key) { return text_of(member(obj, key)); }

// A number sent as text also counts as absent: the string "5" gives 0, so quota fields are numeric
// in every case.
Json number_or_zero(const Json& v) { return v.is_number() ? v : Json(0); }

// The stored token, "" when signed out.
std::string stored_token() { return member_text(load_account(), "token"); }

std::string require_token() {
  std::string token = stored_token();
  if (token.empty()) throw CloudError(NOT_SIGNED_IN);
  return token;
}

// A file that cannot be opened gives "", because getline on a failed stream leaves `line` empty.
std::string first_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return trim(line);
}

// Writes what a cloud answer says of the account (user, quota, official models) into `account`, saves it
// and follows it with the official models. The caller holds the account lock.
void keep_answer(Json& account, const std::string& token, const Json& answer) {
  Json user = object_or_empty(member(answer, "user"));
  Json models = member(answer, "models");
  // Anything but an array is stored as an empty list. `sync_models` then still rewrites the
  // official records but skips the choice of an active model.
  if (!models.is_array()) models = Json::array();
  account["user"] = user;
  account["quota"] = quota_of(user);
  account["models"] = models;
  account["updated_at"] = now();
  // The save comes before the model sync: if it throws, the model records are not touched and
  // still match the account on disk.
  save_account(account);
  sync_models(token, models);
}

// Remembers a register, sign-in or password answer, then follows it with the official models.
Json remember(const Json& answer) {
  // The lock covers load, change and save as one step. The cloud request has already finished by
  // now, since its answer is the argument, so no network wait happens under the lock.
  std::lock_guard<std::recursive_mutex> lock(account_lock());
  Json account = load_account();
  std::string token = member_text(answer, "token");
  // Set before `keep_answer`, which saves this same object. Loaded fields that neither step
  // overwrites, such as "update", survive a new sign-in.
  account["token"] = token;
  keep_answer(account, token, answer);
  // Runs last so that `keep_answer` can first pick a model the catalog offers; this fills the
  // setting only if it is still empty.
  ensure_default_model();
  return state();
}

// `request` puts only a message into CloudError, so the rejection has to be recognised by its
// text. A 401 answer without a message of its own becomes "官方服务返回 HTTP 401" and matches the third
// test.
bool is_signed_out_error(const std::string& text) {
  return text.find("登录已失效") != std::string::npos || text.find("已被退出") != std::string::npos ||
         text.find("401") != std::string::npos;
}

}  // namespace

std::string cloud_base() {
  // Read once, at the first call; later changes to the environment variable have no effect in this
  // process. An empty variable counts as unset.
  static const std::string base = [] {
    const char* v = std::getenv("NIMBRA_CLOUD_BASE");
    std::string s = v ? std::string(v) : "";
    return strip_trailing_slashes(s.empty() ? CLOUD_DEFAULT_BASE : s);
  }();
  return base;
}

fs::path state_path() { return config::data_root() / "account.json"; }

// Recursive because holders call functions that lock again: `keep_answer` runs under it and calls
// `save_account` and `sync_models`, and `refresh` calls `logout` while holding it.
std::recursive_mutex& account_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Callers get the token in plain form, while the file holds it protected. A missing file, content
// that is not an object and any exception all give {}, which the rest of the code treats as signed
// out.
Json load_account() {
  try {
    fs::path file = state_path();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return Json::object();
    Json account = parse_json_or_discarded(platform::read_file(file));
    if (!account.is_object()) return Json::object();
    if (auto it = account.find("token"); it != account.end())
      *it = it->is_string() ? platform::unprotect(it->get<std::string>()) : std::string();
    return account;
  } catch (const std::exception& e) {
    logger()->warn("account file unreadable: {}", e.what());
    return Json::object();
  }
}

void save_account(const Json& account) {
  std::lock_guard<std::recursive_mutex> lock(account_lock());
  try {
    // Works on a copy, so the caller's `account` keeps its plain token for the steps that follow,
    // such as the model sync.
    Json stored = account;
    if (auto it = stored.find("token"); it != stored.end())
      *it = platform::protect(it->is_string() ? it->get<std::string>() : std::string());
    fs::path file = state_path();
    platform::create_directories_mode(file.parent_path());
    platform::write_file_atomic(file, dump_json(stored, 2), 0600);
    std::error_code ec;
    // The error code is ignored on purpose of the call form: by now the content is written, and a
    // failed permission change does not turn the save into an error.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  } catch (const std::exception& e) {
    logger()->error("account file not written: {}", e.what());
    // Unlike loading, saving reports its failure, so a sign-in whose token could not be stored
    // does not look successful.
    throw CloudError("账号信息保存失败：" + std::string(e.what()));
  }
}

// A body that is not an object, such as the nullptr of the GET calls, is not sent, and an empty
// token leaves out the Authorization header. `timeout_s` is applied to connecting and to reading
// separately, so a call may take longer than that in total.
Json request(const std::string& path, const std::string& method, const Json& body, const std::string& token,
             double timeout_s) {
  net::Request req = net::make_request(method, cloud_base() + path);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body.is_object()) req.body = dump_json(body);
  req.connect_timeout = timeout_s;
  req.read_timeout = timeout_s;
  net::Response r;
  try {
    r = net::fetch(req);
  } catch (const net::NetError& e) {
    throw CloudError(std::string("无法连接官方服务，请检查网络：") + e.type_name());
  }
  // Parsed before the status check because error answers carry their message in the body. A body
  // that is not JSON simply counts as having no message.
  Json answer = parse_json_or_discarded(r.body);
  if (r.status >= 400) {
    std::string message = answer.is_object() ? member_text(answer, "detail") : "";
    // The message is looked up in order: "detail", then "error.message", then a generic text. A
    // 503 with an HTML page ends as "官方服务返回 HTTP 503".
    if (message.empty() && answer.is_object()) {
      Json err = member(answer, "error");
      if (err.is_object()) message = member_text(err, "message");
    }
    if (message.empty()) message = "官方服务返回 HTTP " + std::to_string(r.status);
    throw CloudError(message);
  }
  // A successful answer that is not an object becomes {}, so callers can look up members directly.
  return object_or_empty(answer);
}

Json quota_of(const Json& user) {
  Json today = object_or_empty(member(user, "today"));
  return Json{{"daily_quota", number_or_zero(member(user, "daily_quota"))},
              {"remaining", number_or_zero(member(user, "remaining"))},
              {"used_today", number_or_zero(member(today, "total_tokens"))},
              {"calls_today", number_or_zero(member(today, "calls"))},
              {"cached_today", number_or_zero(member(today, "cached_tokens"))}};
}

std::string device_name() {
  // The kernel's own name and release, as the system reports them.
  std::string system = first_line_of("/proc/sys/kernel/ostype");
  std::string release = first_line_of("/proc/sys/kernel/osrelease");
  // Without the /proc files both strings are empty; the name then says "Windows" and carries no
  // release.
  if (system.empty()) system = "Windows";
  std::string name = "Nimbra 客户端 · " + system;
  if (!release.empty()) name += " " + release;
  name += std::string(" · ") + config::APP_VERSION;
  return utf8_head(name, 60);
}

// ---- Account ----

Json state() {
  Json account = load_account();
  Json user = member(account, "user");
  // Both a token and a non-empty user are needed; a token alone is reported as signed out.
  bool logged_in = !member_text(account, "token").empty() && user.is_object() && !user.empty();
  // The token is not among the returned fields. All values come from the account file and the
  // configured base, so no request is made.
  return Json{{"logged_in", logged_in},
              {"user", object_or_empty(user)},
              {"quota", object_or_empty(member(account, "quota"))},
              {"cloud", cloud_base()},
              {"update", object_or_empty(member(account, "update"))}};
}

Json register_account(const std::string& email, const std::string& password, const std::string& nickname,
                      const std::string& fingerprint, bool agree) {
  Json body{{"email", email}, {"password", password},   {"nickname", nickname}, {"fingerprint", fingerprint},
            {"agree", agree}, {"device", device_name()}};
  return remember(request("/auth/register", "POST", body, "", 35));
}

Json login(const std::string& email, const std::string& password) {
  Json body{{"email", email}, {"password", password}, {"device", device_name()}};
  return remember(request("/auth/login", "POST", body, "", 35));
}

Json change_password(const std::string& old_password, const std::string& new_password) {
  std::string token = require_token();
  Json body{{"old_password", old_password}, {"password", new_password}, {"device", device_name()}};
  // The answer goes through `remember`, so the token it brings replaces the one used for this
  // request.
  return remember(request("/auth/password", "POST", body, token, 35));
}

Json refresh() {
  std::string token = stored_token();
  if (token.empty()) return state();
  Json answer;
  try {
    answer = request("/auth/me", "GET", nullptr, token, 40);
  } catch (const CloudError& e) {
    if (is_signed_out_error(e.what())) {
      // Only the sign-in this request was made with: a rejection that comes back after a password change
      // or a new sign-in (or after another refresh already signed out) leaves the newer account alone.
      try {
        std::lock_guard<std::recursive_mutex> lock(account_lock());
        // Local only, because the service has just rejected this token. `logout` locks again,
        // which the recursive lock allows.
        if (stored_token() == token) logout(true);
      } catch (const std::exception& le) {
        logger()->warn("local sign-out after a rejected refresh failed: {}", le.what());
      }
    }
    // The caller gets the original cloud error, even when the local sign-out above failed.
    throw;
  }
  std::lock_guard<std::recursive_mutex> lock(account_lock());
  Json account = load_account();
  // The request ran without the lock, so the account may have changed meanwhile. If it was sent
  // with token A and a sign-in stored B before the answer came, the answer for A is dropped and
  // the returned state describes B.
  if (member_text(account, "token") == token) keep_answer(account, token, answer);
  return state();
}

Json devices() { return request("/auth/devices", "GET", nullptr, require_token(), 25); }

Json revoke_device(const std::string& sid) {
  std::string token = require_token();
  // The id becomes one segment of the path, so it is percent-encoded before being joined.
  return request("/auth/devices/" + percent_encode(sid, "") + "/revoke", "POST", nullptr, token, 25);
}

Json revoke_other_devices() { return request("/auth/devices/revoke-others", "POST", nullptr, require_token(), 25); }

Json legal_docs() { return request("/legal", "GET", nullptr, "", 20); }

Json usage(long long days) {
  std::string token = require_token();
  // Out-of-range values are adjusted instead of rejected: 0 becomes 1 and 365 becomes 90.
  days = std::clamp<long long>(days, 1, 90);
  return request("/usage/daily?days=" + std::to_string(days), "GET", nullptr, token, 40);
}

Json calls(long long limit, long long offset) {
  std::string token = require_token();
  // A limit of 500 becomes 100, and a negative offset becomes 0 on the next line.
  limit = std::clamp<long long>(limit, 1, 100);
  offset = std::max<long long>(offset, 0);
  return request("/usage/calls?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset), "GET", nullptr,
                 token, 40);
}

// The remote sign-out is tried first, while the token is still stored, and its CloudError does not
// stop the local one. The lock is taken after that call, so other account work does not wait for
// the network.
Json logout(bool local_only) {
  std::string token = stored_token();
  if (!token.empty() && !local_only) {
    try {
      request("/auth/logout", "POST", nullptr, token, 15);
    } catch (const CloudError& e) {
      logger()->info("remote sign-out failed, signing out locally: {}", e.what());
    }
  }
  std::lock_guard<std::recursive_mutex> lock(account_lock());
  Json account = load_account();
  // Writing a fresh object drops the token, user, quota and models in one save; the "update" entry
  // is carried over because it is not tied to the sign-in.
  save_account(Json{{"update", object_or_empty(member(account, "update"))}});
  sync_models("", nullptr);
  return state();
}

// ---- Official model channel ----

const Json& OFFICIAL_MODELS() {
  // The order matters: `reconcile_active_model` takes the first available entry. The ids are the
  // keys of the stored model records, so a changed id would no longer find the record already
  // stored.
  static const Json table = Json::array({
      Json{{"id", "official-deepseek-v4.1-flash"},
           {"name", "DeepSeek V4.1 Flash · 官方"},
           {"model", "deepseek-v4.1-flash"},
           {"priority", 0},
           {"context_window", 1048576},
           {"reasoning_efforts", Json::array({"high", "max"})},
           {"supports_vision", true}},
      Json{{"id", "official-qwen3.6-flash"},
           {"name", "Qwen3.6 Flash · 官方"},
           {"model", "qwen3.6-flash"},
           {"priority", 1},
           {"context_window", 1000000},
           {"reasoning_efforts", Json::array({"low", "medium", "high"})},
           {"supports_vision", true}},
  });
  return table;
}

void sync_models(const std::string& token, const Json& catalog) {
  std::lock_guard<std::recursive_mutex> lock(account_lock());
  Json index = Json::object();
  if (catalog.is_array())
    for (const Json& entry : catalog)
      if (entry.is_object()) index[member_text(entry, "id")] = entry;
  auto entry_of = [&](const std::string& key) -> Json {
    auto it = index.find(key);
    return it == index.end() ? Json(nullptr) : *it;
  };
  // Only an explicit false counts as unavailable. A model missing from the catalog, or an entry
  // without the flag, stays offered, which is why a sync with no catalog deletes nothing.
  auto unavailable = [](const Json& entry) {
    Json v = member(entry, "available");
    return v.is_boolean() && !v.get<bool>();
  };

  std::vector<std::string> available;
  for (const Json& m : OFFICIAL_MODELS())
    if (!unavailable(entry_of(text_of(m["model"])))) available.push_back(text_of(m["model"]));

  for (const Json& m : OFFICIAL_MODELS()) {
    std::string id = text_of(m["id"]);
    Json entry = entry_of(text_of(m["model"]));
    // A catalog entry may carry either the model name or the record id as its "id"; the name is
    // tried first.
    if (entry.is_null()) entry = entry_of(id);
    if (unavailable(entry)) {
      db::delete_model(id);
      continue;
    }
    std::string tier;
    // Read before the upsert below replaces the record, so that the user's chosen reasoning effort
    // can be carried over.
    Json prior = db::get_model(id);
    if (prior.is_object()) {
      std::string chosen = to_lower(trim(member_text(prior, "reasoning_effort")));
      // The choice is kept only if this model lists it: " Max " becomes "max" and stays for a
      // model with high and max, while "low" is dropped there and leaves the tier empty.
      for (const Json& t : m["reasoning_efforts"])
        if (text_of(t) == chosen) tier = chosen;
    }
    db::ModelInput in;
    in.id = id;
    in.name = text_of(m["name"]);
    in.base_url = cloud_base() + "/llm/v1";
    // The account token doubles as the key for the official channel, so each sign-in or refresh
    // has to rewrite these records.
    in.api_key = token;
    in.model = text_of(m["model"]);
    in.priority = m["priority"].get<int64_t>();
    in.is_default = false;
    in.context_window = m["context_window"].get<int64_t>();
    in.reasoning_effort = tier;
    in.supports_vision = m["supports_vision"].get<bool>();
    in.reasoning_efforts = m["reasoning_efforts"];
    db::upsert_model(in);
  }
  // Needs a signed-in account and a non-empty catalog; a sign-out or an answer without models does
  // not move the user's active model.
  if (!token.empty() && catalog.is_array() && !catalog.empty()) reconcile_active_model(available);
  // Comes after the loop, which has just written the records again, so that no official record
  // keeps a key after sign-out.
  if (token.empty())
    for (const Json& m : OFFICIAL_MODELS()) db::clear_model_key(text_of(m["id"]));
}

void reconcile_active_model(const std::vector<std::string>& available_models) {
  try {
    Json settings = db::settings_now();
    std::string active = member_text(settings, "active_model");
    // Any active model whose record still exists is kept, official or not. A new one is chosen
    // when the setting is empty or its record is gone, for example deleted by the sync as
    // unavailable.
    if (!active.empty() && db::get_model(active).is_object()) return;
    std::string first;
    // Follows the table's order, not that of `available_models`: if only "qwen3.6-flash" is
    // available, "official-qwen3.6-flash" is chosen.
    for (const Json& m : OFFICIAL_MODELS()) {
      std::string model = text_of(m["model"]);
      if (std::find(available_models.begin(), available_models.end(), model) != available_models.end()) {
        first = text_of(m["id"]);
        break;
      }
    }
    if (first.empty()) return;
    // Only when nobody chose a model since the read above.
    db::update_settings([&](Json& s) {
      if (member_text(s, "active_model") == active) s["active_model"] = first;
    });
  } catch (const std::exception& e) {
    // The failure is logged and not passed on, so a settings problem does not make a sign-in or
    // refresh fail.
    logger()->warn("active model not reconciled: {}", e.what());
  }
}

void ensure_default_model() {
  try {
    // The check and the write share one update callback, so the test applies to the very settings
    // being changed and an existing choice is kept.
    db::update_settings([](Json& s) {
      if (member_text(s, "active_model").empty()) s["active_model"] = OFFICIAL_DEFAULT_MODEL;
    });
  } catch (const std::exception& e) {
    logger()->warn("default model not set: {}", e.what());
  }
}

Json search_web(const std::string& query, size_t limit) {
  // Uses `stored_token` instead of `require_token`: when signed out, the search is still sent,
  // without an Authorization header.
  Json answer = request("/search", "POST", Json{{"query", query}, {"limit", limit}}, stored_token(), 35);
  Json out = Json::array();
  Json results = member(answer, "results");
  if (!results.is_array()) return out;
  for (const Json& item : results) {
    if (!item.is_object()) continue;
    std::string url = trim(member_text(item, "url"));
    // A result without an address is dropped, while a missing title falls back to the address and
    // a missing snippet to "content".
    if (url.empty()) continue;
    std::string title = member_text(item, "title");
    if (title.empty()) title = url;
    title = trim(title);
    std::string snippet = member_text(item, "snippet");
    if (snippet.empty()) snippet = member_text(item, "content");
    out.push_back(Json{{"url", url}, {"title", title}, {"snippet", utf8_head(trim(snippet), SNIPPET_CHARS)}});
  }
  return out;
}

std::string upload_image(const std::string& data_url, const std::string& name) {
  std::string token = stored_token();
  if (token.empty()) throw CloudError("未登录，无法上传图片");
  Json answer = request("/uploads/image", "POST", Json{{"name", name}, {"data", data_url}}, token, 60);
  std::string url = member_text(answer, "url");
  // An answer without a usable address, including an empty one, is an error here, so the caller
  // does not receive something that cannot be put into a model message.
  if (!starts_with(url, "http")) throw CloudError("图片上传失败");
  return url;
}

}  // namespace nimbra::cloud
