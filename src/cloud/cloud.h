#pragma once
// The client of the maker's cloud service: the account (register, sign-in, refresh, devices, usage,
// sign-out) kept in <data>/account.json, the official model channel that follows it, the web-search
// proxy, image upload for the official channel, and program updates (check, verified download,
// installer start).
//
// Threads: every function may be called from any thread. Cloud requests are sent without holding the
// account lock; only the file update and the model synchronisation that follows it hold it.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace nimbra::cloud {

// The one failure kind of cloud operations; its text is meant for the user.
class CloudError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* NOT_SIGNED_IN = "请先登录官方账号";

// NIMBRA_CLOUD_BASE when set and non-empty, else the maker's service; trailing "/" removed. Read once.
std::string cloud_base();

// <data>/account.json.
std::filesystem::path state_path();

// The account lock: every read-modify-write of the account file and the model synchronisation after it.
std::recursive_mutex& account_lock();

// The account file with the token unprotected; {} when missing, unreadable or not an object.
Json load_account();
// Writes the account whole (token protected) through a temporary file, mode 0600. Throws CloudError
// when it cannot be written. Call under account_lock().
void save_account(const Json& account);

// One request to the cloud: base + path, JSON body when `body` is an object, Bearer `token` when
// non-empty. Throws CloudError with the transport failure, the service's detail or error.message, or
// the HTTP status; returns the answer object ({} when it is not one).
Json request(const std::string& path, const std::string& method = "GET", const Json& body = nullptr,
             const std::string& token = "", double timeout_s = 40);

// {daily_quota, remaining, used_today, calls_today, cached_today} of a user object.
Json quota_of(const Json& user);

// "Nimbra 客户端 · <system> <release> · <version>", cut to 60 characters.
std::string device_name();

// ---- Account ----

// {logged_in, user, quota, cloud, update}; reads the file only.
Json state();
Json register_account(const std::string& email, const std::string& password, const std::string& nickname = "",
                      const std::string& fingerprint = "", bool agree = false);
Json login(const std::string& email, const std::string& password);
Json change_password(const std::string& old_password, const std::string& new_password);
Json refresh();
Json devices();
Json revoke_device(const std::string& sid);
Json revoke_other_devices();
Json legal_docs();
Json usage(long long days = 7);
Json calls(long long limit = 20, long long offset = 0);
Json logout(bool local_only = false);

// ---- Official model channel ----

// [{id, name, model, priority, context_window, reasoning_efforts, supports_vision}, ...] in table order.
const Json& OFFICIAL_MODELS();
inline constexpr const char* OFFICIAL_DEFAULT_MODEL = "official-qwen3.6-flash";

// Brings the official model records in step with the token and the service's catalog.
void sync_models(const std::string& token, const Json& catalog = nullptr);
// Makes the first available official model active when the active one names no stored model.
void reconcile_active_model(const std::vector<std::string>& available_models);
// Makes the default official model active when no model is active.
void ensure_default_model();

// The search proxy: [{url, title, snippet}] in the service's order. Throws CloudError.
Json search_web(const std::string& query, size_t limit = 8);
// Uploads a data URL; the public address of the image. Throws CloudError.
std::string upload_image(const std::string& data_url, const std::string& name = "image.png");

// ---- Updates ----

// NIMBRA_UPDATE_CHANNEL (trimmed) when set and not blank, else "stable" off Windows.
std::string update_channel();
// A version text as three whole numbers ("1.5.0-beta" → 1, 5, 0).
std::array<long long, 3> version_triple(const std::string& version);
// <0, 0 or >0 as a is older, equal or newer than b.
int compare_versions(const std::string& a, const std::string& b);

// The update record (served from the stored one for 900 s unless `force`), or on failure
// {update: false, error, current}.
Json check_update(bool force = true);
// The stored update record, or {}.
Json pending_update();

// <data>/updates.
std::filesystem::path update_dir();
// The installer's file name: letters, digits and ".-_ ()" kept, cut to 120 characters,
// "Nimbra-Setup.exe" when nothing remains.
std::string installer_file_name(const std::string& name);
// Lower-case hexadecimal SHA-256 of a file's content; throws CloudError when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// (received bytes, announced total or 0) after each piece written.
using ProgressFn = std::function<void(long long received, long long total)>;

// Downloads the installer into update_dir() with the digest checked; its path. The address must be
// https (http only for a loopback host) and the digest must be given. Throws CloudError.
std::filesystem::path download_update(const std::string& url, const std::string& filename, const std::string& sha256,
                                      const ProgressFn& progress = {});

// Whether this system can start a downloaded installer by itself.
bool installer_supported();
// Starts the installer and ends the process 2.5 s later; false when it could not be started.
bool launch_installer(const std::filesystem::path& path);

}  // namespace nimbra::cloud
