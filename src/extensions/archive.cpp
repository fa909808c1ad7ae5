// Unpacking extension archives. Every member is checked before anything is written, so a hostile
// archive can neither climb out of the target folder nor fill the disk.
#include <cctype>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/text.h"
#include "extensions/extensions.h"
#include "extensions/zip_api.h"
#include "platform/crt.h"
#include "platform/files.h"

namespace nimbra::extensions {

namespace {

constexpr const char* ILLEGAL_PATH = "压缩包包含非法路径";

// File type bits of a member's POSIX mode (the high half of its external attributes).
constexpr uint32_t MODE_TYPE = 0170000;
constexpr uint32_t MODE_FILE = 0100000;
constexpr uint32_t MODE_DIR = 0040000;
constexpr uint32_t MODE_EXEC = 0111;
// Windows attribute of a reparse point (a link or junction).
constexpr uint32_t WIN_REPARSE_POINT = 0x400;
// Operating systems as zip records them: 0 is MS-DOS (and Windows), 3 is Unix.
constexpr uint8_t OPSYS_DOS = 0;
constexpr uint8_t OPSYS_UNIX = 3;

std::string too_large() { return "压缩包解压后超过 200 MB，已拒绝安装"; }

struct ArchiveCloser {
  void operator()(zip_t* za) const { detail::zip().discard(za); }
};
struct MemberCloser {
  void operator()(zip_file_t* zf) const { detail::zip().fclose(zf); }
};

struct Member {
  zip_uint64_t index = 0;
  fs::path target;
  bool dir = false;
  bool exec = false;
};

// The member name as a path below the target: a drive prefix and leading backslashes dropped, "/"
// and "\" both separators, "." and empty elements dropped. Refuses a name that starts with "/" or
// holds a ".." element. Empty for a name that names the target folder itself.
fs::path member_path(std::string_view name) {
  if (!name.empty() && name[0] == '/') throw InstallError(ILLEGAL_PATH);
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.remove_prefix(2);
  while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.remove_prefix(1);
  fs::path out;
  std::string element;
  auto flush = [&] {
    if (element == "..") throw InstallError(ILLEGAL_PATH);
    if (!element.empty() && element != ".") out /= element;
    element.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') flush();
    else element.push_back(c);
  }
  flush();
  return out;
}

}  // namespace

void extract_zip(const fs::path& archive, const fs::path& dest) {
  const detail::ZipApi* lib = nullptr;
  try {
    lib = &detail::zip();
  } catch (const std::runtime_error& e) {
    throw InstallError(std::string("无法读取压缩包：") + e.what());
  }
  const detail::ZipApi& z = *lib;
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(z.open(platform::path_utf8(archive).c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t error;
    z.error_init_with_code(&error, code);
    std::string message = z.error_strerror(&error);
    z.error_fini(&error);
    throw InstallError("无法读取压缩包：" + message);
  }
  zip_int64_t count = z.get_num_entries(za.get(), 0);
  if (count < 0) throw InstallError(std::string("无法读取压缩包：") + z.strerror(za.get()));
  if (static_cast<uint64_t>(count) > ARCHIVE_MAX_MEMBERS) throw InstallError("压缩包成员超过 10000 个，已拒绝安装");

  const fs::path root = platform::resolve_path(dest);
  std::vector<Member> members;
  uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = z.get_name(za.get(), i, ZIP_FL_ENC_GUESS);
    if (!raw) throw InstallError(std::string("无法读取压缩包：") + z.strerror(za.get()));
    std::string name = raw;
    fs::path rel = member_path(name);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (z.file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) != 0)
      throw InstallError(std::string("无法读取压缩包：") + z.strerror(za.get()));
    bool dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    bool exec = false;
    if (opsys == OPSYS_UNIX) {
      uint32_t mode = attributes >> 16;
      uint32_t type = mode & MODE_TYPE;
      // Links, devices and pipes are refused: a link could point the next member out of the folder.
      if (type != 0 && type != MODE_FILE && type != MODE_DIR) throw InstallError(ILLEGAL_PATH);
      dir = dir || type == MODE_DIR;
      exec = (mode & MODE_EXEC) != 0;
    } else if (opsys == OPSYS_DOS && (attributes & WIN_REPARSE_POINT)) {
      throw InstallError(ILLEGAL_PATH);
    }

    zip_stat_t st;
    z.stat_init(&st);
    if (z.stat_index(za.get(), i, 0, &st) != 0)
      throw InstallError(std::string("无法读取压缩包：") + z.strerror(za.get()));
    if (!dir && (st.valid & ZIP_STAT_SIZE)) {
      declared += st.size;
      if (declared > ARCHIVE_MAX_BYTES) throw InstallError(too_large());
    }
    if (rel.empty()) continue;  // the folder itself
    fs::path target = (root / rel).lexically_normal();
    if (!platform::resolved_within(root, target) || target == root) throw InstallError(ILLEGAL_PATH);
    members.push_back({i, target, dir, exec});
  }

  // The sizes recorded in the archive may lie: the bytes written are counted against the limit too.
  uint64_t written = 0;
  char buf[65536];
  for (const Member& m : members) {
    if (m.dir) {
      fs::create_directories(m.target);
      continue;
    }
    fs::create_directories(m.target.parent_path());
    // Only folders and files are ever created here, but check the resolved folder once more.
    if (!platform::path_within(root, m.target.parent_path())) throw InstallError(ILLEGAL_PATH);
    std::unique_ptr<zip_file_t, MemberCloser> zf(z.fopen_index(za.get(), m.index, 0));
    if (!zf) throw InstallError(std::string("无法读取压缩包：") + z.strerror(za.get()));
    std::error_code ec;
    fs::remove(m.target, ec);  // a member named twice: the later one wins
    std::ofstream out(m.target, std::ios::binary | std::ios::trunc);
    if (!out) throw InstallError("无法写入文件：" + m.target.string());
    for (;;) {
      zip_int64_t got = z.fread(zf.get(), buf, sizeof buf);
      if (got < 0) throw InstallError(std::string("压缩包已损坏：") + z.file_strerror(zf.get()));
      if (got == 0) break;
      written += static_cast<uint64_t>(got);
      if (written > ARCHIVE_MAX_BYTES) throw InstallError(too_large());
      out.write(buf, got);
      if (!out) throw InstallError("无法写入文件：" + m.target.string());
    }
    out.close();
    if (!out) throw InstallError("无法写入文件：" + m.target.string());
    if (m.exec)
      fs::permissions(m.target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
  }
}

}  // namespace nimbra::extensions
