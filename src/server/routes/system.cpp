// Health and the in-memory log.
#include <algorithm>

#include "common/log.h"
#include "common/time.h"
#include "config/identity.h"
#include "config/paths.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

Response health(const Request&) {
  return json_response({{"ok", true},
                        {"app", config::APP_NAME},
                        {"version", config::APP_VERSION},
                        {"data_dir", config::data_root().string()},
                        {"frozen", config::is_installed_build()},
                        {"ts", now()}});
}

Response logs(const Request& req) {
  long long lines = req.query_int("lines").value_or(200);
  // The sign is tested before the cast, since a negative number turned into size_t would become a
  // huge count. So -5 gives no records, a missing value gives 200, and a number above
  // log::RING_CAPACITY is cut to it.
  size_t n = lines <= 0 ? 0 : static_cast<size_t>(std::min<long long>(lines, log::RING_CAPACITY));
  return json_response({{"logs", log::ring_entries(n)}});
}

}  // namespace

// The default of 200 and the limit of 600 in the help text are written by hand and must follow the
// values used in logs().
RouteTable routes_system() {
  return {
      {"GET", "/api/health", health, "Tells that the service is up: name, version, data folder", {}, {}, true},
      {"GET",
       "/api/logs",
       logs,
       "The newest records of the in-memory log, oldest first",
       {{"lines", "integer", false, "how many records (default 200, at most 600)"}}},
  };
}

}  // namespace nimbra::server
