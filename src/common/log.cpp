#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace nimbra::log {
namespace {

constexpr const char* TRACE_MARK = "\nFailure details:\n";

// Upper-case level name padded to 7 characters.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string name = level_name(msg.level);
    if (name.size() < 7) name.resize(7, ' ');
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n | %v");
  return f;
}

double to_epoch(spdlog::log_clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// logs/nimbra.log, rolled over to nimbra.log.1 (newest) .. nimbra.log.N (oldest) before a record
// would take it past the size limit. Created with mode 0600.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, size_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
  }
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (fd_ < 0) open();
    if (fd_ < 0) return;
    if (max_bytes_ > 0 && size_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
    if (fd_ < 0) return;
    ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n > 0) size_ += static_cast<size_t>(n);
  }
  void flush_() override {
    if (fd_ >= 0) ::fdatasync(fd_);
  }

 private:
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st {};
    size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? static_cast<size_t>(st.st_size) : 0;
  }
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    auto name = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(name(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i)
      if (std::filesystem::exists(name(i), ec)) std::filesystem::rename(name(i), name(i + 1), ec);
    if (backups_ > 0) std::filesystem::rename(path_, name(1), ec);
    else std::filesystem::remove(path_, ec);
    open();
  }
  std::filesystem::path path_;
  size_t max_bytes_;
  int backups_;
  int fd_ = -1;
  size_t size_ = 0;
};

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
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = std::min(n, ring_.size());
    Json out = Json::array();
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
  void sink_it_(const spdlog::details::log_msg& msg) override {
    try {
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

void setup(const std::filesystem::path& logs_dir, size_t max_bytes, int backups) {
  Shared& s = shared();
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  ::chmod(logs_dir.c_str(), 0700);
  std::vector<spdlog::sink_ptr> sinks;
  auto file = std::make_shared<RotatingFileSink>(logs_dir / "nimbra.log", max_bytes, backups);
  file->set_formatter(make_formatter());
  sinks.push_back(file);
  sinks.push_back(s.ring);
  if (::isatty(STDOUT_FILENO)) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(make_formatter());
    sinks.push_back(console);
  }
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
  auto tp = spdlog::log_clock::time_point(
      std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::duration<double>(epoch_seconds)));
  spdlog::details::log_msg msg(tp, spdlog::source_loc{}, logger, level, message);
  spdlog::memory_buf_t buf;
  make_formatter()->format(msg, buf);
  std::string out(buf.data(), buf.size());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                const std::string& message, const std::exception& failure) {
  logger->log(level, "{}{}  {}", message, TRACE_MARK, failure.what());
}

void with_trace(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                const std::string& message, std::exception_ptr failure) {
  try {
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
