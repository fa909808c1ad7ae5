// libzip on Windows: linked into the program, so the table points at the linked functions.
#include "extensions/zip_api.h"

namespace nimbra::extensions::detail {

const ZipApi& zip() {
  static const ZipApi api = [] {
    ZipApi t;
    t.open = &::zip_open;
    t.discard = &::zip_discard;
    t.error_init_with_code = &::zip_error_init_with_code;
    t.error_strerror = &::zip_error_strerror;
    t.error_fini = &::zip_error_fini;
    t.get_num_entries = &::zip_get_num_entries;
    t.strerror = &::zip_strerror;
    t.get_name = &::zip_get_name;
    t.file_get_external_attributes = &::zip_file_get_external_attributes;
    t.stat_init = &::zip_stat_init;
    t.stat_index = &::zip_stat_index;
    t.fopen_index = &::zip_fopen_index;
    t.fread = &::zip_fread;
    t.fclose = &::zip_fclose;
    t.file_strerror = &::zip_file_strerror;
    return t;
  }();
  return api;
}

}  // namespace nimbra::extensions::detail
