#include "server/routes.h"

namespace nimbra::server {

const RouteTable& all_routes() {
  static const RouteTable table = [] {
    RouteTable all;
    for (auto family : {routes_system}) {
      RouteTable t = family();
      all.insert(all.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
    }
    return all;
  }();
  return table;
}

}  // namespace nimbra::server
