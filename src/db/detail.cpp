/*
 * Decodes JSON held in text, testing for a non-empty string first so other values go straight to
 * the fallback.
 */
#include "db/detail.h"

namespace nimbra::db::detail {

Json parse_or(const Json& text, const Json& fallback) {
  if (!text.is_string() || text.get_ref<const std::string&>().empty()) return fallback;
  Json parsed = parse_json_or_discarded(text.get_ref<const std::string&>());
  return parsed.is_discarded() ? fallback : parsed;
}

}  // namespace nimbra::db::detail
