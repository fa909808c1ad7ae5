#pragma once
// The event bus: any thread publishes, every open event stream (GET /api/events) receives. Publishing
// writes the envelope as stream text once, on the caller's thread (and only while some stream is
// subscribed), then hands the finished text to the bus's delivery thread ("nimbra-events"), which offers
// the same text to every subscriber queue. Each queue is bounded; a full queue drops events for that
// subscriber only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace nimbra::server {

// One serialised event as a stream writes it: "data: {...}\n\n", shared by every subscriber.
using EventText = std::shared_ptr<const std::string>;

// Appends `value` as JSON, byte for byte as dump_json writes it (compact, non-ASCII kept, invalid UTF-8
// replaced), without its escaping pass over text that needs none.
void append_json(std::string& out, const Json& value);

// Appends one event's stream text: data: {"type":…,"data":…,"ts":…} and a blank line. A null or empty
// payload is written as {}.
void append_event_text(std::string& out, const std::string& kind, const Json& data, double ts);

// One open stream's queue. Filled by the delivery thread only; read by its one stream.
class Subscription {
 public:
  enum class Wait { Events, Timeout, Closed };

  // Waits up to `timeout` for queued events and moves all of them to the end of `out`. Events when
  // some were taken, Timeout when none came, Closed once the subscription was removed (or the bus
  // stopped delivering). The owning stream's thread only.
  Wait take(std::vector<EventText>& out, std::chrono::milliseconds timeout);

  // The same without waiting, for a stream driven by an event loop: Events when some were moved to
  // `out`, Timeout when none is queued, Closed once removed. The owning stream only.
  Wait poll(std::vector<EventText>& out);

  // For a stream that does not wait in take(): `waker` is called when events arrive in an empty queue
  // and when the subscription closes (at once if either already holds). It runs on the delivery or the
  // closing thread, without any lock held, and must return at once. Any thread.
  void set_waker(std::function<void()> waker);

  size_t queued() const;     // events waiting now
  uint64_t dropped() const;  // events lost to a full queue so far

 private:
  friend class EventBus;
  Subscription(size_t limit, uint64_t start_seq) : limit_(limit), start_seq_(start_seq) {}
  // Appends what fits of the `n` events (those published after the subscription began, in sequence
  // order); wakes the reader.
  void offer(const std::pair<uint64_t, EventText>* events, size_t n);
  void close();

  const size_t limit_;
  const uint64_t start_seq_;  // events with a sequence number up to this one predate the subscription
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventText> queue_;
  std::shared_ptr<const std::function<void()>> waker_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

class EventBus {
 public:
  static constexpr size_t QUEUE_LIMIT = 4000;
  // Events waiting for the delivery thread beyond this many, or beyond this much text, are dropped (a
  // guard against a publisher outrunning delivery for good; never reached in normal use).
  static constexpr size_t INBOX_LIMIT = 262144;
  static constexpr size_t INBOX_BYTES = size_t{64} << 20;

  explicit EventBus(size_t queue_limit = QUEUE_LIMIT);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Starts delivery (the start-up hook calls it); events published before are dropped. Calling it
  // while delivering changes nothing. Any thread.
  void set_loop();
  // Stops delivery: pending events are dropped, every subscription is closed (its stream ends), and
  // later events are dropped until set_loop runs again. Any thread.
  void close_loop();
  bool delivering() const;

  // Publishes {type, data, ts} with ts taken now; a null or empty payload is sent as {}. The text is
  // written here, on the caller's thread; with no stream subscribed nothing is written. Any thread;
  // never blocks beyond a short internal hand-off, never throws, takes no lock a publisher could hold.
  void publish(const std::string& kind, Json data = Json::object());

  // Holds the caller while more than `limit` events wait for the delivery thread, for at most
  // `patience`; returns at once when delivery is off. For publishers that can slow down (a child's
  // output), so that a flood is paced by delivery instead of piling up in memory. Any thread.
  void wait_for_room(size_t limit, std::chrono::milliseconds patience);

  // A new queue that receives the events published from now on. Any thread.
  std::shared_ptr<Subscription> subscribe();
  // Removes (and closes) the queue; removing one that is not there is no error. Any thread.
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
