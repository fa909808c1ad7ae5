#include "server/events.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/time.h"
#include "platform/threads.h"

namespace nimbra::server {

// ---- subscription ------------------------------------------------------------------------------

namespace {

// A queue emptied by its reader keeps at most this much room; a burst's larger buffer goes back.
constexpr size_t KEEP_QUEUE = 256;

// Moves everything queued to the end of `out`. The common case hands the whole buffer over.
void move_queue(std::vector<EventText>& queue, std::vector<EventText>& out) {
  if (out.empty()) {
    out.swap(queue);
    if (queue.capacity() > KEEP_QUEUE) std::vector<EventText>().swap(queue);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  if (queue.capacity() > KEEP_QUEUE) std::vector<EventText>().swap(queue);
  else queue.clear();
}

}  // namespace

Subscription::Wait Subscription::take(std::vector<EventText>& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (queue_.empty() && !closed_) cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (closed_) return Wait::Closed;
  if (queue_.empty()) return Wait::Timeout;
  move_queue(queue_, out);
  return Wait::Events;
}

Subscription::Wait Subscription::poll(std::vector<EventText>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Wait::Closed;
  if (queue_.empty()) return Wait::Timeout;
  move_queue(queue_, out);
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

void Subscription::offer(const std::pair<uint64_t, EventText>* events, size_t n) {
  // Sequence numbers rise through `events`: only its first few can predate the subscription.
  size_t first = 0;
  while (first < n && events[first].first <= start_seq_) ++first;
  if (first == n) return;
  bool wake = false;
  uint64_t lost = 0;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    wake = queue_.empty();
    // Once full, every later event of the offer is lost too: the queue keeps the oldest ones.
    size_t room = queue_.size() < limit_ ? limit_ - queue_.size() : 0;
    size_t fits = std::min(room, n - first);
    for (size_t i = first; i < first + fits; ++i) queue_.push_back(events[i].second);
    lost = n - first - fits;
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

// ---- stream text -------------------------------------------------------------------------------

namespace {

// A growable byte buffer written through a pointer: the writer below puts bytes one at a time, which
// std::string (whose members are not inlined here) makes a call each.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(data_); }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
  void resize(size_t n) { size_ = n; }  // shrinking only

  // Room for `n` more bytes.
  void need(size_t n) {
    if (cap_ - size_ < n) [[unlikely]]
      grow(n);
  }
  void put(char c) {
    need(1);
    data_[size_++] = c;
  }
  void put_unchecked(char c) { data_[size_++] = c; }
  void put(const char* p, size_t n) {
    need(n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    size_t cap = std::max(std::max(cap_ * 2, size_ + n), size_t{256});
    char* grown = static_cast<char*>(std::realloc(data_, cap));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    cap_ = cap;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// True when none of the eight bytes of `v` needs a second look inside a JSON string: no control
// character, quote, backslash or byte of a multi-byte sequence.
inline bool plain8(uint64_t v) {
  constexpr uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  uint64_t control = (v - ONES * 0x20) & ~v & HIGH;
  uint64_t q = v ^ (ONES * '"');
  uint64_t quote = (q - ONES) & ~q & HIGH;
  uint64_t b = v ^ (ONES * '\\');
  uint64_t backslash = (b - ONES) & ~b & HIGH;
  return ((control | quote | backslash | (v & HIGH))) == 0;
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte at or above 0x80), 0 when it is not one:
// overlong forms, surrogates and code points past U+10FFFF are not.
inline size_t utf8_sequence(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The library's own writer, for what the fast path does not take on (text that is not valid UTF-8,
// binary values): its replacement rules then apply unchanged.
void put_by_library(TextBuffer& out, const Json& value) {
  std::string text;
  nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                                Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  out.put(text);
}

// Puts `s` as a JSON string; false (with `out` as it was) when it is not valid UTF-8.
bool put_string(TextBuffer& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.put('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (plain8(v)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8_sequence(p + i, n - i);
      if (!len) {
        out.resize(mark);
        return false;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.put(s.data() + run, i - run);
    out.need(6);
    out.put_unchecked('\\');
    switch (c) {
      case '"':
        out.put_unchecked('"');
        break;
      case '\\':
        out.put_unchecked('\\');
        break;
      case '\b':
        out.put_unchecked('b');
        break;
      case '\t':
        out.put_unchecked('t');
        break;
      case '\n':
        out.put_unchecked('n');
        break;
      case '\f':
        out.put_unchecked('f');
        break;
      case '\r':
        out.put_unchecked('r');
        break;
      default:
        out.put_unchecked('u');
        out.put_unchecked('0');
        out.put_unchecked('0');
        out.put_unchecked(HEX[c >> 4]);
        out.put_unchecked(HEX[c & 0xF]);
    }
    run = ++i;
  }
  out.put(s.data() + run, n - run);
  out.put('"');
  return true;
}

void put_text(TextBuffer& out, const std::string& s) {
  if (!put_string(out, s)) put_by_library(out, Json(s));
}

void put_double(TextBuffer& out, double x) {
  if (!std::isfinite(x)) return out.put("null", 4);
  out.need(64);
  char* begin = const_cast<char*>(out.data()) + out.size();
  char* end = nlohmann::detail::to_chars(begin, begin + 64, x);
  out.resize(out.size() + static_cast<size_t>(end - begin));
}

template <typename Int>
void put_integer(TextBuffer& out, Int x) {
  out.need(24);
  char* begin = const_cast<char*>(out.data()) + out.size();
  auto r = std::to_chars(begin, begin + 24, x);
  out.resize(out.size() + static_cast<size_t>(r.ptr - begin));
}

void put_json(TextBuffer& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.put('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.put(',');
        first = false;
        put_text(out, key);
        out.put(':');
        put_json(out, member);
      }
      return out.put('}');
    }
    case Json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const auto& v : value.get_ref<const Json::array_t&>()) {
        if (!first) out.put(',');
        first = false;
        put_json(out, v);
      }
      return out.put(']');
    }
    case Json::value_t::string:
      return put_text(out, value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? out.put("true", 4) : out.put("false", 5);
    case Json::value_t::number_integer:
      return put_integer(out, value.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return put_integer(out, value.get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
      return put_double(out, value.get<Json::number_float_t>());
    case Json::value_t::null:
      return out.put("null", 4);
    default:  // binary, discarded
      return put_by_library(out, value);
  }
}

void put_event(TextBuffer& out, const std::string& kind, const Json& data, double ts) {
  static constexpr std::string_view HEAD = "data: {\"type\":", DATA = ",\"data\":", TS = ",\"ts\":", END = "}\n\n";
  out.put(HEAD);
  put_text(out, kind);
  out.put(DATA);
  if (!truthy(data)) out.put("{}", 2);  // no payload, or an empty (or false) one, is an empty object
  else put_json(out, data);
  out.put(TS);
  put_double(out, ts);
  out.put(END);
}

}  // namespace

void append_json(std::string& out, const Json& value) {
  TextBuffer buf;
  put_json(buf, value);
  out.append(buf.data(), buf.size());
}

void append_event_text(std::string& out, const std::string& kind, const Json& data, double ts) {
  TextBuffer buf;
  put_event(buf, kind, data, ts);
  out.append(buf.data(), buf.size());
}

// ---- bus ---------------------------------------------------------------------------------------

namespace {

constexpr size_t SLICE = 256;                            // events offered to the queues at a time
constexpr auto GATHER = std::chrono::microseconds(100);  // the longest an event waits for a slice to fill
constexpr size_t KEEP_BATCH = 4096;                      // a delivered burst's list keeps at most this much room
constexpr size_t KEEP_SCRATCH = size_t{64} << 10;
constexpr auto IDLE_TRIM = std::chrono::seconds(1);

using Stamped = std::pair<uint64_t, EventText>;  // sequence number, stream text

// Event texts are recycled: the stream thread that drops a text's last reference hands its node back,
// and a later event is written into it. A steady flow then allocates nothing, and publishers do not
// contend inside the allocator with the stream threads that free what they allocated.
struct TextNode {
  std::string text;
  TextNode* next = nullptr;
  alignas(std::max_align_t) unsigned char block[64];  // the shared pointer's control block
};

constexpr size_t POOL_LIMIT = 4096;     // nodes kept for reuse at most
constexpr size_t RECYCLE_BYTES = 1024;  // a node whose text grew beyond this is freed, not kept

class TextPool {
 public:
  // Any thread, without a lock.
  void give_back(TextNode* node) noexcept {
    if (node->text.capacity() > RECYCLE_BYTES || kept_.load(std::memory_order_relaxed) >= POOL_LIMIT) {
      delete node;
      return;
    }
    kept_.fetch_add(1, std::memory_order_relaxed);
    node->next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // A kept node, or a new one.
  TextNode* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ready_) ready_ = returned_.exchange(nullptr, std::memory_order_acquire);
      if (TextNode* node = ready_) {
        ready_ = node->next;
        kept_.fetch_sub(1, std::memory_order_relaxed);
        return node;
      }
    }
    return new TextNode();
  }

  // Frees every kept node (the bus is idle).
  void trim() noexcept {
    TextNode* list;
    {
      std::lock_guard<std::mutex> lock(mu_);
      list = ready_;
      ready_ = nullptr;
    }
    for (TextNode* more = returned_.exchange(nullptr, std::memory_order_acquire); list || more;) {
      if (!list) std::swap(list, more);
      TextNode* next = list->next;
      delete list;
      kept_.fetch_sub(1, std::memory_order_relaxed);
      list = next;
    }
  }

  size_t kept() const { return kept_.load(std::memory_order_relaxed); }

 private:
  std::atomic<TextNode*> returned_{nullptr};  // pushed by any thread, taken whole
  std::mutex mu_;                             // publishers taking from `ready_`
  TextNode* ready_ = nullptr;
  std::atomic<size_t> kept_{0};  // nodes in both lists
};

TextPool& POOL() {
  static TextPool* pool = new TextPool();  // never destroyed: texts may be released at exit
  return *pool;
}

// Places a text's control block in its node and hands the node back when the block goes.
template <typename T>
struct NodeAllocator {
  using value_type = T;
  TextNode* node;
  explicit NodeAllocator(TextNode* n) : node(n) {}
  template <typename U>
  NodeAllocator(const NodeAllocator<U>& other) : node(other.node) {}
  T* allocate(size_t) {
    static_assert(sizeof(T) <= sizeof(TextNode::block) && alignof(T) <= alignof(std::max_align_t));
    return reinterpret_cast<T*>(node->block);
  }
  void deallocate(T*, size_t) noexcept { POOL().give_back(node); }
  template <typename U>
  bool operator==(const NodeAllocator<U>& other) const {
    return node == other.node;
  }
};

struct KeepText {
  void operator()(const std::string*) const noexcept {}  // the node keeps its text for the next one
};

// Writes one event's text in the publishing thread's reused buffer, then into a recycled node.
EventText event_text(const std::string& kind, const Json& data, double ts) {
  thread_local TextBuffer scratch;
  scratch.clear();
  put_event(scratch, kind, data, ts);
  TextNode* node = POOL().take();
  try {
    node->text.assign(scratch.data(), scratch.size());
  } catch (...) {
    delete node;
    throw;
  }
  if (scratch.capacity() > KEEP_SCRATCH) scratch.release();
  return EventText(&node->text, KeepText{}, NodeAllocator<char>(node));
}

}  // namespace

struct EventBus::Impl {
  const size_t queue_limit;
  explicit Impl(size_t limit) : queue_limit(limit) {}

  // Hand-off from publishers to the delivery thread. Publishers hold `inbox_mu` only to append.
  std::mutex inbox_mu;
  std::condition_variable inbox_cv;
  std::condition_variable room_cv;  // publishers held by wait_for_room
  size_t room_waiters = 0;
  std::vector<Stamped> inbox;
  size_t inbox_bytes = 0;     // text waiting in `inbox`
  uint64_t last_seq = 0;      // sequence number of the latest published event
  bool running = false;       // delivery is on
  bool loop_waiting = false;  // the delivery thread sleeps on inbox_cv
  bool gathering = false;     // it waits for a slice to fill (at most GATHER)
  uint64_t generation = 0;    // bumped by close_loop so an old thread knows to leave
  std::thread thread;
  std::atomic<uint64_t> inbox_dropped{0};
  // Subscriptions open, changed under `inbox_mu` (subscribe counts itself there before it reads
  // `last_seq`); an event numbered while it is 0 can reach no one, so its text is never written.
  std::atomic<size_t> listeners{0};

  mutable std::mutex subs_mu;
  std::vector<std::shared_ptr<Subscription>> subs;
  uint64_t subs_version = 0;  // bumped by every change of `subs`

  void run(uint64_t gen) {
    platform::set_thread_name("nimbra-events");
    std::vector<Stamped> batch;
    std::vector<std::shared_ptr<Subscription>> snapshot;  // copied again only when `subs` changed
    uint64_t snapshot_version = ~uint64_t{0};
    while (true) {
      {
        std::unique_lock<std::mutex> lock(inbox_mu);
        while (inbox.empty() && running && generation == gen) {
          loop_waiting = true;
          // After a second without events the texts kept for reuse go back to the system.
          bool idle =
              !inbox_cv.wait_for(lock, IDLE_TRIM, [&] { return !inbox.empty() || !running || generation != gen; });
          loop_waiting = false;
          if (idle && (POOL().kept() || !snapshot.empty())) {
            lock.unlock();
            POOL().trim();
            {
              std::lock_guard<std::mutex> subs_lock(subs_mu);
              snapshot = subs;  // lets go of closed subscriptions
              snapshot_version = subs_version;
            }
            lock.lock();
          }
        }
        // A burst goes on arriving: gather a slice of it (or what comes within GATHER) first, so the
        // publishers of a burst append without waking this thread event by event.
        if (inbox.size() < SLICE && running && generation == gen) {
          gathering = true;
          inbox_cv.wait_for(lock, GATHER, [&] { return inbox.size() >= SLICE || !running || generation != gen; });
          gathering = false;
        }
        if (!running || generation != gen) return;
        batch.swap(inbox);
        inbox_bytes = 0;
        if (room_waiters) room_cv.notify_all();
      }
      // Taken after the batch left the inbox, so it holds every subscription the batch may reach.
      {
        std::lock_guard<std::mutex> lock(subs_mu);
        if (snapshot_version != subs_version) {
          snapshot = subs;
          snapshot_version = subs_version;
        }
      }
      // Offered in slices, so streams start writing while the rest of a burst is still being offered.
      for (size_t from = 0; from < batch.size(); from += SLICE) {
        size_t count = std::min(SLICE, batch.size() - from);
        for (auto& s : snapshot) s->offer(batch.data() + from, count);
      }
      // The texts go with the list; a burst's room goes back, so the next swap hands publishers a
      // small list again.
      if (batch.capacity() > KEEP_BATCH) std::vector<Stamped>().swap(batch);
      else batch.clear();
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
    std::vector<Stamped>().swap(impl_->inbox);
    impl_->inbox_bytes = 0;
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
    ++impl_->subs_version;
    std::lock_guard<std::mutex> inbox_lock(impl_->inbox_mu);
    impl_->listeners.store(0, std::memory_order_relaxed);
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
    // Written before the lock, so publishers only append under it. A stream that subscribes meanwhile
    // is seen under the lock below, and the text is written then.
    EventText text;
    if (impl_->listeners.load(std::memory_order_relaxed)) text = event_text(kind, data, ts);
    bool wake = false;
    std::unique_lock<std::mutex> lock(impl_->inbox_mu);
    if (!impl_->running) return;  // no loop yet (or closed): dropped
    if (!impl_->listeners.load(std::memory_order_relaxed)) {
      ++impl_->last_seq;  // no one to deliver to, and later subscribers start after it
      return;
    }
    if (!text) {
      lock.unlock();
      text = event_text(kind, data, ts);
      lock.lock();
      if (!impl_->running) return;
    }
    if (impl_->inbox.size() >= INBOX_LIMIT || impl_->inbox_bytes + text->size() > INBOX_BYTES) {
      impl_->inbox_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    impl_->inbox_bytes += text->size();
    impl_->inbox.emplace_back(++impl_->last_seq, std::move(text));
    wake = impl_->loop_waiting || (impl_->gathering && impl_->inbox.size() == SLICE);
    impl_->loop_waiting = false;  // one wake-up is enough until the thread sleeps again
    lock.unlock();
    if (wake) impl_->inbox_cv.notify_one();
  } catch (const std::exception& e) {
    // Publishing never fails toward the caller; an event that cannot be written or queued is lost.
    try {
      log::get("nimbra.server")->warn("event {} dropped: {}", kind, e.what());
    } catch (...) {
    }
  } catch (...) {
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
    impl_->listeners.store(impl_->subs.size() + 1, std::memory_order_relaxed);
  }
  std::shared_ptr<Subscription> sub(new Subscription(impl_->queue_limit, start));
  impl_->subs.push_back(sub);
  ++impl_->subs_version;
  return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  if (!sub) return;
  {
    std::lock_guard<std::mutex> lock(impl_->subs_mu);
    auto& v = impl_->subs;
    v.erase(std::remove(v.begin(), v.end(), sub), v.end());
    ++impl_->subs_version;
    std::lock_guard<std::mutex> inbox_lock(impl_->inbox_mu);
    impl_->listeners.store(v.size(), std::memory_order_relaxed);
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
