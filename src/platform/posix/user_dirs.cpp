/*
 * Finds the user's home, configuration and data folders from the environment and the password
 * database, and expands a leading tilde in paths. The other lookups build on home_dir, except that
 * an absolute XDG_CONFIG_HOME or a named user's entry takes its place.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nimbra::platform {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::optional<std::filesystem::path> home_of(const std::string& user) {
  if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

std::filesystem::path user_config_dir() {
  // A relative value is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  return home_dir() / ".config";
}

std::filesystem::path user_data_dir() { return home_dir() / ".local" / "share"; }

std::filesystem::path expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // For "~bob/docs" the slash is at 4, so three characters from 1 give "bob"; "~/docs" gives an
  // empty name, meaning the current user.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::filesystem::path home;
  if (user.empty()) {
    home = home_dir();
  } else if (auto found = home_of(user)) {
    home = *found;
  } else {
    // An unknown user leaves the text unchanged.
    return path;
  }
  // What follows the name is relative to the home folder, however many separators lead it.
  size_t rest = slash == std::string::npos ? path.size() : path.find_first_not_of('/', slash);
  if (rest == std::string::npos || rest >= path.size()) return home;
  return home / path.substr(rest);
}

}  // namespace nimbra::platform
