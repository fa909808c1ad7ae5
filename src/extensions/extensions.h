#pragma once
// Extensions: folders inside the data folder's `extensions` folder, each described by a manifest.json
// and registered in the store. Skills add instructions to the agent's prompt, tools add shell command
// templates the model may call (the agent and the tool layer read them from the registered records).
// This unit seeds the built-ins, registers folders copied in by hand, and installs extensions from a
// zip archive or a folder.
//
// Threads: any thread. Two installs of the same name at once are not serialised; the later one wins.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "db/connection.h"

namespace nimbra::extensions {

namespace fs = std::filesystem;

// A failure whose message is shown to the user as it is.
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Archives are refused beyond these sizes: members, and bytes once unpacked.
inline constexpr size_t ARCHIVE_MAX_MEMBERS = 10000;
inline constexpr uint64_t ARCHIVE_MAX_BYTES = 200ull * 1024 * 1024;
// Characters an installed extension's name keeps at most.
inline constexpr size_t NAME_LIMIT = 60;

// One built-in extension: its manifest and the files written beside manifest.json.
struct Builtin {
  std::string name;
  Json manifest;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, UTF-8 text
};

// The three built-ins, in seeding order: project-brief, system-info, release-notes.
const std::vector<Builtin>& BUILTINS();

// The command of the built-in system-information tool on this platform.
std::string system_info_command();

// The data folder's `extensions` folder.
fs::path extensions_dir();

// Writes every built-in whose folder is missing (an existing folder is left as it is) and registers,
// enabled, every built-in whose name is not registered; commits on `conn`, which stays open.
void seed_builtins(db::Connection& conn, const fs::path& folder = extensions_dir());

// Registers the folders of `folder` (walked in case-insensitive name order) that hold a readable
// manifest and whose folder name and extension name are both unregistered; the names registered.
std::vector<std::string> discover(const fs::path& folder = extensions_dir());

// The name an installed extension gets: every character outside A-Z a-z 0-9 _ . - becomes "-", cut
// to NAME_LIMIT characters; "" when that is empty or only dots.
std::string sanitize_name(std::string_view raw);

// Installs from a folder or a .zip archive (a leading "~" expanded), staged in a fresh "nimbra-ext-"
// folder below `staging_root` (default: the data folder's tmp) that is removed in every case; replaces
// an installed extension of the same name and registers it, enabled, committing on `conn`.
// {ok: true, name, manifest, path}; throws InstallError with the user's message otherwise.
Json install_extension_archive(db::Connection& conn, const std::string& source, const fs::path& folder,
                               const fs::path& staging_root = {});

// Unpacks a zip archive below `dest` (an existing folder). Every member is checked before anything is
// written: "/" and "\" both separate names, a name that starts with "/" or holds a ".." element, a
// link entry, more than ARCHIVE_MAX_MEMBERS members or more than ARCHIVE_MAX_BYTES unpacked is
// refused with InstallError, and every target is checked below the resolved `dest`. A drive prefix or
// leading backslashes of a member name are dropped. On a failure part of the archive may already be
// written below `dest`, never outside it.
void extract_zip(const fs::path& archive, const fs::path& dest);

// Removes an extension: the first registered one (newest first) whose name or id is `eid`. Its folder
// is deleted only when it lies strictly below the resolved extensions folder; then its row. Nothing
// happens for an unknown id.
void uninstall(const std::string& eid, const fs::path& folder = extensions_dir());

}  // namespace nimbra::extensions
