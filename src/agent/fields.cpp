/*
 * Turns one field of a JSON record into text, a whole number or a truth value without throwing for
 * a missing key or an unexpected kind. Each reader settles the absent cases first, then tests the
 * value's kind in turn.
 */
#include "agent/fields.h"

#include <cmath>
#include <exception>

#include "common/text.h"

namespace nimbra::agent {

namespace detail {

std::string text_field(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it == record.end() ? std::string() : text_of(*it);
}

int64_t int_field(const Json& record, const char* key, int64_t fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Infinity and NaN have no
    // whole part and give the fallback.
    return std::isfinite(d) ? static_cast<int64_t>(d) : fallback;
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    std::string s = trim(it->get<std::string>());
    if (s.empty()) return fallback;
    try {
      size_t used = 0;
      long long v = std::stoll(s, &used);
      // The whole trimmed text must be a number: "12" gives 12, but "12px" stops after two
      // characters and gives the fallback.
      return used == s.size() ? v : fallback;
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

bool bool_field(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  // Only the length counts here, so the texts "0" and "false" both read as true.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

}  // namespace detail

}  // namespace nimbra::agent
