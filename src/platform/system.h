#pragma once
// Facts about the system the service runs on, as constants, so that logic can branch on them
// without conditional compilation of its own. Any thread.
#include <filesystem>
#include <string>

namespace nimbra::platform {

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// Whether the file system compares names without regard to case (Windows' does; POSIX ones as a rule
// do not).
inline constexpr bool NAMES_IGNORE_CASE = IS_WINDOWS;

// The operating system's name as users know it ("Linux", "macOS", ...): "Unix" where the system
// names none.
std::string host_system_name();

// The running program's own file; empty when the system does not tell.
std::filesystem::path executable_path();

}  // namespace nimbra::platform
