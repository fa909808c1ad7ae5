#pragma once
// One route table per API family (routes/<family>.cpp); all_routes() registers them in one place.
#include "server/frame.h"

namespace nimbra::server {

RouteTable routes_system();      // health, logs
RouteTable routes_bootstrap();   // bootstrap
RouteTable routes_settings();    // settings read and save
RouteTable routes_events();      // the event stream
RouteTable routes_projects();    // projects, conversations, messages
RouteTable routes_models();      // model endpoints
RouteTable routes_approvals();   // approval decisions, question answers, pending lists
RouteTable routes_runs();        // chat, plan decisions, stops, run list, context meter
RouteTable routes_openapi();     // the API description
RouteTable routes_files();       // workspace files, terminal, picked files
RouteTable routes_memories();    // memories, audit, notes, recordings, minutes
RouteTable routes_search();      // code search, web search and page fetch as direct tool runs
RouteTable routes_schedules();   // scheduled prompts, statistics
RouteTable routes_extensions();  // extensions: install, enable, delete, discover
RouteTable routes_lab();         // code lab: runtimes, lab files, runs, packages, preview; workspace scripts
RouteTable routes_cloud();       // cloud account, devices, usage, legal texts, updates
RouteTable routes_config();      // configuration export, import and secret scan
RouteTable routes_selftest();    // the self-test

// Every route of the service, in registration order.
const RouteTable& all_routes();

// The OpenAPI 3.1 document of `routes`: one operation per route with its summary, path and query
// parameters and JSON body fields.
Json openapi_document(const RouteTable& routes);

}  // namespace nimbra::server
