#pragma once
// One route table per API family (routes/<family>.cpp); all_routes() registers them in one place.
#include "server/frame.h"

namespace nimbra::server {

RouteTable routes_system();  // health, logs

// Every route of the service, in registration order.
const RouteTable& all_routes();

}  // namespace nimbra::server
