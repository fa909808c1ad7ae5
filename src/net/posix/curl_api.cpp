/*
 * Fills a table of libcurl function pointers from the first library that offers all of them, and
 * initialises libcurl once for the process. curl() runs load_curl_api() under a once-flag, then
 * either hands out the shared table or throws the stored failure.
 */
#include "net/posix/curl_api.h"

#include <mutex>

#include "net/http.h"

namespace nimbra::net::detail {

std::string load_curl_api(CurlApi& api, const std::vector<std::string>& names) {
  // Binding goes into a local table that is moved out only on success, so a failed load leaves the
  // caller's table untouched.
  CurlApi t;
  std::string why;
  t.library = platform::load_first(
      names,
      [&t](const platform::SharedLibrary& lib) {
        platform::SymbolBinder bind(lib);
        bind(t.global_init, "curl_global_init");
        bind(t.easy_init, "curl_easy_init");
        bind(t.easy_cleanup, "curl_easy_cleanup");
        bind(t.easy_setopt, "curl_easy_setopt");
        bind(t.easy_getinfo, "curl_easy_getinfo");
        bind(t.easy_strerror, "curl_easy_strerror");
        bind(t.multi_init, "curl_multi_init");
        bind(t.multi_cleanup, "curl_multi_cleanup");
        bind(t.multi_add_handle, "curl_multi_add_handle");
        bind(t.multi_remove_handle, "curl_multi_remove_handle");
        bind(t.multi_perform, "curl_multi_perform");
        bind(t.multi_poll, "curl_multi_poll");
        bind(t.multi_info_read, "curl_multi_info_read");
        bind(t.multi_strerror, "curl_multi_strerror");
        bind(t.slist_append, "curl_slist_append");
        bind(t.slist_free_all, "curl_slist_free_all");
        return bind.missing();
      },
      why);
  if (!t.library) return why;
  api = std::move(t);
  return {};
}

const CurlApi& curl() {
  // Never unloaded: threads still inside libcurl while the process exits must not lose it.
  static CurlApi& api = *new CurlApi;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why = load_curl_api(api, CURL_LIBRARY_NAMES);
    if (!why.empty()) {
      failure = "cannot load libcurl, the HTTP client's library (" + why + ")";
      // A normal return marks the flag as done, so a failed load is not tried again; the text kept
      // in `failure` is thrown on each later call.
      return;
    }
    CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      failure = std::string("cannot initialise libcurl: ") + api.easy_strerror(rc);
    }
  });
  if (!failure.empty()) throw NetError(ErrorKind::Other, failure);
  return api;
}

}  // namespace nimbra::net::detail
