#pragma once
// Secrets at rest (model keys, account tokens). On Windows the system's per-user data protection;
// elsewhere AES-256-GCM with a random per-user key kept in <user config>/nimbra/secret.key (folder 0700,
// file 0600), outside the data folder, so a copied data folder carries no usable key.
//
// The protected form is "nmbr1:" followed by Base64 of nonce (12 bytes) | ciphertext | tag (16 bytes);
// on Windows "nmbrw1:" followed by Base64 of the system's protected blob. A text protected on the other
// system counts as protected but reads as a secret without its key (as after a lost key file).
// Text without either marker is a plain secret written by an earlier version and is read as it is.
// Any thread; the key is created on first use (safe against other threads and processes).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace nimbra::platform {

// Markers that start the protected texts of each system, and the one this system writes.
inline constexpr std::string_view POSIX_SECRET_MARKER = "nmbr1:";
inline constexpr std::string_view WINDOWS_SECRET_MARKER = "nmbrw1:";
inline constexpr std::string_view SECRET_MARKER = IS_WINDOWS ? WINDOWS_SECRET_MARKER : POSIX_SECRET_MARKER;

// The protected text of `plain`; the empty text stays empty. Throws std::runtime_error when the
// per-user key cannot be read or created (a secret is never stored in the clear instead).
std::string protect(std::string_view plain);

// The plain text of `stored`: unmarked text is returned unchanged; a marked text that cannot be
// decrypted (other user's key, damaged text) gives "" and logs a warning without the secret.
std::string unprotect(std::string_view stored);

// The same without the warning, telling a text that cannot be decrypted apart: nothing for it, the
// plain text otherwise (so "" only for the empty text). For listings that ask whether a usable key
// is stored.
std::optional<std::string> try_unprotect(std::string_view stored);

// True when `stored` carries either system's protected marker.
bool is_protected(std::string_view stored);

// Where the per-user key file lives (created on first use); empty on Windows, where the system keeps
// the key.
std::filesystem::path secret_key_path();

namespace detail {
// This system's half of unprotect: the plain text of a marked `stored`, or nothing with `why` saying
// what failed (never the secret).
std::optional<std::string> decrypt_secret(std::string_view stored, std::string& why);
}  // namespace detail

}  // namespace nimbra::platform
