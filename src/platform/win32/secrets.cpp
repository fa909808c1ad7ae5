// Secrets at rest on Windows: the system's per-user data protection (CryptProtectData), which keeps the
// key with the user's account; the protected blob is stored as Base64 after its own marker.
#include "platform/secrets.h"

#include <cstdint>
#include <stdexcept>

#include "common/base64.h"
#include "common/log.h"
#include "platform/win32/wide.h"

// After <windows.h>, whose types it needs.
#include <dpapi.h>

namespace nimbra::platform {

namespace {

// Binds every blob to this purpose and format version, as additional entropy.
constexpr std::string_view PURPOSE = "nimbra-secret-v1";

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Frees the system's output blob, wiped first when it held a secret.
struct OutBlob {
  DATA_BLOB blob{0, nullptr};
  bool secret = false;
  ~OutBlob() {
    if (blob.pbData == nullptr) return;
    if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

}  // namespace

std::filesystem::path secret_key_path() { return {}; }

std::string protect(std::string_view plain) {
  if (plain.empty()) return "";
  if (plain.size() > 0x7FFFFFFF) throw std::length_error("secret too long");
  DATA_BLOB in = blob_of(plain), entropy = blob_of(PURPOSE);
  OutBlob out;
  if (!CryptProtectData(&in, L"nimbra", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    win32::throw_last_error("secret protection failed");
  return std::string(SECRET_MARKER) +
         base64_encode(std::string_view(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
}

// Unprotects a marked text; on failure `why` says why (never anything of the secret).
std::optional<std::string> detail::decrypt_secret(std::string_view stored, std::string& why) {
  if (!stored.starts_with(SECRET_MARKER)) {
    // Sealed with the key file of another system, which Windows' protection cannot open.
    why = "a protected secret was stored on another system and cannot be read on Windows";
    return std::nullopt;
  }
  std::optional<std::string> decoded = base64_decode_strict(stored.substr(SECRET_MARKER.size()));
  if (!decoded || decoded->size() > 0x7FFFFFFF) {
    why = "a protected secret is damaged and cannot be read";
    return std::nullopt;
  }
  std::string sealed = std::move(*decoded);
  DATA_BLOB in = blob_of(sealed), entropy = blob_of(PURPOSE);
  OutBlob out;
  out.secret = true;
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    why = "a protected secret does not decrypt for this user (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace nimbra::platform
