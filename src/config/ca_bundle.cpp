/*
 * Picks a CA certificate file and points TLS clients at it through environment variables.
 * setup_ca_bundle passes the ordered candidates to install_ca_bundle, which copies the first
 * regular file among them into the data folder and returns the path to export. A failed copy falls
 * back to the source itself, and when no candidate exists the environment is left as it was.
 */
#include "config/ca_bundle.h"

#include <cstdlib>

#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "platform/crt.h"
#include "platform/files.h"

namespace nimbra::config {

namespace fs = std::filesystem;

std::vector<fs::path> ca_bundle_sources() {
  std::vector<fs::path> out = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/ssl/cert.pem"};
  if (is_installed_build()) out.push_back(app_root() / "resources" / "cacert.pem");
  out.push_back(app_root() / "build" / "cacert.pem");
  return out;
}

fs::path install_ca_bundle(const std::vector<fs::path>& sources, const fs::path& target) {
  auto logger = log::get("nimbra");
  std::error_code ec;
  fs::path source;
  // The error_code overload turns a missing or unreadable candidate into false, so the search goes
  // on to the next one instead of throwing.
  for (const auto& s : sources)
    if (fs::is_regular_file(s, ec)) {
      source = s;
      break;
    }
  if (source.empty()) {
    std::vector<std::string> tried;
    for (const auto& s : sources) tried.push_back("'" + s.string() + "'");
    logger->warn("CA bundle not found: [{}]", join(tried, ", "));
    return {};
  }
  try {
    platform::create_directories_mode(target.parent_path(), 0700);
    std::error_code sec;
    bool exists = fs::exists(target, sec);
    // The short-circuit keeps file_size away from a missing target, where this throwing overload
    // would end in the catch below and skip the copy.
    if (!exists || fs::file_size(target) != fs::file_size(source)) {
      // Not synced: a copy cut short by a crash differs in size from its source and is made again at the
      // next start.
      std::string content = platform::read_file(source);
      platform::write_files_atomic({{target, content}}, 0600, false);
    }
    return target;
  } catch (const std::exception& e) {
    log::with_trace(logger, spdlog::level::warn, "failed to copy CA bundle, using " + source.string(), e);
    return source;
  }
}

void setup_ca_bundle() {
  auto logger = log::get("nimbra");
  // The try also covers data_root, which throws when the data folder is unavailable; start-up then
  // continues without the two variables.
  try {
    fs::path path = install_ca_bundle(ca_bundle_sources(), data_root() / "certs" / "cacert.pem");
    if (path.empty()) return;
    platform::set_environment("SSL_CERT_FILE", path.string());
    platform::set_environment("CURL_CA_BUNDLE", path.string());
    std::error_code ec;
    logger->info("TLS CA bundle={} exists={}", path.string(), fs::exists(path, ec) ? "True" : "False");
  } catch (const std::exception& e) {
    log::with_trace(logger, spdlog::level::warn, "TLS setup skipped", e);
  }
}

}  // namespace nimbra::config
