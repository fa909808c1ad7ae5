// The fake cloud service as a program of its own, for the browser tests. It listens on a free port of
// 127.0.0.1, prints "fake cloud listening on http://127.0.0.1:<port>/nimbra/api" and serves until
// SIGTERM or SIGINT. Point NIMBRA_CLOUD_BASE at the printed address.
//
//   fake_cloud [--account EMAIL:PASSWORD]... [--catalog JSON] [--update VERSION [--installer-size BYTES]]
//
// --catalog sets the `models` list of sign-in answers; --update announces a newer release whose
// installer (BYTES of filler, 3 MiB by default) is served with its true SHA-256.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/cloud_server.h"

using nimbra::Json;
using nimbra::fakes::CloudServer;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  CloudServer cloud;
  std::string version;
  size_t installer_size = 3 * 1048576;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      std::string v = i + 1 < argc ? argv[i + 1] : "";
      if (a == "--account" && i + 1 < argc) {
        size_t colon = v.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("--account wants EMAIL:PASSWORD");
        cloud.add_account(v.substr(0, colon), v.substr(colon + 1));
      } else if (a == "--catalog" && i + 1 < argc) {
        cloud.set_catalog(nimbra::parse_json(v));
      } else if (a == "--update" && i + 1 < argc) {
        version = v;
      } else if (a == "--installer-size" && i + 1 < argc) {
        installer_size = std::stoull(v);
      } else {
        throw std::invalid_argument("unknown argument " + a);
      }
      ++i;
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_cloud: " << e.what() << "\n"
              << "usage: fake_cloud [--account EMAIL:PASSWORD]... [--catalog JSON] [--update VERSION "
                 "[--installer-size BYTES]]\n";
    return 2;
  }
  if (!version.empty()) {
    std::string name = "Nimbra-Setup-" + version + ".exe";
    std::string bytes(installer_size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    cloud.set_installer(name, bytes);
    cloud.set_latest(Json{{"update", true},
                          {"latest",
                           {{"version", version},
                            {"notes", "修复若干问题，提升稳定性。"},
                            {"url", cloud.base() + "/files/" + name},
                            {"filename", name},
                            {"size", bytes.size()},
                            {"sha256", sha256_hex(bytes)},
                            {"force", false}}}});
  }
  std::cout << "fake cloud listening on " << cloud.base() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cloud.stop();
  return 0;
}
