#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/ids.h"

namespace nimbra::platform {

namespace {

constexpr std::string_view TEMP_MARK = ".nimbra-tmp-";
constexpr size_t TEMP_DIGITS = 12;

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void check_path(const fs::path& path) {
  if (has_nul(path.native())) throw std::invalid_argument("invalid path: it contains a NUL character");
}

fs::path temp_path_for(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / ("." + target.filename().string() + std::string(TEMP_MARK) + random_hex(TEMP_DIGITS));
}

bool is_temp_name(std::string_view name) {
  // "." + at least one character + mark + digits
  if (name.size() < 2 + TEMP_MARK.size() + TEMP_DIGITS || name[0] != '.') return false;
  std::string_view digits = name.substr(name.size() - TEMP_DIGITS);
  if (name.substr(name.size() - TEMP_DIGITS - TEMP_MARK.size(), TEMP_MARK.size()) != TEMP_MARK) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string read_file(const fs::path& path) {
  check_path(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file_atomic(const fs::path& path, std::string_view content, int mode) {
  check_path(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
  fs::path tmp = temp_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot replace " + path.string() + ": " + std::strerror(err));
  }
}

void write_files_atomic(const std::vector<FileWrite>& files, int mode, bool sync) {
  struct Pending {
    fs::path target, tmp;
    int fd = -1;
  };
  std::vector<Pending> pending;
  auto discard = [&] {
    for (Pending& p : pending) {
      if (p.fd >= 0) ::close(p.fd);
      ::unlink(p.tmp.c_str());
    }
  };
  auto fail = [&](const std::string& what, int err) {
    discard();
    throw std::runtime_error(what + ": " + std::strerror(err));
  };
  for (const FileWrite& f : files) check_path(f.path);  // before anything is created
  for (const FileWrite& f : files) {
    int file_mode = mode;
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0) file_mode = static_cast<int>(st.st_mode & 07777);
    Pending p{f.path, temp_path_for(f.path)};
    p.fd = ::open(p.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
    if (p.fd < 0) fail("cannot write " + f.path.string(), errno);
    pending.push_back(p);
    size_t off = 0;
    while (off < f.content.size()) {
      ssize_t n = ::write(p.fd, f.content.data() + off, f.content.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write " + f.path.string(), errno);
      }
      off += static_cast<size_t>(n);
    }
    ::fchmod(p.fd, static_cast<mode_t>(file_mode));
  }
  // Flushed one by one, but only once all are written, so the disk works through them together. (A
  // file-system-wide sync would be one call, but waits for every other process's unwritten data.)
  if (sync)
    for (Pending& p : pending)
      if (::fsync(p.fd) != 0) fail("cannot write " + p.target.string(), errno);
  for (Pending& p : pending) {
    ::close(p.fd);
    p.fd = -1;
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (::rename(pending[i].tmp.c_str(), pending[i].target.c_str()) != 0) {
      int err = errno;
      std::string target = pending[i].target.string();
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));  // those are in place
      fail("cannot replace " + target, err);
    }
  }
}

void create_directories_mode(const fs::path& path, int mode) {
  check_path(path);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  fs::path acc;
  for (const auto& part : path) {
    acc /= part;
    if (fs::is_directory(acc, ec)) continue;
    if (::mkdir(acc.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create folder " + acc.string() + ": " + std::strerror(errno));
  }
}

fs::path resolve_path(const fs::path& path) {
  check_path(path);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) r = abs.lexically_normal();
  return r;
}

fs::path resolve_entry(const fs::path& path) {
  check_path(path);
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(text);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path name = abs.filename();
  if (name.empty() || name == "." || name == ".." || !abs.has_parent_path()) return resolve_path(abs);
  return resolve_path(abs.parent_path()) / name;
}

bool resolved_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool path_within(const fs::path& root, const fs::path& path) {
  return resolved_within(resolve_path(root), resolve_path(path));
}

}  // namespace nimbra::platform
