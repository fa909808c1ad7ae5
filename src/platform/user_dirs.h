#pragma once
// The user's folders as the system names them. Any thread.
#include <filesystem>

namespace nimbra::platform {

// The user's home folder (HOME, else the password database; "/" as the last resort).
std::filesystem::path home_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when set and absolute, else ~/.config.
std::filesystem::path user_config_dir();

// Expands a leading "~" (alone or followed by a separator) to the home folder.
std::filesystem::path expand_user(const std::string& path);

}  // namespace nimbra::platform
