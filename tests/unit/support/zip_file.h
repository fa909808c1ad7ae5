#pragma once
// Builds zip archives for tests of the extension installer, member by member, with the names, POSIX
// modes (links included) and sizes a hostile archive could carry. Header-only; links libzip.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbra::test {

struct ZipMember {
  std::string name;
  std::string content;      // a link's target for a link
  uint32_t mode = 0100644;  // POSIX mode: 0100644 file, 0100755 executable, 0120777 link, 0040755 folder
  int repeat = 1;           // the content stored this many times under name, name.1, name.2, ...
};

// Writes the archive; members whose name ends in "/" are folders.
inline void write_zip(const std::filesystem::path& file, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  // Buffers must live until zip_close.
  std::vector<std::string> keep;
  keep.reserve(members.size());
  for (const ZipMember& m : members) {
    keep.push_back(m.content);
    for (int i = 0; i < m.repeat; ++i) {
      std::string name = i == 0 ? m.name : m.name + "." + std::to_string(i);
      zip_int64_t idx;
      if (!name.empty() && name.back() == '/') {
        idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
      } else {
        zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
        idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (idx < 0) zip_source_free(src);
        else zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
      }
      if (idx < 0) {
        std::string e = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("zip add failed: " + e);
      }
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, m.mode << 16);
    }
  }
  if (zip_close(za) != 0) {
    std::string e = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + e);
  }
}

}  // namespace nimbra::test
