#pragma once
// Character-set conversion to UTF-8 through the system's converter (iconv on POSIX), for text whose
// encoding is declared by its source (web pages, HTTP headers). Any thread.
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

// `bytes` in the named character set converted to UTF-8, each invalid or incomplete sequence
// replaced by U+FFFD. Nothing when the system does not know the character set.
std::optional<std::string> to_utf8_lenient(std::string_view bytes, const std::string& charset);

// `bytes` in the named character set converted to UTF-8 exactly: nothing when the system does not
// know the character set or the bytes hold an invalid or incomplete sequence.
std::optional<std::string> to_utf8_strict(std::string_view bytes, const std::string& charset);

}  // namespace nimbra::platform
