#pragma once
// The user's folders as the system names them. Any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::platform {

// The user's home folder (HOME, else the password database; "/" as the last resort). On Windows
// USERPROFILE, else HOMEDRIVE and HOMEPATH.
std::filesystem::path home_dir();

// The home folder of the named user from the system's user database (on Windows the profile list);
// nothing for an unknown user.
std::optional<std::filesystem::path> home_of(const std::string& user);

// The user's configuration folder: $XDG_CONFIG_HOME when set and absolute, else ~/.config.
std::filesystem::path user_config_dir();

// Where programs keep the user's own data: ~/.local/share on POSIX systems, the local application
// data folder on Windows.
std::filesystem::path user_data_dir();

// Expands a leading "~" (the user's home) or "~name" (that user's home), alone or followed by a
// separator ("/", and on Windows "\\" too). A path naming an unknown user, or not starting with "~", is
// returned as it is.
std::filesystem::path expand_user(const std::string& path);

}  // namespace nimbra::platform
