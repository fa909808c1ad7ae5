#pragma once
// Lab folders: one scratch folder per conversation below the data folder's "lab" folder (served as
// /lab-files/), seeded with two example files when it is made, and the editor's file operations,
// every path confined to the conversation's folder after links are followed. Any thread; nothing is
// locked, so the last of two writes wins.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace nimbra::lab {

namespace fs = std::filesystem;

// Raised when a lab path leaves the conversation's lab folder (or names the folder where that is not
// allowed). Empty names raise std::invalid_argument.
class LabPermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest file the editor opens (bytes).
inline constexpr uintmax_t LAB_READ_LIMIT = 2000000;
// Entries list_files returns at most.
inline constexpr size_t LAB_LIST_LIMIT = 300;

// The only suffixes the file list shows (lower-cased).
bool is_text_suffix(std::string_view suffix);

// "python", "javascript", "powershell" or "" by the file's lower-cased suffix.
std::string lang_for_path(const fs::path& path);

// The data folder's "lab" folder (not created here).
fs::path lab_root();

// The conversation id with everything but ASCII letters, digits, "_" and "-" removed, cut to 48
// characters; "default" when nothing is left.
std::string session_slug(const std::string& session_id);

// The conversation's lab folder, absolute; made on first use and then seeded with main.py and
// index.html. A folder that already exists is never seeded again.
fs::path lab_dir(const std::string& session_id);

// A path relative to the lab folder (backslashes as "/", blanks and leading slashes removed) → the
// absolute path inside it, links followed. Throws std::invalid_argument "文件名为空" and
// LabPermissionError "文件必须位于代码实验室目录内".
fs::path resolve_file(const std::string& session_id, const std::string& rel);

// {ok, root, files: [{path, name, dir[, size, language, mtime]}]}: folders first, then by path
// ignoring case; hidden entries left out, files only with a text suffix, at most 300 entries.
Json list_files(const std::string& session_id);

// {ok, path, content} (UTF-8, bad bytes as U+FFFD, line ends as "\n") or {ok: false, error}.
Json read_file(const std::string& session_id, const std::string& path);

// Writes the text (parents made) and answers {ok, path, size}. File-system failures throw.
Json write_file(const std::string& session_id, const std::string& path, const std::string& content);

// Removes a file, or a folder with everything in it, for good: {ok} or {ok: false, error}. The lab
// folder itself is refused with LabPermissionError "不能删除实验室根目录". A link is removed itself.
Json delete_file(const std::string& session_id, const std::string& path);

// Moves an entry to a new path (parents made): {ok, path: new_path} or {ok: false, "源文件不存在"}. An
// existing destination throws (nothing is overwritten).
Json rename_file(const std::string& session_id, const std::string& path, const std::string& new_path);

// The file a preview opens: the path ("index.html" when empty), a folder meaning its index.html.
// Throws std::invalid_argument "预览文件不存在：<path>" when that is not a file.
fs::path preview_target(const std::string& session_id, const std::string& path);

// The preview file's path below /lab-files/: the slug, "/", the path inside the lab folder.
std::string web_rel(const std::string& session_id, const std::string& path);

}  // namespace nimbra::lab
