#pragma once
// The start-up hook the service runs once on its own thread before it reports started, and the
// shutdown hook it runs when it stops by itself.

namespace nimbra::server {

// Brings durable state and background machinery up in order; throws when a step fails, and the
// service then never reports started.
void on_startup();

void on_shutdown();

}  // namespace nimbra::server
