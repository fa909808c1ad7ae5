// The cloud account and update routes: account state, register, sign-in, refresh, sign-out, password,
// devices, usage figures, legal texts, the update check, the installer download with progress events
// and the installer start. Cloud failures answer ok false with the user's text, never an HTTP error.
#include <cmath>

#include "cloud/cloud.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "server/events.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

namespace fs = std::filesystem;

// The body of a route that takes input: a JSON object, or the framework's invalid-request answer.
Json body_object(const Request& req) {
  // A body that does not parse comes back as a discarded value, which is not an object, so broken
  // JSON, an empty body and an array all end in the same 422.
  Json j = parse_json_or_discarded(req.body);
  if (!j.is_object()) throw HttpError(422, "body|model_attributes_type");
  return j;
}

// ok true followed by the result's fields (a result `ok` takes the leading place), or ok false with
// the failure's text.
Response cloud_answer(const std::function<Json()>& operation) {
  // The operation runs inside this call, before it returns, which is why handlers can pass lambdas
  // that capture their locals by reference.
  try {
    Json result = operation();
    Json out{{"ok", true}};
    // A result that is not an object adds nothing, and the answer is then just ok true.
    if (result.is_object())
      for (auto& [k, v] : result.items()) out[k] = v;
    return json_response(out);
  } catch (const cloud::CloudError& e) {
    // The cloud's own failures carry text meant for the user and go out unchanged, unlike the last
    // clause, which puts the failure's name in front.
    return error_response(e.what());
  } catch (const HttpError&) {
    // Passed on so that the framework answers with the error's own status; the general clause
    // below would turn it into an ok false answer.
    throw;
  } catch (const std::exception& e) {
    return error_response(failure_name(e) + ": " + e.what());
  }
}

Response cloud_state(const Request&) {
  Json out{{"ok", true}};
  // Held in a named variable because items() only refers to its object, and a temporary could be
  // gone before the loop runs. This handler does not go through cloud_answer, so an exception from
  // state() reaches the router.
  Json st = cloud::state();
  for (auto& [k, v] : st.items()) out[k] = v;
  return json_response(out);
}

Response cloud_register(const Request& req) {
  // Parsed before cloud_answer, as in the other handlers that take a body, so a bad body is
  // refused before any cloud call starts.
  Json body = body_object(req);
  return cloud_answer([&] {
    // A missing agree counts as false and is still passed on; the decision about it is left to
    // register_account.
    return cloud::register_account(read_text(body, "email"), read_text(body, "password"), read_text(body, "nickname"),
                                   read_text(body, "fingerprint"), truthy(body.value("agree", Json(false))));
  });
}

Response cloud_login(const Request& req) {
  Json body = body_object(req);
  return cloud_answer([&] { return cloud::login(read_text(body, "email"), read_text(body, "password")); });
}

Response cloud_password(const Request& req) {
  Json body = body_object(req);
  return cloud_answer(
      [&] { return cloud::change_password(read_text(body, "old_password"), read_text(body, "password")); });
}

Response cloud_revoke(const Request& req) {
  Json body = body_object(req);
  return cloud_answer([&] { return cloud::revoke_device(read_text(body, "sid")); });
}

Json progress_event(long long received, long long total) {
  // Rounds to one decimal by scaling to thousandths first: 1 of 3 bytes gives 333.3, rounded to
  // 333, then 33.3. A total of zero or less reports 0 and avoids the division.
  double percent =
      total > 0 ? std::round(static_cast<double>(received) * 1000.0 / static_cast<double>(total)) / 10.0 : 0.0;
  return Json{{"stage", "download"}, {"received", received}, {"total", total}, {"percent", percent}};
}

// The address, name and digest come from the update record the cloud returned, never from the
// request, so a page cannot make the program fetch and keep a file of its choosing.
Response update_download(const Request& req) {
  // Called only for its check: the body must be a JSON object, but its fields are dropped.
  body_object(req);
  Json record = cloud::pending_update();
  std::string url = trim(text_of(record.value("url", Json(""))));
  std::string filename = trim(text_of(record.value("filename", Json(""))));
  if (filename.empty()) filename = "Nimbra-Setup.exe";
  std::string sha256 = trim(text_of(record.value("sha256", Json(""))));
  // With no address in the record there is nothing to fetch, so the user is told to check for
  // updates first and no event is published.
  if (url.empty()) return error_response("缺少下载地址，请先检查更新");
  return cloud_answer([&] {
    // The callback publishes progress on the event bus while this request is still waiting for the
    // download to return.
    fs::path path = cloud::download_update(url, filename, sha256, [](long long received, long long total) {
      BUS().publish("update_progress", progress_event(received, total));
    });
    // Reached only when download_update returns normally. If it throws, listeners get no ready
    // event and the failure shows only in this request's answer.
    BUS().publish("update_progress", Json{{"stage", "ready"}, {"percent", 100}});
    return Json{{"path", path.string()}};
  });
}

Response update_install(const Request& req) {
  Json body = body_object(req);
  std::string name = trim(read_text(body, "filename"));
  if (name.empty()) return error_response("缺少安装包名称");
  fs::path dir, file;
  try {
    dir = platform::resolve_path(cloud::update_dir());
    // Joining does not confine the name: "../x.exe" climbs out of the folder, and an absolute path
    // replaces it altogether. Both paths are therefore resolved here, so that the parent
    // comparison below works on final locations.
    file = platform::resolve_path(cloud::update_dir() / fs::path(name));
  } catch (const std::exception&) {
    return error_response("安装包路径无效");
  }
  std::error_code ec;
  // The file must sit directly in the update folder, so a name with a subfolder such as "a/x.exe"
  // is refused as well. The error_code overload makes a failed lookup count as no file instead of
  // throwing. A name ending in .part is refused even if that file exists.
  if (file.parent_path() != dir || !fs::is_regular_file(file, ec) || ends_with(file.filename().string(), ".part"))
    return error_response("安装包不存在，请重新下载");
  // Asked after the file checks, so the path shown to the user for a manual start names an
  // existing file.
  if (!cloud::installer_supported())
    return error_response("当前系统不支持自动安装，请手动运行安装包：" + file.string());
  // The file must still be the one the update record describes, byte for byte.
  Json record = cloud::pending_update();
  // Lowered because the comparison below is by character, and a digest written in capitals would
  // otherwise not match. The record is read anew here, so if it has changed since the download,
  // the older file fails the check.
  std::string expected = to_lower(trim(text_of(record.value("sha256", Json("")))));
  try {
    // Without a digest in the record the install is refused and the file is not hashed. The
    // download route does not insist on a digest, so such a file can be fetched but not started
    // from here.
    if (expected.empty() || cloud::file_sha256(file) != expected) return error_response("安装包校验失败，请重试");
  } catch (const cloud::CloudError& e) {
    return error_response(e.what());
  }
  // The launch comes last, after the location and the digest have both been checked; keep any new
  // check above it.
  if (!cloud::launch_installer(file)) return error_response("安装向导启动失败，请手动运行：" + file.string());
  return json_response({{"ok", true}, {"message", "安装向导即将启动，Nimbra 会自动退出"}});
}

}  // namespace

RouteTable routes_cloud() {
  return {
      {"GET", "/api/cloud/state", cloud_state, "The cloud account state"},
      {"POST",
       "/api/cloud/register",
       cloud_register,
       "Register a cloud account",
       {},
       {{"email"}, {"password"}, {"nickname"}, {"fingerprint"}, {"agree", "boolean"}}},
      {"POST", "/api/cloud/login", cloud_login, "Sign in to the cloud account", {}, {{"email"}, {"password"}}},
      {"GET", "/api/legal", [](const Request&) { return cloud_answer([] { return cloud::legal_docs(); }); },
       "The cloud service's legal documents"},
      {"POST", "/api/cloud/logout", [](const Request&) { return cloud_answer([] { return cloud::logout(false); }); },
       "Sign out, remotely and locally"},
      {"POST", "/api/cloud/refresh", [](const Request&) { return cloud_answer([] { return cloud::refresh(); }); },
       "Refresh the account, its quota and model catalog"},
      {"GET",
       "/api/cloud/usage",
       [](const Request& req) {
         // Only the default is applied here: a missing days becomes 7, while any given number goes
         // to cloud::usage as it is.
         long long days = req.query_int("days").value_or(7);
         return cloud_answer([&] { return cloud::usage(days); });
       },
       "Daily usage figures",
       {{"days", "integer", false, "1 to 90, default 7"}}},
      {"GET",
       "/api/cloud/calls",
       [](const Request& req) {
         // Both values are read before cloud_answer starts and, as with days, handed on without a
         // range check here.
         long long limit = req.query_int("limit").value_or(20);
         long long offset = req.query_int("offset").value_or(0);
         return cloud_answer([&] { return cloud::calls(limit, offset); });
       },
       "The list of recent model calls",
       {{"limit", "integer", false, "1 to 100, default 20"}, {"offset", "integer", false, "default 0"}}},
      {"POST",
       "/api/cloud/password",
       cloud_password,
       "Change the account password",
       {},
       {{"old_password"}, {"password", "string", false, "the new password"}}},
      {"GET", "/api/cloud/devices", [](const Request&) { return cloud_answer([] { return cloud::devices(); }); },
       "The account's signed-in devices"},
      {"POST",
       "/api/cloud/devices/revoke",
       cloud_revoke,
       "Sign out one device",
       {},
       {{"sid", "string", false, "device id"}}},
      {"POST", "/api/cloud/devices/revoke-others",
       [](const Request&) { return cloud_answer([] { return cloud::revoke_other_devices(); }); },
       "Sign out every other device"},
      {"GET",
       "/api/cloud/update",
       [](const Request& req) {
         // Without the parameter the check is not forced, and check_update may then answer from
         // its cache.
         bool force = req.query_bool("force").value_or(false);
         return cloud_answer([&] { return cloud::check_update(force); });
       },
       "Check for a program update",
       {{"force", "boolean", false, "ask the service even within the cache time"}}},
      {"POST",
       "/api/cloud/update/download",
       update_download,
       "Download the installer of the checked update, with update_progress events",
       {},
       {{"url", "string", false, "ignored: the checked update's address is used"},
        {"filename", "string", false, "ignored: the checked update's name is used"},
        {"sha256", "string", false, "ignored: the checked update's digest is used"}}},
      {"POST",
       "/api/cloud/update/install",
       update_install,
       "Start the downloaded installer",
       {},
       {{"filename", "string", true, "the installer's file name in the download folder"}}},
  };
}

}  // namespace nimbra::server
