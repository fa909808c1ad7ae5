// The log file of platform/log_file.h on Windows: appended through a handle that lets others read,
// rename and delete the file meanwhile, so a viewer that holds it open never stops a rotation.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "platform/log_file.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

namespace {

namespace fs = std::filesystem;

// logs/nimbra.log, rolled over to nimbra.log.1 (newest) .. nimbra.log.N (oldest) before a record
// would take it past the size limit.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path path, size_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (!file_) open();
    if (!file_) return;
    if (max_bytes_ > 0 && size_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
    if (!file_) return;
    DWORD written = 0;
    if (WriteFile(file_.get(), buf.data(), static_cast<DWORD>(buf.size()), &written, nullptr)) size_ += written;
  }
  void flush_() override {
    if (file_) FlushFileBuffers(file_.get());
  }

 private:
  void open() {
    // Append-only access: every write goes to the end, whoever else appends.
    file_.reset(CreateFileW(path_.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    size_ = (file_ && GetFileSizeEx(file_.get(), &size)) ? static_cast<size_t>(size.QuadPart) : 0;
  }
  void rotate() {
    file_.reset();
    auto name = [&](int i) {
      fs::path p = path_;
      p += L"." + std::to_wstring(i);
      return p;
    };
    drop(backups_ > 0 ? name(backups_) : path_);
    for (int i = backups_ - 1; i >= 1; --i)
      MoveFileExW(name(i).c_str(), name(i + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
    if (backups_ > 0) MoveFileExW(path_.c_str(), name(1).c_str(), MOVEFILE_REPLACE_EXISTING);
    open();
  }
  // Deletes a file that a reader may still hold open: such a file keeps its name until the reader
  // closes it, so it is first moved to a name of its own and the name it had is free at once.
  void drop(const fs::path& file) {
    fs::path doomed = path_;
    doomed += L".old-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++dropped_);
    if (MoveFileExW(file.c_str(), doomed.c_str(), MOVEFILE_REPLACE_EXISTING)) DeleteFileW(doomed.c_str());
    else DeleteFileW(file.c_str());
  }
  fs::path path_;
  size_t max_bytes_;
  int backups_;
  win32::Handle file_;
  size_t size_ = 0;
  unsigned long dropped_ = 0;
};

// Standard output is a console window (not a file or a pipe).
bool stdout_is_console() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR &&
         GetConsoleMode(out, &mode);
}

}  // namespace

void setup_log(const fs::path& logs_dir, size_t max_bytes, int backups) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  std::vector<spdlog::sink_ptr> outputs;
  outputs.push_back(std::make_shared<RotatingFileSink>(logs_dir / "nimbra.log", max_bytes, backups));
  if (stdout_is_console()) {
    // The records are UTF-8; so the console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    outputs.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  log::use_outputs(outputs);
}

}  // namespace nimbra::platform
