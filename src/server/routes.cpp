/*
 * Gathers the routes of every family into one table, built on the first call of all_routes() and
 * shared by all later calls. The order of the list below is the registration order.
 */
#include "server/routes.h"

namespace nimbra::server {

const RouteTable& all_routes() {
  static const RouteTable table = [] {
    RouteTable all;
    for (auto family :
         {routes_system, routes_bootstrap, routes_settings, routes_events, routes_projects, routes_models,
          routes_approvals, routes_runs, routes_openapi, routes_files, routes_memories, routes_search, routes_schedules,
          routes_extensions, routes_lab, routes_config, routes_selftest, routes_cloud}) {
      RouteTable t = family();
      all.insert(all.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
    }
    return all;
  }();
  return table;
}

}  // namespace nimbra::server
