#pragma once
// File helpers with the program's safety rules: whole-file writes through a temporary file in the
// same folder and a rename, private modes for what the program keeps, containment checks on
// resolved paths. Any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::platform {

namespace fs = std::filesystem;

// Reads a whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const fs::path& path);

// Writes `content` to a temporary file beside `path`, flushes it and renames it into place, so a
// crash never leaves half a file. `mode` applies on POSIX to a file that did not exist; an existing
// file keeps its mode. Throws std::runtime_error on failure (the temporary file is removed).
void write_file_atomic(const fs::path& path, std::string_view content, int mode = 0644);

// Creates the folder and its missing parents; folders created here get `mode` on POSIX.
void create_directories_mode(const fs::path& path, int mode = 0700);

// Absolute, lexically normal form with every symbolic link of the existing part followed.
fs::path resolve_path(const fs::path& path);

// True when `path` equals `root` or lies below it, compared segment by segment after both are
// resolved (symbolic links followed).
bool path_within(const fs::path& root, const fs::path& path);

// The same comparison on paths already resolved.
bool resolved_within(const fs::path& root, const fs::path& path);

}  // namespace nimbra::platform
