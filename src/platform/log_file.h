#pragma once
// The service log on disk: logs/nimbra.log in a private folder, rolled over to nimbra.log.1 (newest)
// .. nimbra.log.N (oldest) before a record would take it past the size limit, and the console when
// standard output is a terminal. Any thread.
#include <cstddef>
#include <filesystem>

namespace nimbra::platform {

// Creates the logs folder (0700) and makes the loggers write to its nimbra.log (0600), rolling over
// before a record would take the file past `max_bytes` and keeping `backups` older files; the console
// too when standard output is a terminal. Calling it again replaces the outputs.
void setup_log(const std::filesystem::path& logs_dir, size_t max_bytes = 3000000, int backups = 3);

}  // namespace nimbra::platform
