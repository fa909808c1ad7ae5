/*
 * Loads libcrypto at run time and publishes its functions as one table shared by the whole
 * process. The first call of crypto runs load_crypto_api, which tries the library names in turn
 * through load_first; later calls return the same table or throw the same failure.
 */
#include "platform/posix/crypto_api.h"

#include <mutex>
#include <stdexcept>

namespace nimbra::platform::detail {

std::string load_crypto_api(CryptoApi& api, const std::vector<std::string>& names) {
  // Filled locally first, so api stays untouched when no library provides every symbol.
  CryptoApi t;
  std::string why;
  t.library = load_first(
      names,
      [&t](const SharedLibrary& lib) {
        SymbolBinder bind(lib);
        bind(t.rand_bytes, "RAND_bytes");
        bind(t.cleanse, "OPENSSL_cleanse");
        bind(t.cipher_ctx_new, "EVP_CIPHER_CTX_new");
        bind(t.cipher_ctx_free, "EVP_CIPHER_CTX_free");
        bind(t.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
        bind(t.aes_256_gcm, "EVP_aes_256_gcm");
        bind(t.encrypt_init, "EVP_EncryptInit_ex");
        bind(t.encrypt_update, "EVP_EncryptUpdate");
        bind(t.encrypt_final, "EVP_EncryptFinal_ex");
        bind(t.decrypt_init, "EVP_DecryptInit_ex");
        bind(t.decrypt_update, "EVP_DecryptUpdate");
        bind(t.decrypt_final, "EVP_DecryptFinal_ex");
        bind(t.md_ctx_new, "EVP_MD_CTX_new");
        bind(t.md_ctx_free, "EVP_MD_CTX_free");
        bind(t.sha256, "EVP_sha256");
        bind(t.digest_init, "EVP_DigestInit_ex");
        bind(t.digest_update, "EVP_DigestUpdate");
        bind(t.digest_final, "EVP_DigestFinal_ex");
        return bind.missing();
      },
      why);
  if (!t.library) return why;
  // The library handle moves along with the pointers, which are valid only while it stays loaded.
  api = std::move(t);
  return {};
}

const CryptoApi& crypto() {
  // Never unloaded: libcrypto cleans up at exit on its own, after any thread still using it.
  static CryptoApi& api = *new CryptoApi;
  static std::string failure;
  static std::once_flag once;
  // A failed load is recorded rather than thrown: an exception leaving call_once would make the
  // next call try again.
  std::call_once(once, [] {
    std::string why = load_crypto_api(api, CRYPTO_LIBRARY_NAMES);
    if (!why.empty()) failure = "cannot load libcrypto, the library of the key protection and the digest (" + why + ")";
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return api;
}

}  // namespace nimbra::platform::detail
