// The eight file tools: list, read, write, patch, create folder, delete (to trash), move, bulk replace.
#include "tools/files.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/diff.h"
#include "common/glob.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace nimbra::tools {

namespace {

// Carries out the file work that a tool call asks for inside the workspace. Each changing tool
// resolves its path arguments, rejects what cannot work, describes the change, asks the gate, and
// touches the disk after a yes. Refusals and foreseeable misuse come back as failed result
// records, while file-system errors are left to throw. Old content is copied to the backups folder
// before a text rewrite, and a deletion is a move to the trash. Nothing is kept between calls.
constexpr uintmax_t READ_LIMIT_BYTES = 3000000;
// Exclusive, unlike the read limit: a file of exactly 2,000,000 bytes is passed over by
// batch_replace, while read_file still accepts one of exactly 3,000,000.
constexpr uintmax_t REPLACE_LIMIT_BYTES = 2000000;
constexpr size_t REPLACE_MAX_FILES = 300;
constexpr size_t LIST_MAX_ENTRIES = 600;
constexpr size_t LIST_MAX_LINES = 200;
constexpr size_t LIST_PER_FOLDER = 100;

// Display path against an already resolved root (saves resolving the root per entry in walks).
std::string display_under(const fs::path& root, const fs::path& p) {
  // A path outside the root is shown in full, since a relative form would be a chain of ".."
  // segments.
  if (!platform::resolved_within(root, p)) return p.string();
  std::string s = p.lexically_relative(root).generic_string();
  if (s.empty() || s == ".") return ".";
  if (ends_with(s, "/")) s.pop_back();
  return s;
}

bool exists_here(const fs::path& p) { return platform::entry_present(p, false); }

// An error counts as size 0, so a file that vanishes during a walk does not end the whole listing.
uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A file link whose target lies outside the root, which walks pass over unless outside paths are
// allowed.
bool outside_link(const ToolContext& ctx, const fs::path& root, const fs::path& p) {
  if (ctx.allow_outside) return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so ordinary files leave here without the cost of
  // resolving their path.
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return false;
  return !platform::resolved_within(root, platform::resolve_path(p));
}

// Pads by characters, not bytes, and never cuts: "1234" at width 10 gets six spaces, while a
// longer number pushes its line out of the column.
std::string right_align(const std::string& s, size_t width) {
  size_t n = utf8_length(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

Json entry_record(const std::string& name, bool dir, const std::string& path, uintmax_t size) {
  return Json{{"name", name}, {"type", dir ? "dir" : "file"}, {"path", path}, {"size", size}};
}

// Folders list_files neither lists nor enters.
bool unlisted_dir(std::string_view name) {
  // The last two tests match prefixes, so any folder whose name merely begins that way is hidden
  // as well.
  return is_skip_dir(name) || starts_with(name, ".nimbra") || starts_with(name, ".ostrel");
}

// Entries of a list_files walk below `start`, each folder's subfolders (first 100) then its files
// (first 100), in name order, until more than LIST_MAX_ENTRIES are collected.
Json list_entries(const ToolContext& ctx, const fs::path& root, const fs::path& start, long long depth) {
  Json entries = Json::array();
  auto by_name = [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; };
  std::vector<const WalkEntry*> files;
  walk_tree(
      start,
      [&](WalkFolder& folder) {
        // Subfolders are entered in name order, so they are sorted whole (unless none is entered).
        if (static_cast<long long>(folder.depth) >= depth) folder.dirs.clear();
        std::sort(folder.dirs.begin(), folder.dirs.end(), by_name);
        // The cap limits what is listed, not what is entered: folder.dirs stays whole, so the
        // contents of later subfolders can still appear.
        for (size_t i = 0; i < folder.dirs.size() && i < LIST_PER_FOLDER; ++i)
          entries.push_back(entry_record(folder.dirs[i].name, true, display_under(root, folder.dirs[i].path), 0));
        // Files are sorted by reference: a large folder would otherwise move every entry, its path
        // included, many times over, for the first hundred only.
        files.clear();
        // The pointers refer into folder.files, which must not change until the loop below is
        // done; the vector is emptied for each folder.
        for (const auto& f : folder.files) files.push_back(&f);
        std::sort(files.begin(), files.end(), [](const WalkEntry* a, const WalkEntry* b) { return a->name < b->name; });
        size_t taken = 0;
        for (const WalkEntry* f : files) {
          if (taken >= LIST_PER_FOLDER) break;
          // A skipped link does not use up one of the hundred places.
          if (outside_link(ctx, root, f->path)) continue;
          entries.push_back(entry_record(f->name, false, display_under(root, f->path), size_or_zero(f->path)));
          ++taken;
        }
        // Checked after a whole folder, which adds at most 200 entries, so the result can reach
        // 800. The surplus over 600 is what tells list_files that something was cut.
        return entries.size() <= LIST_MAX_ENTRIES;
      },
      unlisted_dir);
  return entries;
}

}  // namespace

// ---- list_files ----

Json list_files(ToolContext& ctx, const Json& args) {
  std::string arg = arg_text(args, "path", ".");
  fs::path target = resolve(ctx, arg);
  fs::path root = resolved_root(ctx);
  if (!exists_here(target)) return tool_err("路径不存在：" + arg);
  std::error_code ec;
  if (!fs::is_directory(target, ec)) {
    Json entry = entry_record(target.filename().string(), false, display_under(root, target), size_or_zero(target));
    return tool_ok(arg + " 是文件", Json{{"entries", Json::array({entry})}});
  }
  // Capped at 4 but not from below: with zero or a negative depth the walk drops all subfolders at
  // once, leaving just the files of the target folder.
  long long depth = std::min<long long>(arg_int(args, "depth", 2), 4);
  Json all = list_entries(ctx, root, target, depth);
  // Reports the 600-entry cap alone; cuts at a hundred per folder or at 200 text lines do not set
  // it.
  bool truncated = all.size() > LIST_MAX_ENTRIES;
  std::vector<std::string> lines;
  for (size_t i = 0; i < all.size() && i < LIST_MAX_LINES; ++i) {
    const Json& e = all[i];
    bool dir = e["type"] == "dir";
    std::string size = dir ? "-" : std::to_string(e["size"].get<uintmax_t>());
    lines.push_back(std::string(dir ? "D" : "F") + "  " + right_align(size, 10) + "  " + e["path"].get<std::string>());
  }
  // The data record carries up to 600 entries, three times what the text output shows.
  Json entries = Json::array();
  for (size_t i = 0; i < all.size() && i < LIST_MAX_ENTRIES; ++i) entries.push_back(all[i]);
  std::string output = lines.empty() ? "（空目录）" : join(lines, "\n");
  return tool_ok(
      output, Json{{"entries", std::move(entries)}, {"root", display_under(root, target)}, {"truncated", truncated}});
}

// ---- read_file ----

Json read_file(ToolContext& ctx, const Json& args) {
  fs::path p = resolve(ctx, arg_text(args, "path", ""));
  std::error_code ec;
  if (fs::is_directory(p, ec)) return tool_err("目标是目录，无法读取");
  if (!platform::entry_present(p, true)) return tool_err("文件不存在：" + display_path(ctx, p));
  uintmax_t size = fs::file_size(p);
  if (size > READ_LIMIT_BYTES) return tool_err("文件超过 3MB，请使用文件浏览器分段查看");
  std::vector<std::string> lines = split_lines(read_text_smart(p));
  long long start = std::max<long long>(1, arg_int(args, "start_line", 1));
  std::vector<std::string> part;
  for (size_t i = static_cast<size_t>(start - 1); i < lines.size() && part.size() < 400; ++i) part.push_back(lines[i]);
  std::string text = utf8_head(join(part, "\n"), MAX_READ);
  // "lines" is the count for the whole file, not the part returned, so a caller can tell whether
  // to ask for more.
  return tool_ok(text, Json{{"path", display_path(ctx, p)}, {"lines", lines.size()}, {"start", start}, {"size", size}});
}

// ---- write_file ----

Json write_file(ToolContext& ctx, const Json& args) {
  fs::path p = resolve(ctx, arg_text(args, "path", ""));
  std::string content = arg_text(args, "content", "");
  std::string shown = display_path(ctx, p);
  // Taken once before the gate, because the diff, the approval text and the recorded action must
  // all describe the same case.
  bool existed = exists_here(p);
  std::string old_text = existed ? read_text_smart(p) : "";
  DiffResult d = unified_diff(old_text, content, shown);
  std::string count = std::to_string(utf8_length(content));
  Decision ok = gate(ctx, "write", "写入文件 " + shown,
                     "将写入 " + count + " 字符" + (existed ? "（覆盖已有文件）" : "（新建文件）"),
                     Json{{"diff", d.text}, {"diff_rows", d.rows}, {"path", shown}}, false, {p});
  if (!ok.allowed) return tool_err(refusal("写入被拒绝：", ok));
  // Looked up again because the gate may have waited for the user: a file that appeared meanwhile
  // is backed up too, and one that vanished causes no error.
  if (exists_here(p)) backup_file(p, ctx.data_folder());
  // Done after approval, so a refused write leaves no empty folders behind.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  write_text_utf8(p, content);
  note_artifact(ctx, p, existed ? "modified" : "created");
  return tool_ok("已写入 " + shown + "（" + count + " 字符）",
                 Json{{"path", shown}, {"diff", d.text}, {"diff_rows", d.rows}});
}

// ---- apply_patch ----

Json apply_patch(ToolContext& ctx, const Json& args) {
  fs::path p = resolve(ctx, arg_text(args, "path", ""));
  std::string shown = display_path(ctx, p);
  if (!exists_here(p)) return tool_err("文件不存在：" + shown);
  std::string old_text = read_text_smart(p);
  std::string find = arg_text(args, "find", "");
  std::string replace = arg_text(args, "replace", "");
  if (find.empty()) return tool_err("find 不能为空");
  // Finds the first occurrence only, and later ones stay: with find "a=1" and replace "a=2",
  // "a=1;a=1" becomes "a=2;a=1".
  size_t at = old_text.find(find);
  if (at == std::string::npos) return tool_err("未找到要替换的文本（未做任何修改）");
  std::string new_text = old_text.substr(0, at) + replace + old_text.substr(at + find.size());
  DiffResult d = unified_diff(old_text, new_text, shown);
  Decision ok = gate(ctx, "write", "修改文件 " + shown, "精确文本替换",
                     Json{{"diff", d.text}, {"diff_rows", d.rows}, {"path", shown}}, false, {p});
  if (!ok.allowed) return tool_err(refusal("修改被拒绝：", ok));
  backup_file(p, ctx.data_folder());
  // Writes the text computed before the gate, which is exactly what the diff showed. The file ends
  // up as UTF-8 whatever encoding it was read from.
  write_text_utf8(p, new_text);
  note_artifact(ctx, p, "modified");
  return tool_ok("已修改 " + shown, Json{{"path", shown}, {"diff", d.text}, {"diff_rows", d.rows}});
}

// ---- create_dir ----

Json create_dir(ToolContext& ctx, const Json& args) {
  fs::path p = resolve(ctx, arg_text(args, "path", ""));
  std::string shown = display_path(ctx, p);
  Decision ok = gate(ctx, "write", "创建目录 " + shown, "目录创建", Json{{"path", shown}}, false, {p});
  if (!ok.allowed) return tool_err(refusal("创建被拒绝：", ok));
  // Creates missing parents as well, and an existing folder is no error.
  fs::create_directories(p);
  return tool_ok("已创建目录 " + shown);
}

// ---- delete_path ----

// A link is deleted or moved as itself: its own location is resolved and confined, never its target.
Json delete_path(ToolContext& ctx, const Json& args) {
  fs::path p = resolve_entry(ctx, arg_text(args, "path", ""));
  if (!exists_here(p)) return tool_err("路径不存在");
  // Two paths are the same when each lies within the other.
  auto same = [&](const fs::path& other) {
    return platform::resolved_within(other, p) && platform::resolved_within(p, other);
  };
  // The root as resolved, or the link the root was stored as.
  if (same(resolved_root(ctx)) || same(platform::resolve_entry(ctx.root))) return tool_err("拒绝删除工作区根目录");
  std::string shown = display_path(ctx, p);
  // Tested before the gate, so no permission level or approval can override it.
  if (is_protected_path(ctx, p)) return tool_err("拒绝删除受保护的目录：" + shown);
  Decision ok =
      gate(ctx, "delete", "删除 " + shown, "文件将移入应用回收站（可恢复）", Json{{"path", shown}}, false, {p});
  if (!ok.allowed) return tool_err(refusal("删除被拒绝：", ok));
  fs::path item = move_to_trash(p, ctx.data_folder());
  return tool_ok("已移入回收站：" + item.string());
}

// ---- move_path ----

Json move_path(ToolContext& ctx, const Json& args) {
  // The source is resolved as an entry, so a link moves as itself; the destination goes through
  // the ordinary resolve.
  fs::path src = resolve_entry(ctx, arg_text(args, "src", ""));
  fs::path dst = resolve(ctx, arg_text(args, "dst", ""));
  if (!exists_here(src)) return tool_err("源路径不存在");
  std::string src_shown = display_path(ctx, src), dst_shown = display_path(ctx, dst);
  if (is_protected_path(ctx, src)) return tool_err("拒绝移动受保护的目录：" + src_shown);
  // Both ends are passed, so at the "trusted" level a move with either end outside the workspace
  // still asks.
  Decision ok = gate(ctx, "write", "移动 " + src_shown + " → " + dst_shown, "文件移动", Json(), false, {src, dst});
  if (!ok.allowed) return tool_err(refusal("移动被拒绝：", ok));
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  std::error_code ec;
  fs::path target = dst;
  bool replace = true;
  // An existing folder as destination means "move into it": "a.txt" to "docs" becomes
  // "docs/a.txt", and there nothing may be overwritten. Otherwise dst is the final name, and a
  // file already there may be replaced.
  if (fs::is_directory(dst, ec)) {
    target = dst / src.filename();
    if (exists_here(target)) throw std::runtime_error("Destination path '" + target.string() + "' already exists");
    replace = false;
  }
  // Moving "a" to "a/b" would put a folder inside itself. The source is tested without following
  // links, so a link to a folder is exempt, and the target is resolved so that a detour through a
  // link is noticed.
  if (fs::is_directory(fs::symlink_status(src, ec)) && platform::resolved_within(src, platform::resolve_path(target)))
    throw std::runtime_error("Cannot move a directory '" + src.string() + "' into itself '" + target.string() + "'");
  move_entry(src, target, replace);
  return tool_ok("已移动到 " + dst_shown);
}

// ---- batch_replace ----

Json batch_replace(ToolContext& ctx, const Json& args) {
  std::string pattern = arg_text(args, "glob", "");
  if (pattern.empty()) pattern = "**/*";
  std::string find = arg_text(args, "find", "");
  std::string replace = arg_text(args, "replace", "");
  if (find.empty()) return tool_err("find 不能为空");
  fs::path root = resolved_root(ctx);

  std::vector<fs::path> candidates;
  std::set<std::string> seen;  // a file reached through a link and directly counts once
  GlobOptions opts;
  opts.ignore_case = platform::NAMES_IGNORE_CASE;
  opts.prune_dir = [](const std::string& name) { return is_skip_dir(name); };
  // The callback returns true to go on, also for a file it passes over, and false to end the
  // search once 300 candidates are held.
  glob_each(
      ctx.root, pattern,
      [&](const fs::path& match) {
        std::error_code ec;
        if (platform::is_temp_name(match.filename().string()) || !fs::is_regular_file(match, ec)) return true;
        fs::path real = platform::resolve_path(match);
        // Applies even when the context allows outside paths: a bulk change stays within the root.
        if (!platform::resolved_within(root, real)) return true;
        // Pruning sees only the names on the way to the match, so a link could still lead into a
        // skipped folder; the real path is therefore checked segment by segment.
        for (const auto& seg : real.lexically_relative(root))
          if (is_skip_dir(seg.string())) return true;
        uintmax_t size = fs::file_size(real, ec);
        if (ec || size >= REPLACE_LIMIT_BYTES) return true;
        if (!seen.insert(real.string()).second) return true;
        candidates.push_back(real);
        return candidates.size() < REPLACE_MAX_FILES;
      },
      opts);

  struct Hit {
    fs::path path;
    std::string shown;
  };
  std::vector<Hit> hits;
  Json diffs = Json::array();
  for (const auto& p : candidates) {
    std::string raw;
    try {
      raw = platform::read_file(p);
    } catch (const std::exception&) {
      continue;
    }
    // Binary files (holding NUL bytes) are never rewritten as text.
    if (raw.find('\0') != std::string::npos) continue;
    std::string text = decode_text_smart(raw);
    if (text.find(find) == std::string::npos) continue;
    size_t count = 0;
    // Counts without overlap, as "aa" occurs twice in "aaaa". The step is never zero because an
    // empty find was refused above.
    for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + find.size())) ++count;
    std::string shown = display_under(root, p);
    DiffResult d = unified_diff(text, replace_all(text, find, replace), shown);
    diffs.push_back(Json{{"path", shown}, {"diff", d.text}, {"diff_rows", d.rows}, {"count", count}});
    hits.push_back({p, shown});
  }

  std::vector<fs::path> touched;
  for (const auto& h : hits) touched.push_back(h.path);
  std::string detail = "将在 " + std::to_string(hits.size()) + " 个文件中把「" + find + "」替换为「" + replace + "」";
  // One decision covers all files; every path is handed over, so a single one outside the
  // workspace would be enough to ask.
  Decision ok = gate(ctx, "write", "批量替换", detail, Json{{"diffs", diffs}}, false, touched);
  if (!ok.allowed) return tool_err(refusal("批量替换被拒绝：", ok));

  Json files = Json::array();
  for (const auto& h : hits) {
    backup_file(h.path, ctx.data_folder());
    // Read afresh instead of reusing the preview, so edits made while the gate waited are kept and
    // replaced in as well.
    std::string text = read_text_smart(h.path);
    write_text_utf8(h.path, replace_all(text, find, replace));
    note_artifact(ctx, h.path, "modified");
    files.push_back(h.shown);
  }
  return tool_ok("已在 " + std::to_string(hits.size()) + " 个文件中完成替换",
                 Json{{"files", std::move(files)}, {"diffs", std::move(diffs)}});
}

}  // namespace nimbra::tools
