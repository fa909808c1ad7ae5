#pragma once
// Base64 (the standard alphabet, with padding) for data URLs, uploads and protected secrets. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace nimbra {

// Padded Base64 of `bytes`.
std::string base64_encode(std::string_view bytes);

// The bytes of `text`, skipping ASCII blanks (wrapped lines) and tolerating missing final padding; nothing
// for a foreign character, data after the padding or a length no encoder makes.
std::optional<std::string> base64_decode(std::string_view text);

// The same for text that must be exactly what base64_encode writes: no blanks, padded to a multiple of 4.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace nimbra
