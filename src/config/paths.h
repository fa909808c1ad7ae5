#pragma once
// Where the program lives and where it keeps everything it writes.
#include <filesystem>

namespace nimbra::config {

namespace fs = std::filesystem;

// True for the installed build; false for a run from the development tree.
bool is_installed_build();

// The program folder: the executable's folder when installed, the development tree's root otherwise.
fs::path app_root();

// The data folder, absolute with links resolved. Chosen once per process (NIMBRA_DATA_DIR with "~"
// expanded, else the platform default) and created (mode 0700 on POSIX) on first use; throws when it
// cannot be created. Any thread.
fs::path data_root();

// The data folder a process with this environment would use, without creating it.
fs::path choose_data_root();

// Creates workspace, logs, recordings, extensions, exports and tmp in the data folder and seeds the
// default workspace when its README.md is missing; renames the legacy welcome text. Throws when the
// seed files cannot be written.
void ensure_layout();

// The same for an explicit data folder (used by tests).
void ensure_layout_in(const fs::path& root);

}  // namespace nimbra::config
