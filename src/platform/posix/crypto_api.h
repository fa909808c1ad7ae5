#pragma once
// libcrypto, loaded on the first key or digest operation rather than linked: the program starts
// without it. The OpenSSL headers serve only for types and constants; every function the key
// protection and the digest call is looked up once into this table. Any thread.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/library.h"

namespace nimbra::platform::detail {

struct CryptoApi {
  // Typed after the headers' own declarations, so a pointer can never disagree with its function.
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::OPENSSL_cleanse) cleanse = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl = nullptr;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm = nullptr;
  decltype(&::EVP_EncryptInit_ex) encrypt_init = nullptr;
  decltype(&::EVP_EncryptUpdate) encrypt_update = nullptr;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final = nullptr;
  decltype(&::EVP_DecryptInit_ex) decrypt_init = nullptr;
  decltype(&::EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;

  std::unique_ptr<SharedLibrary> library;  // keeps the functions valid
};

// The names tried in turn: the runtime library, then the development package's plain name.
inline const std::vector<std::string> CRYPTO_LIBRARY_NAMES = {"libcrypto.so.3", "libcrypto.so"};

// Loads the first of `names` that exports every function of the table. On failure the table is
// empty and the result says why, naming each library tried.
std::string load_crypto_api(CryptoApi& api, const std::vector<std::string>& names);

// The process's table, loaded on first use (thread-safe). Throws std::runtime_error when libcrypto
// cannot be loaded, the same failure on every call.
const CryptoApi& crypto();

}  // namespace nimbra::platform::detail
