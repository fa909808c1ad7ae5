// The file calls of platform/files.h, platform/file_read.h and platform/file_lock.h on Windows: wide
// CreateFileW handles, MoveFileExW renames, FlushFileBuffers, SetFileTime, and GetFinalPathNameByHandleW
// for resolving links and junctions. POSIX modes have no counterpart here and are left to the folder's
// inherited access rules.
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

namespace {

using win32::Handle;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[noreturn]] void throw_fs(const char* what, const fs::path& path, DWORD code) {
  throw fs::filesystem_error(what, path, win32::win_error(code));
}

[[noreturn]] void throw_system(const std::string& what, DWORD code) {
  throw std::system_error(win32::win_error(code), what);
}

bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME || code == ERROR_INVALID_DRIVE ||
         code == ERROR_NOT_READY || code == ERROR_DIRECTORY || code == ERROR_FILENAME_EXCED_RANGE ||
         code == ERROR_CANT_RESOLVE_FILENAME;
}

// A file that another program (a virus scanner, an indexer, an editor) holds open for a moment.
bool transient(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Runs `step` until it succeeds or fails for a reason that waiting does not cure; its last error.
template <typename Step>
DWORD with_retries(Step step) {
  for (int attempt = 0;; ++attempt) {
    if (step()) return ERROR_SUCCESS;
    DWORD code = GetLastError();
    if (!transient(code) || attempt >= 10) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DWORD attributes_of(const fs::path& path) { return GetFileAttributesW(path.c_str()); }

bool is_folder(const fs::path& path) {
  DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

Handle open_read(const fs::path& path) {
  return Handle(
      CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A handle for reading the attributes of what the path names, links and junctions followed; folders too.
Handle open_attributes(const fs::path& path, DWORD access = FILE_READ_ATTRIBUTES) {
  return Handle(
      CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Reads until end of file or until `out` holds `cap` bytes; false (with the last error) on failure.
bool read_all(HANDLE file, std::string& out, size_t cap) {
  char buf[65536];
  while (out.size() < cap) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, cap - out.size()));
    DWORD got = 0;
    if (!ReadFile(file, buf, want, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
    if (got == 0) break;
    out.append(buf, got);
  }
  return true;
}

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), n, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

int64_t filetime_ns(const FILETIME& ft) {
  // 100-nanosecond steps since 1601-01-01.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

// The final path of an open handle in its usual form: "C:\..." or "\\server\share\...".
std::optional<fs::path> final_path(HANDLE file) {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) buf = L"\\\\" + buf.substr(8);
  else if (buf.rfind(L"\\\\?\\", 0) == 0) buf = buf.substr(4);
  return fs::path(buf);
}

bool same_separator_run(const fs::path::string_type& a, const fs::path::string_type& b) {
  auto separators = [](const fs::path::string_type& s) {
    return !s.empty() && s.find_first_not_of(L"/\\") == fs::path::string_type::npos;
  };
  return separators(a) && separators(b) && a.size() == b.size();
}

}  // namespace

std::string read_file(const fs::path& path) {
  check_path(path);
  Handle in = open_read(path);
  if (!in) {
    DWORD code = GetLastError();
    if (is_folder(path))
      throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::is_a_directory));
    throw_fs("cannot open", path, code);
  }
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileType(in.get()) == FILE_TYPE_DISK && GetFileSizeEx(in.get(), &size))
    data.reserve(static_cast<size_t>(size.QuadPart));
  if (!read_all(in.get(), data, std::string::npos)) throw_fs("cannot read", path, GetLastError());
  return data;
}

ReadOutcome read_regular_file(const fs::path& path, uintmax_t max_bytes, std::string& out) {
  out.clear();
  if (path.native().find(L'\0') != fs::path::string_type::npos) return ReadOutcome::failed;
  Handle in = open_read(path);
  if (!in) return is_folder(path) ? ReadOutcome::not_regular : ReadOutcome::failed;
  // Pipes, consoles and devices under a file name are passed over: only a file on a disk is read.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(in.get()) != FILE_TYPE_DISK) return ReadOutcome::not_regular;
  if (!GetFileInformationByHandle(in.get(), &info)) return ReadOutcome::failed;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ReadOutcome::not_regular;
  uintmax_t size = (static_cast<uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return ReadOutcome::too_large;
  // One byte more than announced tells a file that grew meanwhile; it is read no further than the cap.
  out.reserve(static_cast<size_t>(size) + 1);
  if (!read_all(in.get(), out, static_cast<size_t>(size) + 1)) {
    out.clear();
    return ReadOutcome::failed;
  }
  if (out.size() > max_bytes) {
    out.clear();
    return ReadOutcome::too_large;
  }
  return ReadOutcome::ok;
}

void write_file_atomic(const fs::path& path, std::string_view content, int mode) {
  write_files_atomic({{path, content}}, mode, true);
}

void write_files_atomic(const std::vector<FileWrite>& files, int /*mode*/, bool sync) {
  struct Pending {
    fs::path target, tmp;
    Handle file;
  };
  std::vector<Pending> pending;
  auto discard = [&] {
    for (Pending& p : pending) {
      p.file.reset();
      DeleteFileW(p.tmp.c_str());
    }
  };
  auto fail = [&](const std::string& what, DWORD code) {
    discard();
    throw_system(what, code);
  };
  for (const FileWrite& f : files) check_path(f.path);  // before anything is created
  pending.reserve(files.size());
  for (const FileWrite& f : files) {
    Pending p{f.path, temp_path_for(f.path), Handle()};
    // Hidden like its name says, and never shared while it is being written.
    p.file.reset(CreateFileW(p.tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!p.file) fail("cannot write " + f.path.string(), GetLastError());
    pending.push_back(std::move(p));
    if (!write_all(pending.back().file.get(), f.content)) fail("cannot write " + f.path.string(), GetLastError());
  }
  // Flushed one by one, but only once all are written, so the disk works through them together.
  if (sync)
    for (Pending& p : pending)
      if (!FlushFileBuffers(p.file.get())) fail("cannot write " + p.target.string(), GetLastError());
  for (Pending& p : pending) p.file.reset();
  for (size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    DWORD code = with_retries([&] {
      return MoveFileExW(p.tmp.c_str(), p.target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (code != ERROR_SUCCESS) {
      std::string target = p.target.string();
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));  // those are in place
      fail("cannot replace " + target, code);
    }
  }
}

void create_directories_mode(const fs::path& path, int /*mode*/) {
  check_path(path);
  if (is_folder(path)) return;
  fs::path acc;
  for (const auto& part : path) {
    acc /= part;
    if (!acc.has_relative_path() || is_folder(acc)) continue;  // a drive or share root
    if (!CreateDirectoryW(acc.c_str(), nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS && is_folder(acc)) continue;
      throw_system("cannot create folder " + acc.string(), code);
    }
  }
}

void set_mode(const fs::path& path, int /*mode*/) {
  check_path(path);
  if (attributes_of(path) == INVALID_FILE_ATTRIBUTES) throw_fs("cannot change mode", path, GetLastError());
}

bool create_file(const fs::path& path, int /*mode*/) {
  check_path(path);
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) return true;
  DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
  // A folder of that name answers "access denied"; something is there all the same.
  if (code == ERROR_ACCESS_DENIED && attributes_of(path) != INVALID_FILE_ATTRIBUTES) return false;
  throw_fs("cannot create", path, code);
}

bool entry_present(const fs::path& path, bool follow) {
  check_path(path);
  DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (missing(code)) return false;
    throw_fs("cannot stat", path, code);
  }
  if (!follow || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A link or junction: present when what it points to is.
  if (open_attributes(path)) return true;
  DWORD code = GetLastError();
  if (missing(code) || code == ERROR_CANT_ACCESS_FILE) return false;
  throw_fs("cannot stat", path, code);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The entry is a link: the stamp is that of its target.
    Handle file = open_attributes(path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
    data.ftLastWriteTime = info.ftLastWriteTime;
    data.dwFileAttributes = info.dwFileAttributes;
  }
  // A folder has no size of its own here, as on POSIX its entry size is not its content's.
  uintmax_t size = (static_cast<uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileStamp{size, filetime_ns(data.ftLastWriteTime)};
}

void copy_file_keep_times(const fs::path& src, const fs::path& dst, bool replace) {
  check_path(src);
  check_path(dst);
  Handle in = open_read(src);
  if (!in) throw_fs("cannot open", src, GetLastError());
  FILETIME created{}, accessed{}, written{};
  if (!GetFileTime(in.get(), &created, &accessed, &written)) throw_fs("cannot stat", src, GetLastError());
  Handle out(CreateFileW(dst.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) throw_fs("cannot create", dst, GetLastError());
  char buf[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buf, sizeof buf, &got, nullptr)) throw_fs("cannot read", src, GetLastError());
    if (got == 0) break;
    if (!write_all(out.get(), std::string_view(buf, got))) throw_fs("cannot write", dst, GetLastError());
  }
  SetFileTime(out.get(), nullptr, &accessed, &written);
}

void copy_times(const fs::path& src, const fs::path& dst) {
  Handle in = open_attributes(src);
  FILETIME created{}, accessed{}, written{};
  if (!in || !GetFileTime(in.get(), &created, &accessed, &written)) return;
  Handle out = open_attributes(dst, FILE_WRITE_ATTRIBUTES);
  if (out) SetFileTime(out.get(), nullptr, &accessed, &written);
}

void rename_entry(const fs::path& src, const fs::path& dst, bool replace) {
  check_path(src);
  check_path(dst);
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails (ERROR_NOT_SAME_DEVICE, read as EXDEV)
  // and without MOVEFILE_REPLACE_EXISTING an existing target is kept (ERROR_ALREADY_EXISTS, EEXIST).
  DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  DWORD code = with_retries([&] { return MoveFileExW(src.c_str(), dst.c_str(), flags) != 0; });
  if (code == ERROR_SUCCESS) return;
  if (code == ERROR_ACCESS_DENIED && !replace && attributes_of(dst) != INVALID_FILE_ATTRIBUTES)
    code = ERROR_ALREADY_EXISTS;
  throw_fs("cannot move", src, code);
}

fs::path resolve_path(const fs::path& path) {
  check_path(path);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // Windows takes ".." before links anyway: the path is normal first, then its longest existing part
  // is opened and replaced by its final path (links and junctions followed, names as on disk).
  abs = abs.lexically_normal();
  fs::path existing = abs;
  fs::path rest;
  while (true) {
    if (Handle h = open_attributes(existing)) {
      std::optional<fs::path> final = final_path(h.get());
      if (!final) return abs;
      fs::path out = *final;
      if (!rest.empty()) out /= rest;
      return out.lexically_normal();
    }
    if (!existing.has_relative_path()) return abs;  // not even the drive exists
    fs::path name = existing.filename();
    rest = rest.empty() ? name : name / rest;
    existing = existing.parent_path();
  }
}

bool same_name(const fs::path& a, const fs::path& b) {
  const auto& x = a.native();
  const auto& y = b.native();
  if (same_separator_run(x, y)) return true;
  if (x.size() != y.size()) return false;
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

LockState lock_file(const fs::path& path) {
  check_path(path);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_system("cannot open " + path.string(), GetLastError());
  OVERLAPPED at{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return LockState::held;  // the handle stays open, and the lock held, until the process ends
  DWORD code = GetLastError();
  CloseHandle(file);
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return LockState::busy;
  throw_system("cannot lock " + path.string(), code);
}

}  // namespace nimbra::platform
