/*
 * Walks folder trees, resolves and confines paths, builds tool result records and reads arguments
 * for the tool functions. A raw path is trimmed, unquoted, joined to the root and resolved before
 * it is compared with the root, so confinement judges where a path really ends. Results are plain
 * JSON objects whose data is forced to be an object, so readers need no type check. The artifact
 * list is the one piece of state here with a lock, because parallel workers append to it; the rest
 * of the context is read without one.
 */
#include "tools/context.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "config/paths.h"
#include "platform/files.h"

namespace nimbra::tools {

const std::vector<std::string>& SKIP_DIRS() {
  static const std::vector<std::string> dirs = {".git",        "node_modules", ".venv",         "venv",
                                                "__pycache__", "dist",         "build",         ".idea",
                                                ".vscode",     "data",         ".pytest_cache", ".mypy_cache"};
  // The list is built on the first call and lives until the program ends, so the returned
  // reference stays valid.
  return dirs;
}

bool is_skip_dir(std::string_view name) {
  const auto& dirs = SKIP_DIRS();
  return std::find(dirs.begin(), dirs.end(), name) != dirs.end();
}

// ---- Tree walk ----

void walk_tree(const fs::path& start, const WalkVisitor& visit, const std::function<bool(std::string_view)>& skip_dir) {
  // An explicit stack instead of recursion, so a deep tree costs no stack; pushed in reverse to keep
  // the visitor's order.
  platform::check_path(start);
  // With subfolders a and b, b is pushed first and a last; a is popped next and its whole subtree
  // is finished before b is reached.
  std::vector<std::pair<fs::path, size_t>> pending{{start, 0}};
  while (!pending.empty()) {
    WalkFolder folder;
    folder.path = std::move(pending.back().first);
    folder.depth = pending.back().second;
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      WalkEntry e;
      e.path = it->path();
      e.name = e.path.filename().string();
      if (platform::is_temp_name(e.name)) continue;
      // A separate error code keeps one bad entry from ending the listing. When the type cannot be
      // read, as for a dangling link, dir stays false and the entry lands among the files.
      std::error_code e2;
      e.dir = it->is_directory(e2);
      e.link = it->is_symlink(e2);
      if (!e.dir) folder.files.push_back(std::move(e));
      else if (!skip_dir || !skip_dir(e.name)) folder.dirs.push_back(std::move(e));
    }
    // Covers a failure to open and one halfway through the listing; in both cases the visitor
    // never sees the partial folder.
    if (ec) continue;  // unreadable folders are passed over
    if (!visit(folder)) return;
    // Runs after the visitor, so its removals and reordering take effect here. Linked folders were
    // shown to it but are not queued, which keeps a link to a parent folder from looping the walk.
    for (auto d = folder.dirs.rbegin(); d != folder.dirs.rend(); ++d)
      if (!d->link) pending.emplace_back(d->path, folder.depth + 1);
  }
}

// ---- ArtifactLog ----

ArtifactLog::ArtifactLog(const ArtifactLog& other) : items_(other.list()) {}

ArtifactLog& ArtifactLog::operator=(const ArtifactLog& other) {
  if (this == &other) return *this;
  // The other log is copied under its own lock before this one is locked. The two locks are never
  // held together, so two logs assigned to each other at once cannot deadlock.
  Json copy = other.list();
  std::lock_guard<std::mutex> lock(mutex_);
  items_ = std::move(copy);
  return *this;
}

void ArtifactLog::add(const std::string& path, const std::string& action) {
  Json item = {{"path", path}, {"action", action}};
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(item));
}

Json ArtifactLog::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_;
}

void ArtifactLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  items_ = Json::array();
}

// ---- ToolContext ----

void ToolContext::emit_event(const std::string& kind, const Json& payload) const {
  if (emit) emit(kind, payload);
}

void ToolContext::audit_row(const std::string& action, const std::string& target, const std::string& detail,
                            const std::string& status) const {
  if (audit) audit(action, target, detail, status);
}

bool ToolContext::is_cancelled() const { return cancelled ? cancelled() : false; }

fs::path ToolContext::data_folder() const {
  if (!data_dir.empty()) return platform::resolve_path(data_dir);
  return config::data_root();
}

// ---- Results ----

Json tool_ok(std::string_view output, Json data) {
  if (!data.is_object()) data = Json::object();
  return Json{
      {"ok", true}, {"status", "success"}, {"output", utf8_head(output, MAX_OUTPUT)}, {"data", std::move(data)}};
}

Json tool_err(std::string_view message) {
  return Json{{"ok", false}, {"status", "failed"}, {"error", std::string(message)}};
}

Json tool_failed(std::string_view message, std::string_view output, Json data) {
  if (!data.is_object()) data = Json::object();
  // Unlike tool_ok, this stores the output at its full length.
  return Json{{"ok", false},
              {"status", "failed"},
              {"output", std::string(output)},
              {"data", std::move(data)},
              {"error", std::string(message)}};
}

// ---- Paths ----

namespace {

// Removes every double quote at either end and leaves inner ones alone. Text made only of quotes
// gives "", since the first loop stops at e and the second has nothing left.
std::string strip_quotes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

fs::path resolved_root(const ToolContext& ctx) { return platform::resolve_path(ctx.root); }

bool inside_root(const ToolContext& ctx, const fs::path& resolved) {
  return platform::resolved_within(resolved_root(ctx), resolved);
}

namespace {

// The raw text as a path from the root; `follow_last` false keeps a link at the end as the link.
fs::path resolve_confined(const ToolContext& ctx, std::string_view raw, bool follow_last) {
  // Blanks go before quotes, so blanks inside the quotes survive. Text of only blanks or quotes
  // becomes an empty path, which counts as relative and is joined to the root.
  std::string text = strip_quotes(trim(raw.empty() ? std::string_view(".") : raw));
  fs::path p(text);
  if (p.is_relative()) p = ctx.root / p;
  // Resolving has to precede the check: a ".." or a link inside the workspace may lead out of it,
  // which the unresolved text would not show.
  fs::path resolved = follow_last ? platform::resolve_path(p) : platform::resolve_entry(p);
  if (!ctx.allow_outside && !inside_root(ctx, resolved))
    throw PermissionError("路径在工作区之外：" + resolved.string() + "（可在设置中开启工作区外访问）");
  return resolved;
}

}  // namespace

fs::path resolve(const ToolContext& ctx, std::string_view raw) { return resolve_confined(ctx, raw, true); }

fs::path resolve_entry(const ToolContext& ctx, std::string_view raw) { return resolve_confined(ctx, raw, false); }

std::string display_path(const ToolContext& ctx, const fs::path& resolved) {
  fs::path root = resolved_root(ctx);
  if (!platform::resolved_within(root, resolved)) return resolved.string();
  // Both sides are already resolved, so comparing text is enough: root /w and /w/src/a.cpp give
  // "src/a.cpp".
  fs::path rel = resolved.lexically_relative(root);
  std::string s = rel.generic_string();
  if (s.empty() || s == ".") return ".";
  if (ends_with(s, "/")) s.pop_back();
  return s;
}

void apply_settings(ToolContext& ctx, const config::Settings& settings, bool readonly) {
  // readonly replaces only the level; outside access and the automatic kinds still come from the
  // settings, and the previous set is overwritten, not merged.
  ctx.permission_level = readonly ? "readonly" : settings.permission_level;
  ctx.allow_outside = settings.allow_outside_workspace;
  ctx.auto_approve = std::set<std::string>(settings.auto_approve.begin(), settings.auto_approve.end());
}

// ---- Arguments ----

std::string arg_text(const Json& args, const char* key, std::string_view fallback) {
  return read_text(args, key, fallback);
}

long long arg_int(const Json& args, const char* key, long long fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  // Numbers beyond 64 bits clip, so the caller's own bounds apply; texts must hold a number that fits.
  auto v = it->is_string() ? read_whole(*it) : read_whole(*it, Overflow::clip);
  if (!v && it->is_string())
    throw std::invalid_argument(std::string(key) + " is not a whole number: '" + it->get<std::string>() + "'");
  if (!v && it->is_number()) throw std::invalid_argument(std::string(key) + " is not a finite number");
  if (!v) throw std::invalid_argument(std::string(key) + " must be a number or a text holding one");
  // An explicit 0 cannot be told from a missing argument: {"timeout": 0} with fallback 120 gives
  // 120. Negative numbers pass through, so the caller must check its own range.
  return *v == 0 ? fallback : *v;
}

}  // namespace nimbra::tools
