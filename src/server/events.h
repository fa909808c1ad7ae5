#pragma once
// The event bus: any thread publishes, every open event stream (GET /api/events) receives. Publishing
// never blocks and never serialises on the caller's thread; each subscriber has its own bounded queue,
// and a full queue drops events for that subscriber only.
#include <memory>
#include <string>

#include "common/json.h"

namespace nimbra::server {

class Subscription;  // one open stream's queue

class EventBus {
 public:
  static constexpr size_t QUEUE_LIMIT = 4000;

  EventBus();
  ~EventBus();
  // Starts delivery (the start-up hook calls it); events published before are dropped.
  void set_loop();
  // Publishes {type, data, ts}; any thread; never blocks, never throws.
  void publish(const std::string& kind, Json data = Json::object());
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& sub);
  size_t subscriber_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide bus.
EventBus& BUS();

// Publishes `kind` with `payload` on BUS.
void event(const std::string& kind, Json payload = Json::object());

}  // namespace nimbra::server
