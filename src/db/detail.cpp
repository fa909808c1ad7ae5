#include "db/detail.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace nimbra::db::detail {

std::optional<int64_t> to_whole(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = trim(v.get_ref<const std::string&>());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i >= s.size() || s.size() - i > 18) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

int64_t whole_or(const Json& value, int64_t fallback) { return to_whole(value).value_or(fallback); }

Json parse_or(const Json& text, const Json& fallback) {
  if (!text.is_string() || text.get_ref<const std::string&>().empty()) return fallback;
  Json parsed = parse_json_or_discarded(text.get_ref<const std::string&>());
  return parsed.is_discarded() ? fallback : parsed;
}

}  // namespace nimbra::db::detail
