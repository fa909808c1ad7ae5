#pragma once
// Identifiers: a prefix plus the first N lowercase hexadecimal digits of a random UUID.
#include <string>

namespace nimbra {

// Random lowercase hexadecimal digits from a cryptographically seeded generator. Any thread.
std::string random_hex(size_t digits);

// A random version-4 UUID in its canonical 36-character form.
std::string uuid4();

// prefix + the first `digits` hex digits of a fresh UUID, e.g. new_id("proj-", 10).
std::string new_id(const std::string& prefix, size_t digits);

}  // namespace nimbra
