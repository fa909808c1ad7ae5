#pragma once
// Logging: loggers "nimbra" and "nimbra.<unit>" that all write through one shared set of sinks (the
// rotating file logs/nimbra.log, the in-memory ring of the newest records, the console on a terminal).
// Loggers may be fetched before setup; they start writing once setup adds the sinks. Any thread.
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

namespace nimbra::log {

// The named logger, created on first use with the shared sinks at info level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Creates the logs folder and attaches the file handler (rotating before a record would take the file
// past `max_bytes`, keeping `backups` older files nimbra.log.1 .. .N), the ring and, when standard
// output is a terminal, the console. Calling it again replaces the sinks.
void setup(const std::filesystem::path& logs_dir, size_t max_bytes = 3000000, int backups = 3);

// Level names as the log shows them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

// One line in the log layout: "YYYY-MM-DD HH:MM:SS,mmm LEVEL   logger | message".
std::string format_line(double epoch_seconds, spdlog::level::level_enum level, const std::string& logger,
                        const std::string& message);

// Logs `message` at `level` with the failure's description as a trace on the following lines. The
// ring keeps only the message.
void with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                const std::string& message, const std::exception& failure);
void with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                const std::string& message, std::exception_ptr failure);

// The in-memory ring of the newest records.
inline constexpr size_t RING_CAPACITY = 600;

// The newest min(n, RING_CAPACITY) ring entries, oldest first: {ts, level, logger, message}.
Json ring_entries(size_t n);

// Drops everything from the ring (tests).
void ring_clear();

// Flushes the file sink.
void flush();

}  // namespace nimbra::log
