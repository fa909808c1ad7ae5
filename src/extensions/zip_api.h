#pragma once
// The libzip functions the archive unpacking calls, as one table. Where libzip is a shared library
// it is loaded on the first archive rather than linked, so the program starts without it and the
// libraries it pulls in; where it is linked in, the table points at the linked functions. zip.h
// serves for types and constants. Any thread.
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/library.h"

namespace nimbra::extensions::detail {

struct ZipApi {
  // Typed after zip.h's own declarations, so a pointer can never disagree with its function.
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;

  std::unique_ptr<platform::SharedLibrary> library;  // keeps the functions valid (none when linked in)
};

// The names tried in turn where libzip is loaded (POSIX systems): the runtime library, then the
// development package's plain name.
inline const std::vector<std::string> ZIP_LIBRARY_NAMES = {"libzip.so.4", "libzip.so"};

// Loads the first of `names` that exports every function of the table. On failure the table is
// empty and the result says why, naming each library tried.
std::string load_zip_api(ZipApi& api, const std::vector<std::string>& names);

// The process's table, ready on first use (thread-safe). Throws std::runtime_error when libzip
// cannot be loaded, the same failure on every call.
const ZipApi& zip();

}  // namespace nimbra::extensions::detail
