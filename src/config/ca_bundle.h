#pragma once
// The CA bundle the program's HTTP calls and its child processes verify TLS against.
#include <filesystem>
#include <string>
#include <vector>

namespace nimbra::config {

// Places a bundle may come from, first match wins: the system's bundle, then the program's own copy.
std::vector<std::filesystem::path> ca_bundle_sources();

// Copies the first existing source to `target` when the target is missing or its size differs, and
// returns the path to use (the source itself when the copy fails; "" when no source exists). Logs
// as it goes; never throws.
std::filesystem::path install_ca_bundle(const std::vector<std::filesystem::path>& sources,
                                        const std::filesystem::path& target);

// install_ca_bundle into certs/cacert.pem of the data folder, then points SSL_CERT_FILE and
// CURL_CA_BUNDLE at the result for this process and its children.
void setup_ca_bundle();

}  // namespace nimbra::config
