// The file calls of platform/files.h and platform/file_read.h on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/file_read.h"
#include "platform/files.h"

namespace nimbra::platform {

namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }

[[noreturn]] void throw_fs(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, errno_code(err));
}

[[noreturn]] void throw_system(const std::string& what, int err) { throw std::system_error(errno_code(err), what); }

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads from `fd` until end of file or until `out` holds `cap` bytes; false (with errno) on failure.
// The bytes go straight into `out`, grown by `expect` bytes first (the size the file announced) and
// then 64 KB at a time: a bounce buffer would copy every byte read once more.
bool read_all(int fd, std::string& out, size_t cap, size_t expect = 0) {
  size_t got = out.size();
  size_t step = expect > 0 ? expect : 65536;
  while (got < cap) {
    if (got == out.size()) {
      out.resize(got + std::min(step, cap - got));
      step = 65536;
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(got);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Writes all of `data`; false (with errno) on failure.
bool write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// The mode an existing file has, else `mode`.
int kept_mode(const fs::path& path, int mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return static_cast<int>(st.st_mode & 07777);
  return mode;
}

}  // namespace

std::string read_file(const fs::path& path) {
  check_path(path);
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_fs("cannot open", path, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) throw_fs("cannot read", path, EISDIR);
  std::string data;
  size_t expect = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 0;
  if (!read_all(in.fd, data, std::string::npos, expect)) throw_fs("cannot read", path, errno);
  return data;
}

ReadOutcome read_regular_file(const fs::path& path, uintmax_t max_bytes, std::string& out) {
  // O_NONBLOCK: opening a pipe without a writer would otherwise wait for one.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  ReadOutcome refused = ReadOutcome::ok;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) refused = ReadOutcome::failed;
  else if (!S_ISREG(st.st_mode)) refused = ReadOutcome::not_regular;
  else if (static_cast<uintmax_t>(st.st_size) > max_bytes) refused = ReadOutcome::too_large;
  if (refused != ReadOutcome::ok) {
    out.clear();
    return refused;
  }
  // One byte more than announced tells a file that grew meanwhile; it is read no further than that.
  // The bytes go straight into `out`, whose old bytes serve as room: growing it fills only what it
  // grows by, so a walk reusing one buffer for many files neither clears nor copies one per file.
  size_t want = static_cast<size_t>(st.st_size) + 1;
  if (out.size() < want) out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(in.fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) {
    out.clear();
    return ReadOutcome::too_large;
  }
  out.resize(got);
  return ReadOutcome::ok;
}

void write_file_atomic(const fs::path& path, std::string_view content, int mode) {
  write_files_atomic({{path, content}}, mode, true);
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
    throw_system(what, err);
  };
  for (const FileWrite& f : files) check_path(f.path);  // before anything is created
  for (const FileWrite& f : files) {
    int file_mode = kept_mode(f.path, mode);
    Pending p{f.path, temp_path_for(f.path)};
    p.fd = ::open(p.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
    if (p.fd < 0) fail("cannot write " + f.path.string(), errno);
    pending.push_back(p);
    if (!write_all(p.fd, f.content)) fail("cannot write " + f.path.string(), errno);
    ::fchmod(p.fd, static_cast<mode_t>(file_mode));
  }
  // Flushed one by one, but only once all are written, so the disk works through them together. (A
  // file-system-wide sync would be one call, but waits for every other process's unwritten data.)
  if (sync) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Writeback of every file starts first, so their blocks are placed in one journal commit: the
    // first fsync then waits for that commit and the others find little left to do.
    for (Pending& p : pending) ::sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    for (Pending& p : pending)
      if (::fsync(p.fd) != 0) fail("cannot write " + p.target.string(), errno);
  }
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
      throw_system("cannot create folder " + acc.string(), errno);
  }
}

void set_mode(const fs::path& path, int mode) {
  check_path(path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_fs("cannot change mode", path, errno);
}

bool create_file(const fs::path& path, int mode) {
  check_path(path);
  Fd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
  if (fd.fd >= 0) return true;
  if (errno != EEXIST) throw_fs("cannot create", path, errno);
  return false;
}

bool entry_present(const fs::path& path, bool follow) {
  check_path(path);
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return true;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
  throw_fs("cannot stat", path, err);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uintmax_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void copy_file_keep_times(const fs::path& src, const fs::path& dst, bool replace) {
  check_path(src);
  check_path(dst);
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_fs("cannot open", src, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_fs("cannot stat", src, errno);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  Fd out(::open(dst.c_str(), flags, st.st_mode & 07777));
  if (out.fd < 0) throw_fs("cannot create", dst, errno);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_fs("cannot read", src, errno);
    if (n == 0) break;
    if (!write_all(out.fd, std::string_view(buf, static_cast<size_t>(n)))) throw_fs("cannot write", dst, errno);
  }
  ::fchmod(out.fd, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.fd, times);
}

void copy_times(const fs::path& src, const fs::path& dst) {
  struct stat s {};
  if (::stat(src.c_str(), &s) != 0) return;
  struct timespec times[2] = {s.st_atim, s.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
}

void rename_entry(const fs::path& src, const fs::path& dst, bool replace) {
  check_path(src);
  check_path(dst);
  if (replace) {
    if (::rename(src.c_str(), dst.c_str()) != 0) throw_fs("cannot move", src, errno);
    return;
  }
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_fs("cannot move", src, errno);
#endif
  // Where the system cannot refuse to replace, a check just before the rename comes closest.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec))) throw_fs("cannot move", src, EEXIST);
  if (::rename(src.c_str(), dst.c_str()) != 0) throw_fs("cannot move", src, errno);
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

bool same_name(const fs::path& a, const fs::path& b) { return a == b; }

LockState lock_file(const fs::path& path) {
  check_path(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_system("cannot open " + path.string(), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::held;  // the descriptor stays open, and the lock held
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return LockState::busy;
  throw_system("cannot lock " + path.string(), err);
}

}  // namespace nimbra::platform
