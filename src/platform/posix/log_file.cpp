// The log file of platform/log_file.h on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "platform/log_file.h"

namespace nimbra::platform {

namespace {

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
  // The base sink calls this and flush_ with its mutex held, so fd_ and size_ need no lock of
  // their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A failed open is tried again with each record; until one succeeds, records are dropped.
    if (fd_ < 0) open();
    if (fd_ < 0) return;
    // Reaching the limit is enough: with a limit of 1000 and 900 bytes in the file, a 100-byte
    // record rotates first. A record larger than the limit still goes into an empty file, and a
    // limit of 0 turns rotation off.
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
    // An existing file is continued, so its present size counts towards the limit.
    struct stat st {};
    size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? static_cast<size_t>(st.st_size) : 0;
  }
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    auto name = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(name(backups_), ec);
    // Highest number first, so no rename overwrites a backup still to be moved: with 3 backups, .2
    // becomes .3, then .1 becomes .2.
    for (int i = backups_ - 1; i >= 1; --i)
      if (std::filesystem::exists(name(i), ec)) std::filesystem::rename(name(i), name(i + 1), ec);
    if (backups_ > 0) std::filesystem::rename(path_, name(1), ec);
    else std::filesystem::remove(path_, ec);
    // After a failed rename this reopens the same file, and the next record tries to rotate again.
    open();
  }
  std::filesystem::path path_;
  size_t max_bytes_;
  int backups_;
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace

void setup_log(const std::filesystem::path& logs_dir, size_t max_bytes, int backups) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  ::chmod(logs_dir.c_str(), 0700);
  std::vector<spdlog::sink_ptr> outputs;
  outputs.push_back(std::make_shared<RotatingFileSink>(logs_dir / "nimbra.log", max_bytes, backups));
  // Redirected output gets no copy; the file is then the only output.
  if (::isatty(STDOUT_FILENO)) outputs.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  log::use_outputs(outputs);
}

}  // namespace nimbra::platform
