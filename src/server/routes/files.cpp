// The workspace file browser and editor (tree, read, abbreviated paths, raw bytes, save, new folder,
// rename, delete, bulk replace, diff preview), the terminal box, and reading and writing a file the
// user picked in a native dialog. The file routes act for the user directly and are never gated, but
// confine paths exactly as the tools do and back files up before changing them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "common/glob.h"
#include "common/text.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "db/projects_conversations.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "server/routes.h"
#include "server/routes/media.h"
#include "server/runs.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/files.h"

namespace nimbra::server {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t IMAGE_LIMIT_BYTES = 8000000;
constexpr size_t PICKED_TEXT_LIMIT = 200000;
constexpr uintmax_t REPLACE_LIMIT_BYTES = 2000000;
constexpr size_t REPLACE_HITS_SHOWN = 200;
constexpr size_t RESOLVE_MAX_ENTRIES = 100000;

// A required query parameter; missing, it is the framework's invalid-request answer.
std::string required_query(const Request& req, const char* name) {
  auto v = req.query_str(name);
  if (!v) throw HttpError(422, std::string(name) + "|missing");
  return *v;
}

// `content` of a save or diff body: missing reads as "", anything but text is the caller's fault.
std::string body_content(const Json& body) {
  auto it = body.find("content");
  if (it == body.end()) return "";
  if (!it->is_string()) throw HttpError(500, "content is not text");
  return it->get<std::string>();
}

// The read-only context of the file routes for a conversation, or nothing when it does not exist.
// Nothing here ever asks the user: approvals are refused outright.
std::optional<tools::ToolContext> browser_context(const std::string& session_id) {
  Json session = db::get_session(session_id);
  if (!session.is_object()) return std::nullopt;
  std::string project_id = text_of(session.value("project_id", Json("")));
  Json project = project_id.empty() ? Json() : db::get_project(project_id);
  std::string root = project.is_object() ? text_of(project.value("root", Json(""))) : "";
  tools::ToolContext ctx;
  std::error_code ec;
  ctx.root = root.empty() ? fs::current_path(ec) : fs::path(root);
  ctx.session_id = session_id;
  ctx.project_id = project_id;
  ctx.emit = [](const std::string&, const Json&) {};
  ctx.request_approval = [](const Json&) { return tools::Decision{false, "文件浏览接口不允许审批操作"}; };
  ctx.audit = [](const std::string&, const std::string&, const std::string&, const std::string&) {};
  ctx.permission_level = "readonly";
  ctx.allow_outside = db::current_settings().allow_outside_workspace;
  ctx.run_id = "files";
  return ctx;
}

tools::ToolContext browser_context_or_throw(const std::string& session_id) {
  auto ctx = browser_context(session_id);
  if (!ctx) throw std::runtime_error("会话不存在");
  return std::move(*ctx);
}

// Whether anything (a dangling link included) is at the path.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& p) {
  try {
    return platform::read_file(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

size_t count_of(std::string_view text, std::string_view find) {
  size_t count = 0;
  for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++count;
  return count;
}

bool contains(std::string_view text, std::string_view find) {
  return text.find(find) != std::string_view::npos;
}

Json merged(Json head, const Json& tail) {
  if (tail.is_object())
    for (auto it = tail.begin(); it != tail.end(); ++it) head[it.key()] = it.value();
  return head;
}

// ---- picked files (native dialogs): any location ----

const char* picked_image_type(const fs::path& p) {
  std::string ext = to_lower(p.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return nullptr;
}

Response read_picked(const Request& req) {
  Json body = req.json_object();
  std::string raw = trim(read_text(body, "path"));
  if (raw.empty()) return error_response("缺少文件路径");
  // A NUL would cut the name short for the system: no file has such a name.
  if (platform::has_nul(raw)) return error_response("文件不存在或不可读");
  fs::path p = platform::expand_user(raw);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return error_response("文件不存在或不可读");
  std::string name = p.filename().string();
  if (const char* type = picked_image_type(p)) {
    uintmax_t size = fs::file_size(p, ec);
    if (!ec && size > IMAGE_LIMIT_BYTES) return error_response("图片过大，请选择 8MB 以内的图片");
    auto bytes = read_bytes(p);
    if (!bytes) return error_response("文件不存在或不可读");
    if (bytes->size() > IMAGE_LIMIT_BYTES) return error_response("图片过大，请选择 8MB 以内的图片");
    return json_response({{"ok", true},
                          {"name", name},
                          {"is_image", true},
                          {"data_url", std::string("data:") + type + ";base64," + media::base64_encode(*bytes)}});
  }
  auto bytes = read_bytes(p);
  if (!bytes) return error_response("文件不存在或不可读");
  if (!media::strict_utf8(*bytes)) return error_response("该文件不是 UTF-8 文本文件，暂不支持附加");
  std::string text = media::universal_newlines(*bytes);
  bool truncated = utf8_length(text) > PICKED_TEXT_LIMIT;
  return json_response({{"ok", true},
                        {"name", name},
                        {"is_image", false},
                        {"text", truncated ? utf8_head(text, PICKED_TEXT_LIMIT) : text},
                        {"truncated", truncated},
                        {"size", bytes->size()}});
}

Response save_picked(const Request& req) {
  Json body = req.json_object();
  std::string raw = trim(read_text(body, "path"));
  if (raw.empty()) return error_response("缺少保存路径");
  auto content = body.find("content");
  if (content == body.end() || !content->is_string()) return error_response("缺少文件内容");
  fs::path p;
  try {
    p = platform::resolve_path(platform::expand_user(raw));  // refuses a name holding NUL
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    platform::write_file_atomic(p, content->get<std::string>(), 0644);
  } catch (const std::exception& e) {
    return error_response(std::string("写入失败：") + e.what());
  }
  db::add_audit("file", p.string(), "用户导出配置文件", "ok", "", "", "user");
  return json_response({{"ok", true}, {"path", p.string()}});
}

// ---- the workspace ----

Response tree(const Request& req) {
  std::string sid = required_query(req, "session_id");
  std::string path = req.query_str("path").value_or(".");
  long long depth = req.query_int("depth").value_or(2);
  tools::ToolContext ctx = browser_context_or_throw(sid);
  Json r = tools::execute_tool(ctx, "list_files", {{"path", path}, {"depth", depth}});
  if (!r.value("ok", false)) return error_response(text_of(r.value("error", Json(""))));
  return json_response(merged({{"ok", true}}, r.value("data", Json::object())));
}

Response read(const Request& req) {
  std::string sid = required_query(req, "session_id");
  std::string path = required_query(req, "path");
  tools::ToolContext ctx = browser_context_or_throw(sid);
  fs::path p;
  try {
    p = tools::resolve(ctx, path);
  } catch (const tools::PermissionError& e) {
    return error_response(e.what());
  }
  std::error_code ec;
  if (fs::is_directory(p, ec))
    return json_response({{"ok", false}, {"is_dir", true}, {"error", "这是目录，请使用目录浏览"}});
  // The tool's checks (missing file, size limit) and its figures; the editor gets the whole text.
  Json r = tools::execute_tool(ctx, "read_file", {{"path", path}});
  if (!r.value("ok", false)) return error_response(text_of(r.value("error", Json(""))));
  const Json& data = r["data"];
  return json_response({{"ok", true},
                        {"path", data.value("path", Json(""))},
                        {"content", utf8_head(tools::read_text_smart(p), tools::MAX_READ)},
                        {"lines", data.value("lines", Json(0))},
                        {"size", data.value("size", Json(0))},
                        {"encoding", "UTF-8"}});
}

// The best file for the segments left after an ellipsis: most trailing segments equal (ignoring
// case), then fewest segments, then the first met. Folder links are never entered and the walk stops
// after RESOLVE_MAX_ENTRIES entries, so a link loop or a huge tree cannot hold the request.
struct SuffixSearch {
  std::vector<std::string> given;  // lowered
  size_t best_score = 0;
  size_t best_segments = 0;
  std::string best;  // relative, "/" separators

  void run(const fs::path& root) {
    static const std::set<std::string, std::less<>> SKIP = {".nimbra", "node_modules", ".git", "__pycache__",
                                                            ".venv",   "dist",         "build"};
    auto by_name = [](const tools::WalkEntry& a, const tools::WalkEntry& b) { return a.name < b.name; };
    size_t entries = 0;
    tools::walk_tree(
        root,
        [&](tools::WalkFolder& folder) {
          std::sort(folder.files.begin(), folder.files.end(), by_name);
          std::sort(folder.dirs.begin(), folder.dirs.end(), by_name);
          std::string rel_dir = folder.path.lexically_relative(root).generic_string();
          if (rel_dir == ".") rel_dir.clear();
          for (const auto& f : folder.files) {
            if (++entries > RESOLVE_MAX_ENTRIES) return false;
            consider(rel_dir.empty() ? f.name : rel_dir + "/" + f.name);
          }
          entries += folder.dirs.size();
          return entries <= RESOLVE_MAX_ENTRIES;
        },
        [](std::string_view name) { return SKIP.count(name) > 0; });
  }

  void consider(const std::string& rel) {
    std::vector<std::string> segs = split(rel, '/');
    if (media::unicode_lower(segs.back()) != given.back()) return;
    for (auto& s : segs) s = media::unicode_lower(s);
    size_t score = media::suffix_score(given, segs);
    if (score > best_score || (score == best_score && segs.size() < best_segments)) {
      best_score = score;
      best_segments = segs.size();
      best = rel;
    }
  }
};

Response resolve_abbreviated(const Request& req) {
  std::string sid = required_query(req, "session_id");
  std::string path = trim(required_query(req, "path"));
  tools::ToolContext ctx = browser_context_or_throw(sid);
  if (!media::is_abbreviated(path)) return json_response({{"ok", true}, {"path", path}, {"abbreviated", false}});
  std::vector<std::string> tail = media::abbreviated_tail(path);
  if (tail.empty()) return error_response("无法从省略路径中提取文件名");
  SuffixSearch search;
  for (const auto& s : tail) search.given.push_back(media::unicode_lower(s));
  fs::path root;
  try {
    root = tools::resolved_root(ctx);
    search.run(root);
  } catch (const std::exception& e) {
    return error_response(std::string("解析失败：") + e.what());
  }
  if (search.best.empty()) return error_response("未找到与省略路径匹配的文件");
  return json_response(
      {{"ok", true}, {"path", search.best}, {"absolute", (root / search.best).string()}, {"abbreviated", true}});
}

// Raw bytes for the editor's image, audio and video previews. Every answer is sandboxed, so a page
// in the workspace can never run with the service's origin.
Response raw(const Request& req) {
  std::string sid = required_query(req, "session_id");
  std::string path = required_query(req, "path");
  auto sandboxed = [](Response r) {
    r.headers.push_back({"Content-Security-Policy", "sandbox"});
    return r;
  };
  auto ctx = browser_context(sid);
  if (!ctx) return sandboxed(json_response({{"ok", false}, {"error", "会话不存在"}}, 404));
  fs::path p;
  try {
    p = tools::resolve(*ctx, path);
  } catch (const tools::PermissionError& e) {
    return sandboxed(json_response({{"ok", false}, {"error", e.what()}}, 403));
  }
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return sandboxed(json_response({{"ok", false}, {"error", "文件不存在"}}, 404));
  media::RawHeaders h = media::raw_file_headers(p.filename().string());
  Response r;
  r.content_type = h.content_type;
  r.headers.push_back({"Content-Disposition", h.disposition});
  r.file = p;
  return sandboxed(std::move(r));
}

Response write(const Request& req) {
  Json body = req.json_object();
  std::string sid = read_text(body, "session_id");
  tools::ToolContext ctx = browser_context_or_throw(sid);
  std::string path = read_text(body, "path");
  std::string content = body_content(body);
  fs::path p;
  try {
    p = tools::resolve(ctx, path);
  } catch (const tools::PermissionError& e) {
    return error_response(e.what());
  }
  std::string old_text;
  if (entry_exists(p)) {
    old_text = tools::read_text_smart(p);
    tools::backup_file(p, ctx.data_folder());
  } else if (p.has_parent_path()) {
    fs::create_directories(p.parent_path());
  }
  tools::DiffResult d = tools::unified_diff(old_text, content, path);
  tools::write_text_utf8(p, content);
  db::add_audit("file", path, "用户在文件查看器中保存（UTF-8）", "ok", sid, ctx.project_id, "user");
  return json_response(
      {{"ok", true}, {"path", path}, {"diff", d.text}, {"diff_rows", d.rows}, {"backup", true}, {"encoding", "UTF-8"}});
}

Response make_folder(const Request& req) {
  Json body = req.json_object();
  tools::ToolContext ctx = browser_context_or_throw(read_text(body, "session_id"));
  fs::create_directories(tools::resolve(ctx, read_text(body, "path")));
  return json_response({{"ok", true}});
}

Response rename(const Request& req) {
  Json body = req.json_object();
  std::string sid = read_text(body, "session_id");
  tools::ToolContext ctx = browser_context_or_throw(sid);
  fs::path src = tools::resolve_entry(ctx, read_text(body, "src"));  // a link moves as itself
  fs::path dst = tools::resolve(ctx, read_text(body, "dst"));
  if (!entry_exists(src)) return error_response("源不存在");
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  tools::move_entry(src, dst, false);  // an existing destination fails
  db::add_audit("file", src.string(), "重命名为 " + dst.string(), "ok", sid, "", "agent");
  return json_response({{"ok", true}});
}

Response remove(const Request& req) {
  Json body = req.json_object();
  std::string sid = read_text(body, "session_id");
  tools::ToolContext ctx = browser_context_or_throw(sid);
  fs::path p = tools::resolve_entry(ctx, read_text(body, "path"));  // a link is deleted as itself
  if (!entry_exists(p)) return error_response("路径不存在");
  auto same = [&](const fs::path& other) {
    return platform::resolved_within(other, p) && platform::resolved_within(p, other);
  };
  // The root as resolved, or the link the root was stored as.
  if (same(tools::resolved_root(ctx)) || same(platform::resolve_entry(ctx.root)))
    return error_response("不能删除工作区根目录");
  // A folder holding the workspace or the program's data, the home folder or the file-system root
  // is never moved away, as the delete tool refuses it too.
  if (tools::is_protected_path(ctx, p)) return error_response("拒绝删除受保护的目录：" + tools::display_path(ctx, p));
  fs::path trash = tools::move_to_trash(p, ctx.data_folder());
  db::add_audit("file", p.string(), "移入回收站 " + trash.string(), "ok", sid, "", "user");
  return json_response({{"ok", true}, {"trash", trash.string()}});
}

// Folders the bulk replace never enters, and names a candidate's path may not hold.
const std::set<std::string, std::less<>>& replace_skip() {
  static const std::set<std::string, std::less<>> names = {".git", "node_modules", ".venv", "data"};
  return names;
}

// One bulk replace: candidates arrive in the pattern's order; strict UTF-8 files holding `find` are
// hits, counted in full and listed up to REPLACE_HITS_SHOWN, and written at once when applying.
struct BulkReplace {
  const tools::ToolContext& ctx;
  fs::path root;            // resolved
  std::string root_prefix;  // root + "/"
  std::string find, replace;
  bool apply = false;
  Json hits = Json::array();
  size_t total = 0;
  std::unordered_set<std::string> seen{};  // a file reached through a link and directly counts once
  std::string buffer{};                    // the file being looked at

  // `real` is the candidate's resolved path, already known to be a regular file.
  void consider(const fs::path& real) {
    const std::string text_path = real.generic_string();
    if (text_path.compare(0, root_prefix.size(), root_prefix) != 0) return;  // outside the root
    std::string rel = text_path.substr(root_prefix.size());
    for (std::string_view rest = rel; !rest.empty();) {
      size_t slash = rest.find('/');
      if (replace_skip().count(rest.substr(0, slash))) return;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!seen.insert(text_path).second) return;
    // The buffer is reused, so a scan over many files fills no fresh memory per file.
    if (platform::read_regular_file(real, REPLACE_LIMIT_BYTES - 1, buffer) != platform::ReadOutcome::ok) return;
    std::string_view text(buffer);
    if (!contains(text, find) || !media::strict_utf8(text)) return;
    ++total;
    if (hits.size() < REPLACE_HITS_SHOWN) hits.push_back({{"path", rel}, {"count", count_of(text, find)}});
    if (apply) {
      tools::backup_file(real, ctx.data_folder());
      tools::write_text_utf8(real, replace_all(text, find, replace));
    }
  }

  // A match of the pattern, of a type not known yet.
  void consider_match(const fs::path& match) {
    if (platform::is_temp_name(match.filename().string())) return;  // a write in progress
    std::error_code ec;
    fs::file_status st = fs::symlink_status(match, ec);
    if (ec) return;
    if (fs::is_symlink(st)) return consider_link(match);
    if (fs::is_regular_file(st)) consider(platform::resolve_path(match.parent_path()) / match.filename());
  }

  void consider_link(const fs::path& link) {
    fs::path real = platform::resolve_path(link);
    std::error_code ec;
    if (fs::is_regular_file(fs::status(real, ec))) consider(real);
  }

  // The usual shape "<folders>/**/<name pattern>" without a walk of its own per segment: each folder
  // is listed once, in name order, depth first, and entry types come from the listing. Yields what
  // glob_each would, in its order.
  void walk(const fs::path& dir, const fs::path& real_dir, const std::string& name_pattern) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::vector<std::pair<std::string, size_t>> order;  // names, sorted once
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].path().filename().string(), i);
    std::sort(order.begin(), order.end());
    std::vector<std::pair<fs::path, fs::path>> subdirs;
    for (const auto& [name, index] : order) {
      const fs::directory_entry& e = entries[index];
      // The listing's own entry types: no system call unless the file system gave none.
      std::error_code e2;
      bool link = e.is_symlink(e2);
      if (!link && e.is_directory(e2)) {
        if (!replace_skip().count(name)) subdirs.emplace_back(e.path(), real_dir / name);
        continue;
      }
      if (platform::is_temp_name(name) || !glob_match_name(name_pattern, name)) continue;
      if (link) consider_link(e.path());
      else if (e.is_regular_file(e2)) consider(real_dir / name);
    }
    for (const auto& [path, real] : subdirs) walk(path, real, name_pattern);
  }
};

// The literal folders and the name pattern of "<literal>/.../**/<name>", or nothing for any other
// shape (which goes through glob_each).
std::optional<std::pair<std::vector<std::string>, std::string>> usual_shape(const std::string& pattern) {
  if (pattern.empty() || pattern.front() == '/') return std::nullopt;
  std::vector<std::string> segs;
  for (auto& seg : split(pattern, '/'))
    if (!seg.empty() && seg != ".") segs.push_back(seg);
  if (segs.size() < 2 || segs[segs.size() - 2] != "**" || segs.back() == "**") return std::nullopt;
  for (size_t i = 0; i + 2 < segs.size(); ++i)
    if (segs[i] == ".." || segs[i] == "**" || segs[i].find_first_of("*?[") != std::string::npos) return std::nullopt;
  std::string name = segs.back();
  segs.resize(segs.size() - 2);
  return std::make_pair(segs, name);
}

// Bulk replace in two steps: a dry run lists the hits, `apply` writes them. Only strict UTF-8 files
// below the root (links followed) count; each is written back with its own line ends, and files of
// 2,000,000 bytes or more are passed over.
Response batch_replace(const Request& req) {
  Json body = req.json_object();
  std::string sid = read_text(body, "session_id");
  tools::ToolContext ctx = browser_context_or_throw(sid);
  std::string find = read_text(body, "find");
  if (find.empty()) return error_response("查找内容为空");
  std::string pattern = read_text(body, "glob");
  if (pattern.empty()) pattern = "**/*";
  fs::path root = tools::resolved_root(ctx);
  BulkReplace run{ctx,
                  root,
                  root.generic_string() == "/" ? "/" : root.generic_string() + "/",
                  find,
                  read_text(body, "replace"),
                  truthy(body.value("apply", Json(false)))};

  if (auto shape = usual_shape(pattern)) {
    fs::path start = root;
    bool pruned = false;
    for (const auto& seg : shape->first) {
      pruned = pruned || replace_skip().count(seg) > 0;
      start /= seg;
    }
    std::error_code ec;
    if (!pruned && fs::is_directory(start, ec)) run.walk(start, platform::resolve_path(start), shape->second);
  } else {
    GlobOptions opts;
    opts.prune_dir = [](const std::string& name) { return replace_skip().count(name) > 0; };
    glob_each(
        root, pattern,
        [&](const fs::path& match) {
          run.consider_match(match);
          return true;
        },
        opts);
  }

  if (!run.apply) return json_response({{"ok", true}, {"dry_run", true}, {"hits", run.hits}, {"total", run.total}});
  db::add_audit("file", pattern,
                "批量替换 " + run.find + " → " + run.replace + "，" + std::to_string(run.total) + " 个文件", "ok", sid,
                "", "user");
  return json_response({{"ok", true}, {"applied", run.total}, {"hits", run.hits}});
}

Response diff(const Request& req) {
  Json body = req.json_object();
  tools::ToolContext ctx = browser_context_or_throw(read_text(body, "session_id"));
  std::string path = read_text(body, "path");
  fs::path p = tools::resolve(ctx, path);
  std::string content = body_content(body);
  std::string old_text;
  if (entry_exists(p)) {
    auto bytes = read_bytes(p);
    if (!bytes) throw std::runtime_error("cannot read " + p.string());
    old_text = media::universal_newlines(utf8_repair(*bytes));
  }
  tools::DiffResult d = tools::unified_diff(old_text, content, path);
  return json_response({{"ok", true}, {"diff", d.text}, {"rows", d.rows}});
}

// The terminal box: run_command as a direct tool run through the gate; output arrives as events.
Response terminal(const Request& req) {
  Json body = req.json_object();
  std::string run_id = read_text(body, "run_id");
  if (!media::valid_tool_run_id(run_id)) run_id.clear();
  Json timeout = body.value("timeout", Json(120));
  if (timeout.is_null()) timeout = 120;
  Json started = run_tool_async(read_text(body, "session_id"), "run_command",
                                {{"command", read_text(body, "command")}, {"timeout", timeout}}, run_id);
  return json_response({{"ok", true}, {"run_id", started["run_id"]}});
}

Field q(const char* name, bool required = false, const char* type = "string") { return Field{name, type, required}; }

}  // namespace

RouteTable routes_files() {
  return {
      {"POST",
       "/api/system/read_file",
       read_picked,
       "Read a file picked in a native dialog as text or image",
       {},
       {q("path", true)}},
      {"POST",
       "/api/system/save_file",
       save_picked,
       "Write text to a file picked in a native save dialog",
       {},
       {q("path", true), q("content", true)}},
      {"GET",
       "/api/files/tree",
       tree,
       "List the workspace as a tree",
       {q("session_id", true), q("path"), q("depth", false, "integer")}},
      {"GET",
       "/api/files/read",
       read,
       "Read a workspace file for the editor",
       {q("session_id", true), q("path", true)}},
      {"GET",
       "/api/files/resolve",
       resolve_abbreviated,
       "Find the workspace file an abbreviated path means",
       {q("session_id", true), q("path", true)}},
      {"GET",
       "/api/files/raw",
       raw,
       "A workspace file's bytes for media previews",
       {q("session_id", true), q("path", true)}},
      {"POST",
       "/api/files/write",
       write,
       "Save a workspace file (backed up first)",
       {},
       {q("session_id", true), q("path", true), q("content", true)}},
      {"POST",
       "/api/files/mkdir",
       make_folder,
       "Create a workspace folder with its parents",
       {},
       {q("session_id", true), q("path", true)}},
      {"POST",
       "/api/files/rename",
       rename,
       "Rename or move a workspace entry",
       {},
       {q("session_id", true), q("src", true), q("dst", true)}},
      {"POST",
       "/api/files/delete",
       remove,
       "Move a workspace entry to the trash",
       {},
       {q("session_id", true), q("path", true)}},
      {"POST",
       "/api/files/batch_replace",
       batch_replace,
       "Replace text across workspace files (dry run or apply)",
       {},
       {q("session_id", true), q("find", true), q("replace"), q("glob"), q("apply", false, "boolean")}},
      {"POST",
       "/api/diff",
       diff,
       "Preview the diff of a workspace file against new content",
       {},
       {q("session_id", true), q("path", true), q("content", true)}},
      {"POST",
       "/api/terminal",
       terminal,
       "Run a command in the workspace as a direct tool run",
       {},
       {q("session_id", true), q("command", true), q("timeout", false, "integer"), q("run_id")}},
  };
}

}  // namespace nimbra::server
