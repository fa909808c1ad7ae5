// Filling the libzip table from a shared library.
#include "extensions/zip_api.h"

namespace nimbra::extensions::detail {

// Binds into a local table, so a failed load leaves `api` as the caller passed it.
std::string load_zip_api(ZipApi& api, const std::vector<std::string>& names) {
  ZipApi t;
  std::string why;
  t.library = platform::load_first(
      names,
      [&t](const platform::SharedLibrary& lib) {
        platform::SymbolBinder bind(lib);
        bind(t.open, "zip_open");
        bind(t.discard, "zip_discard");
        bind(t.error_init_with_code, "zip_error_init_with_code");
        bind(t.error_strerror, "zip_error_strerror");
        bind(t.error_fini, "zip_error_fini");
        bind(t.get_num_entries, "zip_get_num_entries");
        bind(t.strerror, "zip_strerror");
        bind(t.get_name, "zip_get_name");
        bind(t.file_get_external_attributes, "zip_file_get_external_attributes");
        bind(t.stat_init, "zip_stat_init");
        bind(t.stat_index, "zip_stat_index");
        bind(t.fopen_index, "zip_fopen_index");
        bind(t.fread, "zip_fread");
        bind(t.fclose, "zip_fclose");
        bind(t.file_strerror, "zip_file_strerror");
        // Reports the functions this library lacks, which lets load_first judge whether the
        // library will do.
        return bind.missing();
      },
      why);
  if (!t.library) return why;
  // The library handle moves together with the pointers. Were it left in `t`, the library would be
  // released on return and every pointer in `api` would dangle.
  api = std::move(t);
  return {};
}

}  // namespace nimbra::extensions::detail
