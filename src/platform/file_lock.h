#pragma once
// A lock on a file that tells one process from the others using the same data folder. Any thread.
#include <filesystem>

namespace nimbra::platform {

enum class LockState { held, busy };

// Takes an exclusive lock on `path` (created 0600 when missing) without waiting: held, kept until the
// process ends; or busy, held by another process. Throws std::system_error ("cannot open <path>",
// "cannot lock <path>") when the file cannot be opened or locked for another reason.
LockState lock_file(const std::filesystem::path& path);

}  // namespace nimbra::platform
