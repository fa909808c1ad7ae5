#pragma once
// What every tool shares: the per-call context (callbacks wired by the server), the tool result
// record, path resolution with workspace confinement, display paths and the permission gate.
//
// A ToolContext is built by the caller (agent run, direct tool run, file routes) and may be shared by
// the parallel workers of one run: its callbacks must be safe to call from any thread, and the
// artifact list has its own lock. Everything else in it is read-only once tools run.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "config/settings.h"

namespace nimbra::tools {

namespace fs = std::filesystem;

// Cap of a result's output, of diff texts and of command output tails (characters).
inline constexpr size_t MAX_OUTPUT = 20000;
// Cap of the text read_file returns (characters).
inline constexpr size_t MAX_READ = 300000;

// Folder names tree walks never enter (exact, case-sensitive).
const std::vector<std::string>& SKIP_DIRS();
bool is_skip_dir(std::string_view name);

// ---- Tree walk ----

// One entry of a folder met by walk_tree. `dir` follows links (a link to a folder counts as a
// folder); `link` says the entry itself is a symbolic link.
struct WalkEntry {
  std::string name;
  fs::path path;
  bool dir = false;
  bool link = false;
};

// A folder met by walk_tree: its depth below the start (0 for the start itself) and its entries in
// the order the file system lists them, split into subfolders and everything else.
struct WalkFolder {
  fs::path path;
  size_t depth = 0;
  std::vector<WalkEntry> dirs;
  std::vector<WalkEntry> files;
};

// Returns false to end the walk. May remove or reorder the folder's `dirs`: the walk enters what is
// left, in that order.
using WalkVisitor = std::function<bool(WalkFolder& folder)>;

// The one tree walk of the tool layer (listing, snapshot, search, file tree): top-down, depth
// first, each folder before its subfolders. Subfolders whose name `skip_dir` accepts are dropped
// before the visitor sees them; links to folders are never entered; temporary files of atomic
// writes (platform::is_temp_name) never appear; folders that cannot be read are passed over. A start
// holding a NUL throws std::invalid_argument.
void walk_tree(const fs::path& start, const WalkVisitor& visit,
               const std::function<bool(std::string_view name)>& skip_dir = is_skip_dir);

// The answer of an approval request: allowed, and the reason text given back to the tool.
struct Decision {
  bool allowed = false;
  std::string reason;
};

// Files written by tools during a run, in call order; appended from any worker thread.
class ArtifactLog {
 public:
  ArtifactLog() = default;
  ArtifactLog(const ArtifactLog& other);
  ArtifactLog& operator=(const ArtifactLog& other);

  // Appends {path, action}.
  void add(const std::string& path, const std::string& action);
  // A copy of the list: [{path, action}, ...].
  Json list() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Json items_ = Json::array();
};

class ToolContext {
 public:
  using EmitFn = std::function<void(const std::string& kind, const Json& payload)>;
  using ApprovalFn = std::function<Decision(const Json& payload)>;
  using AuditFn = std::function<void(const std::string& action, const std::string& target, const std::string& detail,
                                     const std::string& status)>;
  using AskFn = std::function<Json(const Json& question)>;
  using CancelledFn = std::function<bool()>;

  // Workspace root exactly as stored with the project (not normalised).
  fs::path root;
  std::string session_id;
  std::string project_id;
  // Publishes an event; the builder adds its own keys (run_id, session_id, ...).
  EmitFn emit;
  // Asks the user and blocks until the decision or the time-out; absent means every ask is denied.
  ApprovalFn request_approval;
  // Writes one audit row (action, target, detail, status); the builder binds the ids.
  AuditFn audit;
  // Asks the user a question and blocks for the answer record; absent: the ask tool is unavailable.
  AskFn ask_user;
  // "readonly", "standard", "trusted", "full" or "unrestricted"; any other text acts as "standard".
  std::string permission_level = "standard";
  // When set, paths outside root are allowed.
  bool allow_outside = false;
  // Gate kinds that pass without asking.
  std::set<std::string> auto_approve;
  // Id of the agent run or direct tool run; keys the process registry and is copied into events.
  std::string run_id;
  // True once the run has been told to stop; absent means never.
  CancelledFn cancelled;
  // Files written by tools during the run.
  ArtifactLog artifacts;
  // The data folder for backups, trash and protected-folder checks; empty means config::data_root().
  fs::path data_dir;

  // Null-safe wrappers around the callbacks.
  void emit_event(const std::string& kind, const Json& payload) const;
  void audit_row(const std::string& action, const std::string& target, const std::string& detail,
                 const std::string& status) const;
  bool is_cancelled() const;
  // data_dir, or the program's data folder when it is empty.
  fs::path data_folder() const;
};

// Takes what the context needs from the settings: the permission level ("readonly" instead when
// `readonly`), outside access and the gate kinds that pass without asking. The one place a context
// learns the user's settings (agent runs, direct tool runs).
void apply_settings(ToolContext& ctx, const config::Settings& settings, bool readonly);

// Raised for the confinement failure of resolve; the dispatcher turns it into a failed result
// carrying the message unchanged.
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Tool result records: {ok, status, output, data} or {ok, status, error} ----

// Success: output cut to its first MAX_OUTPUT characters; data an object ({} when absent).
Json tool_ok(std::string_view output, Json data = Json::object());
// Failure with a Chinese message.
Json tool_err(std::string_view message);
// Failure that also carries output and data (the code runner's record).
Json tool_failed(std::string_view message, std::string_view output, Json data);

// ---- Paths ----

// Raw path text → absolute, normalised path with existing links followed. Empty or absent text is
// the root; surrounding blanks and double quotes are stripped; relative paths are taken from root.
// Unless allow_outside is set, a result outside root throws PermissionError
// "路径在工作区之外：{p}（可在设置中开启工作区外访问）".
// A path holding a NUL character throws std::invalid_argument (an invalid path).
fs::path resolve(const ToolContext& ctx, std::string_view raw);

// The same for an entry that is deleted or moved: the last name is not followed, so a symbolic
// link stands for itself and its own location is what must lie inside root.
fs::path resolve_entry(const ToolContext& ctx, std::string_view raw);

// The workspace root resolved (links followed), as confinement compares against it.
fs::path resolved_root(const ToolContext& ctx);

// True when the resolved path is root itself or lies below it.
bool inside_root(const ToolContext& ctx, const fs::path& resolved);

// Display path: relative to root with "/" separators ("." for the root), else the full native path.
std::string display_path(const ToolContext& ctx, const fs::path& resolved);

// ---- Permission gate ----

// Decides whether a sensitive step runs: refused (read-only), automatic (audited "auto-approved"),
// or asked through request_approval (blocking). `extra` keys follow the base payload keys
// {kind, title, detail, dangerous, run_id}. `paths` are the resolved paths the call touches: under
// "trusted", write and delete pass automatically only when all of them lie inside root.
Decision gate(const ToolContext& ctx, const std::string& kind, const std::string& title, const std::string& detail,
              const Json& extra = Json(), bool dangerous = false, const std::vector<fs::path>& paths = {});

// The failure message of a refused gate: prefix + reason, or prefix + "用户拒绝" when it is empty.
std::string refusal(std::string_view prefix, const Decision& decision);

// Display label of a tool's results: "file", "command", "read", "web", "ask", "extension", "other".
std::string tool_kind(std::string_view name);

// ---- Argument helpers (a missing argument reads as its default) ----

// A string argument as text; numbers in decimal, flags as true/false, null/absent as `fallback`.
std::string arg_text(const Json& args, const char* key, std::string_view fallback = "");
// A whole-number argument; absent/null/0 gives `fallback`. Text that is not a number throws
// std::invalid_argument (reported as "工具异常：...").
long long arg_int(const Json& args, const char* key, long long fallback);

}  // namespace nimbra::tools
