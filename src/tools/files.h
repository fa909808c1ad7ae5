#pragma once
// File tools and the text functions they share with the file browser routes: smart decoding,
// UTF-8 writing, unified diffs with display rows, backups and the program's trash.
// Tools run on the caller's thread; the functions here lock nothing. A path holding a NUL is refused
// with std::invalid_argument before anything is touched.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "tools/context.h"

namespace nimbra::tools {

// ---- Text functions ----

// Decodes file bytes by the first rule that fits: UTF-8 mark → UTF-8 (bad bytes → U+FFFD); UTF-16
// mark → UTF-16 in that byte order; strict UTF-8; strict GB18030; strict Big5; strict Shift_JIS;
// else UTF-8 with U+FFFD. Never fails.
std::string decode_text_smart(std::string_view bytes);

// Reads the whole file and decodes it as above. Throws std::filesystem::filesystem_error when the
// file cannot be read.
std::string read_text_smart(const fs::path& path);

// Writes text as UTF-8 without a byte order mark or newline translation, through a temporary file
// in the same folder renamed into place. Throws on failure (filesystem_error for denied access).
void write_text_utf8(const fs::path& path, std::string_view text);

struct DiffResult {
  std::string text;  // unified diff, lines joined with "\n", first MAX_OUTPUT characters
  Json rows;         // [{type, text, old, new}], at most 4000; no rows for the two file headers
};

// Unified diff of two texts with three context lines under "a/" + name and "b/" + name.
DiffResult unified_diff(std::string_view old_text, std::string_view new_text, std::string_view name);

// Display rows of unified-diff lines (after the two file headers).
Json diff_rows(const std::vector<std::string>& body_lines);

// Copies the file (keeping its timestamps) to <data>/backups/<stamp>/<name>; a name already taken in
// that slot gets "-2", "-3", ... before its suffix. Returns the copy's full path.
std::string backup_file(const fs::path& path, const fs::path& data_dir);
std::string backup_file(const fs::path& path);  // the program's data folder

// Moves a file or folder whole to <data>/trash/<stamp>-<name> (the same suffixing on collision).
// Returns the trash item's full path.
fs::path move_to_trash(const fs::path& path, const fs::path& data_dir);

// Moves src to dst as a rename, or by copying (timestamps kept) and removing across volumes.
// `replace` allows an existing file at dst to be replaced.
void move_entry(const fs::path& src, const fs::path& dst, bool replace);

// True when a resolved path may not be deleted or moved away: the workspace root or a folder above
// it, the data folder or a folder above it, the home folder or the file-system root.
bool is_protected_path(const ToolContext& ctx, const fs::path& resolved);

// Records a file written by a tool, under its display path.
void note_artifact(ToolContext& ctx, const fs::path& path, const std::string& action);

// ---- Tools: (context, arguments) → tool result record ----

Json list_files(ToolContext& ctx, const Json& args);
Json read_file(ToolContext& ctx, const Json& args);
Json write_file(ToolContext& ctx, const Json& args);
Json apply_patch(ToolContext& ctx, const Json& args);
Json create_dir(ToolContext& ctx, const Json& args);
Json delete_path(ToolContext& ctx, const Json& args);
Json move_path(ToolContext& ctx, const Json& args);
Json batch_replace(ToolContext& ctx, const Json& args);

}  // namespace nimbra::tools
