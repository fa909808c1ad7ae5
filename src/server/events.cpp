#include "server/events.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/time.h"

namespace nimbra::server {

// ---- subscription ------------------------------------------------------------------------------

Subscription::Wait Subscription::take(std::vector<EventText>& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (queue_.empty() && !closed_) cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (closed_) return Wait::Closed;
  if (queue_.empty()) return Wait::Timeout;
  if (out.empty()) {
    out.swap(queue_);  // the common case: hand the whole buffer over, no copying
  } else {
    out.insert(out.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  return Wait::Events;
}

Subscription::Wait Subscription::poll(std::vector<EventText>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Wait::Closed;
  if (queue_.empty()) return Wait::Timeout;
  if (out.empty()) {
    out.swap(queue_);
  } else {
    out.insert(out.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  return Wait::Events;
}

void Subscription::set_waker(std::function<void()> waker) {
  auto w = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = w;
    due = closed_ || !queue_.empty();
  }
  if (w && due) (*w)();
}

size_t Subscription::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

uint64_t Subscription::dropped() const { return dropped_.load(std::memory_order_relaxed); }

void Subscription::offer(const std::vector<std::pair<uint64_t, EventText>>& events) {
  bool wake = false;
  uint64_t lost = 0;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    wake = queue_.empty();
    for (const auto& [seq, text] : events) {
      if (seq <= start_seq_) continue;
      if (queue_.size() >= limit_) {
        ++lost;
        continue;
      }
      queue_.push_back(text);
    }
    if (queue_.empty()) wake = false;
    if (wake) waker = waker_;
  }
  if (lost) dropped_.fetch_add(lost, std::memory_order_relaxed);
  // The reader waits only on an empty queue, so only the first events after empty need a wake-up.
  if (wake) {
    cv_.notify_one();
    if (waker) (*waker)();
  }
}

void Subscription::close() {
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    std::vector<EventText>().swap(queue_);
    waker.swap(waker_);
  }
  cv_.notify_all();
  if (waker) (*waker)();
}

// ---- bus ---------------------------------------------------------------------------------------

namespace {

constexpr size_t SLICE = 256;  // events serialised before they are offered to the queues

struct Pending {
  uint64_t seq;
  std::string kind;
  Json data;
  double ts;
};

bool plain_name(const std::string& kind) {
  if (kind.empty()) return false;
  for (char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// Writes envelopes as stream text on the delivery thread: {"type", "data", "ts"} in that order, JSON as
// dump_json writes it (non-ASCII kept, invalid UTF-8 replaced). One serializer and one scratch buffer
// serve every event, so each envelope costs a single allocation for its shared text.
class EnvelopeWriter {
 public:
  EnvelopeWriter()
      : serializer_(nlohmann::detail::output_adapter<char, std::string>(scratch_), ' ',
                    Json::error_handler_t::replace) {}

  EventText write(Pending& p) {
    scratch_.clear();
    scratch_ += "data: {\"type\":";
    if (plain_name(p.kind)) {
      scratch_ += '"';
      scratch_ += p.kind;
      scratch_ += '"';
    } else {
      serializer_.dump(Json(p.kind), false, false, 0);
    }
    scratch_ += ",\"data\":";
    if (!truthy(p.data))  // no payload, or an empty (or false) one, is an empty object
      scratch_ += "{}";
    else serializer_.dump(p.data, false, false, 0);
    scratch_ += ",\"ts\":";
    serializer_.dump(Json(p.ts), false, false, 0);
    scratch_ += "}\n\n";
    return std::make_shared<const std::string>(scratch_);
  }

 private:
  std::string scratch_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace

struct EventBus::Impl {
  const size_t queue_limit;
  explicit Impl(size_t limit) : queue_limit(limit) {}

  // Hand-off from publishers to the delivery thread. Publishers hold `inbox_mu` only to append.
  std::mutex inbox_mu;
  std::condition_variable inbox_cv;
  std::condition_variable room_cv;  // publishers held by wait_for_room
  size_t room_waiters = 0;
  std::vector<Pending> inbox;
  uint64_t last_seq = 0;      // sequence number of the latest published event
  bool running = false;       // delivery is on
  bool loop_waiting = false;  // the delivery thread sleeps on inbox_cv
  uint64_t generation = 0;    // bumped by close_loop so an old thread knows to leave
  std::thread thread;
  std::atomic<uint64_t> inbox_dropped{0};

  mutable std::mutex subs_mu;
  std::vector<std::shared_ptr<Subscription>> subs;

  void run(uint64_t gen) {
    pthread_setname_np(pthread_self(), "nimbra-events");
    std::vector<Pending> batch;
    std::vector<std::pair<uint64_t, EventText>> texts;
    std::vector<std::shared_ptr<Subscription>> snapshot;
    EnvelopeWriter writer;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(inbox_mu);
        while (inbox.empty() && running && generation == gen) {
          loop_waiting = true;
          inbox_cv.wait(lock);
          loop_waiting = false;
        }
        if (!running || generation != gen) return;
        batch.swap(inbox);
        if (room_waiters) room_cv.notify_all();
      }
      // Offered in slices, so streams start writing while the rest of a burst is still being written
      // out as text.
      for (size_t from = 0; from < batch.size(); from += SLICE) {
        size_t to = std::min(batch.size(), from + SLICE);
        texts.clear();
        for (size_t i = from; i < to; ++i) {
          try {
            texts.emplace_back(batch[i].seq, writer.write(batch[i]));
          } catch (const std::exception& e) {
            log::get("nimbra.server")->warn("event {} dropped: {}", batch[i].kind, e.what());
          }
        }
        {
          std::lock_guard<std::mutex> lock(subs_mu);
          snapshot = subs;
        }
        for (auto& s : snapshot) s->offer(texts);
      }
      batch.clear();
      snapshot.clear();
    }
  }
};

EventBus::EventBus(size_t queue_limit) : impl_(std::make_unique<Impl>(queue_limit)) {}

EventBus::~EventBus() { close_loop(); }

void EventBus::set_loop() {
  std::lock_guard<std::mutex> lock(impl_->inbox_mu);
  if (impl_->running) return;
  if (impl_->thread.joinable()) impl_->thread.detach();  // a stopped thread still on its way out
  impl_->running = true;
  uint64_t gen = ++impl_->generation;
  impl_->thread = std::thread([this, gen] { impl_->run(gen); });
}

void EventBus::close_loop() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(impl_->inbox_mu);
    impl_->running = false;
    ++impl_->generation;
    impl_->inbox.clear();
    old = std::move(impl_->thread);
  }
  impl_->inbox_cv.notify_all();
  impl_->room_cv.notify_all();
  if (old.joinable()) {
    if (old.get_id() == std::this_thread::get_id()) old.detach();
    else old.join();
  }
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard<std::mutex> lock(impl_->subs_mu);
    subs.swap(impl_->subs);
  }
  for (auto& s : subs) s->close();
}

bool EventBus::delivering() const {
  std::lock_guard<std::mutex> lock(impl_->inbox_mu);
  return impl_->running;
}

void EventBus::publish(const std::string& kind, Json data) {
  try {
    double ts = now();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(impl_->inbox_mu);
      if (!impl_->running) return;  // no loop yet (or closed): dropped
      if (impl_->inbox.size() >= INBOX_LIMIT) {
        impl_->inbox_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      impl_->inbox.push_back(Pending{++impl_->last_seq, kind, std::move(data), ts});
      wake = impl_->loop_waiting;
      impl_->loop_waiting = false;  // one wake-up is enough until the thread sleeps again
    }
    if (wake) impl_->inbox_cv.notify_one();
  } catch (...) {
    // Publishing never fails toward the caller; an event that cannot be queued is lost.
  }
}

void EventBus::wait_for_room(size_t limit, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(impl_->inbox_mu);
  ++impl_->room_waiters;
  impl_->room_cv.wait_for(lock, patience, [&] { return !impl_->running || impl_->inbox.size() <= limit; });
  --impl_->room_waiters;
}

std::shared_ptr<Subscription> EventBus::subscribe() {
  std::lock_guard<std::mutex> subs_lock(impl_->subs_mu);
  uint64_t start;
  {
    // Read under the inbox lock: every event published after this point has a higher number, and
    // its delivery snapshot (taken after it left the inbox) already holds this subscription.
    std::lock_guard<std::mutex> lock(impl_->inbox_mu);
    start = impl_->last_seq;
  }
  std::shared_ptr<Subscription> sub(new Subscription(impl_->queue_limit, start));
  impl_->subs.push_back(sub);
  return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  if (!sub) return;
  {
    std::lock_guard<std::mutex> lock(impl_->subs_mu);
    auto& v = impl_->subs;
    v.erase(std::remove(v.begin(), v.end(), sub), v.end());
  }
  sub->close();
}

size_t EventBus::subscriber_count() const {
  std::lock_guard<std::mutex> lock(impl_->subs_mu);
  return impl_->subs.size();
}

EventBus& BUS() {
  // Never destroyed: publishers on background threads may outlive static destruction.
  static EventBus* bus = new EventBus();
  return *bus;
}

void event(const std::string& kind, Json payload) { BUS().publish(kind, std::move(payload)); }

}  // namespace nimbra::server
