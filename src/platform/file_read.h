#pragma once
// Reading whole files that walks come across, where the file may be anything: a pipe or device under
// a text name must neither block nor stream forever, and the size check must hold for the file that
// is actually read. Any thread.
#include <cstdint>
#include <filesystem>
#include <string>

namespace nimbra::platform {

enum class ReadOutcome { ok, not_regular, too_large, failed };

// Reads the regular file at `path` (links followed) into `out` when it holds at most `max_bytes`;
// the type and size are those of the opened file. Opening never blocks (a pipe gives not_regular).
// `out` is reused: its old content is replaced.
ReadOutcome read_regular_file(const std::filesystem::path& path, uintmax_t max_bytes, std::string& out);

}  // namespace nimbra::platform
