#pragma once
// SHA-256 through the system's cryptography (OpenSSL on POSIX, CNG on Windows), fed in pieces so a
// download is checked while it streams. One object per digest; any thread.
#include <memory>
#include <string>
#include <string_view>

namespace nimbra::platform {

class Sha256 {
 public:
  // Throws std::runtime_error when the system's digest cannot be set up.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next piece of the input.
  void update(std::string_view bytes);

  // The digest of everything added, as 64 lower-case hex digits. Ends the digest: later calls of
  // update and hex are not allowed.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace nimbra::platform
