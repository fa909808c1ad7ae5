// SHA-256 on POSIX systems: OpenSSL's EVP digest, from libcrypto loaded on first use.
#include <stdexcept>

#include "platform/digest.h"
#include "platform/posix/crypto_api.h"

namespace nimbra::platform {

// Owns one EVP context for as long as the hash lives. Keep `api` declared before `ctx`: members
// are initialised in declaration order, and `ctx` is created through `api`.
struct Sha256::State {
  const detail::CryptoApi& api;
  EVP_MD_CTX* ctx = api.md_ctx_new();
  explicit State(const detail::CryptoApi& a) : api(a) {}
  ~State() { api.md_ctx_free(ctx); }
};

Sha256::Sha256() {
  const detail::CryptoApi& api = detail::crypto();  // throws std::runtime_error when missing
  state_ = std::make_unique<State>(api);
  if (state_->ctx == nullptr || api.digest_init(state_->ctx, api.sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { state_->api.digest_update(state_->ctx, bytes.data(), bytes.size()); }

// Finishes the digest, so call it once, after the last update.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  state_->api.digest_final(state_->ctx, digest, &n);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0x3f becomes "3f", so the 32 bytes of a SHA-256 give 64 characters.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

}  // namespace nimbra::platform
