#pragma once
// One route table per API family (routes/<family>.cpp); all_routes() registers them in one place.
#include "server/frame.h"

namespace nimbra::server {

RouteTable routes_system();     // health, logs
RouteTable routes_bootstrap();  // bootstrap
RouteTable routes_settings();   // settings read and save
RouteTable routes_events();     // the event stream
RouteTable routes_projects();   // projects, conversations, messages
RouteTable routes_models();     // model endpoints
RouteTable routes_approvals();  // approval decisions, question answers, pending lists
RouteTable routes_runs();       // chat, plan decisions, stops, run list, context meter

// Every route of the service, in registration order.
const RouteTable& all_routes();

}  // namespace nimbra::server
