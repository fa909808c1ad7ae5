#pragma once
// File helpers with the program's safety rules: whole-file writes through a temporary file in the
// same folder and a rename, private modes for what the program keeps, containment checks on
// resolved paths. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

namespace fs = std::filesystem;

// A path holding a NUL character names no file: the system would see only the part before it.
// Every helper here refuses one with std::invalid_argument (check_path) instead of acting on a
// shorter path.
bool has_nul(std::string_view text);
void check_path(const fs::path& path);

// Reads a whole file as bytes. Throws std::filesystem_error ("cannot open", "cannot read"; a folder
// reads as EISDIR) with the system's error code.
std::string read_file(const fs::path& path);

// Writes `content` to a temporary file beside `path` (named by temp_path_for), flushes it and
// renames it into place, so a crash never leaves half a file. `mode` applies on POSIX to a file that
// did not exist; an existing file keeps its mode. Throws std::system_error on failure ("cannot write
// <path>", "cannot replace <path>", with the system's error code); the temporary file is removed.
void write_file_atomic(const fs::path& path, std::string_view content, int mode = 0644);

// Several whole-file writes flushed as one batch: every file goes to its temporary file, then the data
// of all of them is flushed to the disk, then each is renamed into place in the order given, so after
// a crash every target holds either its old or its complete new content. With `sync` false nothing
// is flushed (for copies that are made again when found wrong). `mode` as for write_file_atomic.
// Throws std::system_error as write_file_atomic does; temporary files are removed.
struct FileWrite {
  fs::path path;
  std::string_view content;
};
void write_files_atomic(const std::vector<FileWrite>& files, int mode = 0644, bool sync = true);

// The temporary file an atomic write of `target` goes through: ".<name>.nimbra-tmp-<12 hex digits>"
// in the same folder. Hidden, and recognisable by is_temp_name, so that a file left behind by a
// write that was killed is passed over by every walk of a folder.
fs::path temp_path_for(const fs::path& target);

// True when a file name (one segment) has the form temp_path_for gives.
bool is_temp_name(std::string_view name);

// Creates the folder and its missing parents; folders created here get `mode` on POSIX. Throws
// std::system_error ("cannot create folder <path>").
void create_directories_mode(const fs::path& path, int mode = 0700);

// Gives an existing entry `mode` (POSIX permission bits; where the system has none, nothing happens).
// Throws std::filesystem_error.
void set_mode(const fs::path& path, int mode);

// Creates an empty file with `mode` unless something is at the path already; true when this call
// created it. Throws std::filesystem_error ("cannot create") for any other failure.
bool create_file(const fs::path& path, int mode = 0600);

// Whether something is at the path (a link itself counts unless `follow`). Missing entries give
// false; other failures (denied access) throw std::filesystem_error ("cannot stat").
bool entry_present(const fs::path& path, bool follow);

// Size and modification time (nanoseconds since the epoch) of what the path names, links followed;
// nothing when it cannot be read.
struct FileStamp {
  uintmax_t size = 0;
  int64_t mtime_ns = 0;
};
std::optional<FileStamp> file_stamp(const fs::path& path);

// Copies one regular file to `dst`, keeping its mode and its access and modification times; an
// existing `dst` is replaced only with `replace` (else the error is EEXIST). Throws
// std::filesystem_error ("cannot open", "cannot stat", "cannot create", "cannot read", "cannot write").
void copy_file_keep_times(const fs::path& src, const fs::path& dst, bool replace);

// Gives `dst` the access and modification times of `src` (for copied folders); failures are ignored.
void copy_times(const fs::path& src, const fs::path& dst);

// Renames an entry. Without `replace` an existing `dst` is never replaced (EEXIST); across volumes
// the error is EXDEV. Throws std::filesystem_error ("cannot move", naming `src`).
void rename_entry(const fs::path& src, const fs::path& dst, bool replace);

// Absolute, lexically normal form with every symbolic link of the existing part followed (on Windows
// junctions too, and the existing part in the case the disk has it).
fs::path resolve_path(const fs::path& path);

// The path of the entry itself rather than of what it points to: its folder resolved as above,
// joined with its own last name, so a symbolic link names the link. Trailing separators are
// ignored; a path ending in "." or ".." is resolved whole. For deleting or moving an entry.
fs::path resolve_entry(const fs::path& path);

// True when `path` equals `root` or lies below it, compared segment by segment after both are
// resolved (symbolic links followed), with same_name.
bool path_within(const fs::path& root, const fs::path& path);

// The same comparison on paths already resolved.
bool resolved_within(const fs::path& root, const fs::path& path);

// Whether two segments of a path name the same entry as the file system compares names: exactly on
// POSIX, without regard to case on Windows (where "/" and "\\" are the same separator).
bool same_name(const fs::path& a, const fs::path& b);

}  // namespace nimbra::platform
