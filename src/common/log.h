#pragma once
// Logging: loggers "nimbra" and "nimbra.<unit>" that all write through one shared set of sinks (the
// rotating file logs/nimbra.log, the in-memory ring of the newest records, the console on a terminal).
// Loggers may be fetched before the outputs are set up (platform/log_file.h does it for the service);
// they start writing once use_outputs adds them. Any thread.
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

// Every logger writes to `outputs` (each given the log layout below) and to the ring. Calling it again
// replaces the outputs.
void use_outputs(const std::vector<spdlog::sink_ptr>& outputs);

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
