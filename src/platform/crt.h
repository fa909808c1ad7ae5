#pragma once
// What the C runtime offers under a different name on each system: the process environment, C stdio files
// opened by path, and lower case over all of Unicode. Called from any thread.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::platform {

// Sets a variable of this process's environment, which the children it starts inherit. Throws
// std::system_error when the system refuses.
void set_environment(const std::string& name, const std::string& value);

// std::fopen of a path in the system's own form of names (UTF-16 on Windows); nullptr and errno on failure.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// Lower case of UTF-8 text over all of Unicode where the system knows the mapping (ASCII at least).
std::string lower_unicode(std::string_view text);

// A path as UTF-8 text, the form SQLite and libzip take on every system.
inline std::string path_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace nimbra::platform
