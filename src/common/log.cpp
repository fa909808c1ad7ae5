/*
 * Sends the records of named loggers through one process-wide fan-out sink, which passes them to
 * the configured outputs and to a bounded in-memory ring. Loggers hold only the fan-out sink, so
 * swapping the outputs reaches loggers that already exist. Failures are logged as the message, a
 * marker line and the description; the ring looks for the same marker to cut the description off
 * again. One formatter recipe serves both the outputs and the lines formatted on request.
 */
#include "common/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace nimbra::log {
namespace {

// Written by with_trace and searched for by RingSink, so both must use this constant. A message
// that itself contains this text is also cut there in the ring.
constexpr const char* TRACE_MARK = "\nFailure details:\n";

// Upper-case level name padded to 7 characters.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  // Pads short names so the columns line up: "INFO" gets three blanks. "CRITICAL" has 8 characters
  // and is not shortened, so it runs one over.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string name = level_name(msg.level);
    if (name.size() < 7) name.resize(7, ' ');
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be registered before set_pattern, which compiles the pattern with the flags
  // known at that moment.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n | %v");
  return f;
}

double to_epoch(spdlog::log_clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

struct RingEntry {
  double ts;
  std::string level;
  std::string logger;
  std::string message;
};

// Keeps the newest records for the log route; recording never fails outward.
class RingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Json entries(size_t n) {
    // This is the base sink's own mutex, which is also held while sink_it_ runs, so the copy never
    // sees a half-made change.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = std::min(n, ring_.size());
    Json out = Json::array();
    // Starts at the oldest wanted entry: with 600 stored and n = 50, i runs from 550 to 599. With
    // n = 0 the array stays empty.
    for (size_t i = ring_.size() - count; i < ring_.size(); ++i) {
      const auto& e = ring_[i];
      out.push_back({{"ts", e.ts}, {"level", e.level}, {"logger", e.logger}, {"message", e.message}});
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.clear();
  }

 protected:
  // Called by the base sink with mutex_ already held; locking it here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    try {
      // The payload is a view that is valid only during this call, so the ring needs its own copy.
      std::string text(msg.payload.data(), msg.payload.size());
      if (size_t p = text.find(TRACE_MARK); p != std::string::npos) text.resize(p);
      ring_.push_back({to_epoch(msg.time), level_name(msg.level),
                       std::string(msg.logger_name.data(), msg.logger_name.size()), std::move(text)});
      while (ring_.size() > RING_CAPACITY) ring_.pop_front();
    } catch (...) {
      // An entry that cannot be built is dropped.
    }
  }
  void flush_() override {}

 private:
  std::deque<RingEntry> ring_;
};

struct Shared {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<RingSink> ring = std::make_shared<RingSink>();
  std::mutex mu;
  // Until use_outputs runs, the ring is the only sink, so early records are kept there.
  Shared() {
    ring->set_formatter(make_formatter());
    dist->add_sink(ring);
  }
};

Shared& shared() {
  static Shared* s = new Shared();  // never destroyed: loggers may run until the process ends
  return *s;
}

}  // namespace

// The lock spans lookup and registration. Otherwise two threads asking for the same new name could
// both create it, and register_logger throws on a duplicate.
std::shared_ptr<spdlog::logger> get(const std::string& name) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.dist);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void use_outputs(const std::vector<spdlog::sink_ptr>& outputs) {
  Shared& s = shared();
  std::vector<spdlog::sink_ptr> sinks;
  for (const auto& out : outputs) {
    // A sink takes ownership of its formatter, so each output gets a new one.
    out->set_formatter(make_formatter());
    sinks.push_back(out);
  }
  // set_sinks replaces the whole list, so the ring must be added on every call. With no outputs
  // given, it is the only sink left.
  sinks.push_back(s.ring);
  s.dist->set_sinks(sinks);
  get("nimbra");
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::string format_line(double epoch_seconds, spdlog::level::level_enum level, const std::string& logger,
                        const std::string& message) {
  // Fractions of a second survive the cast down to the clock's tick: 1.25 becomes 1250 ms.
  auto tp = spdlog::log_clock::time_point(
      std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::duration<double>(epoch_seconds)));
  spdlog::details::log_msg msg(tp, spdlog::source_loc{}, logger, level, message);
  spdlog::memory_buf_t buf;
  make_formatter()->format(msg, buf);
  // The formatter ends the line with a line break; the loop below strips it, along with any breaks
  // at the end of the message.
  std::string out(buf.data(), buf.size());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                const std::string& message, const std::exception& failure) {
  // The message is an argument and not the format string, so braces in it are printed as they are.
  logger->log(level, "{}{}  {}", message, TRACE_MARK, failure.what());
}

void with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                const std::string& message, std::exception_ptr failure) {
  try {
    // Rethrowing is the way to get at the exception behind the pointer. A null pointer skips this
    // and logs the message without a trace.
    if (failure) std::rethrow_exception(failure);
    logger->log(level, "{}", message);
  } catch (const std::exception& e) {
    with_trace(logger, level, message, e);
  } catch (...) {
    logger->log(level, "{}{}  unknown failure", message, TRACE_MARK);
  }
}

Json ring_entries(size_t n) { return shared().ring->entries(n); }

void ring_clear() { shared().ring->clear(); }

void flush() { shared().dist->flush(); }

}  // namespace nimbra::log
