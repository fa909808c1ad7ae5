#include "fakes/chat_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/text.h"
#include "common/time.h"

namespace nimbra::fakes {

namespace {

// Splits `text` into `pieces` parts of nearly equal character counts (never inside a character).
std::vector<std::string> split_chars(const std::string& text, size_t pieces) {
  // Empty text comes back as one empty part, and pieces = 0 counts as 1.
  size_t n = utf8_length(text);
  if (pieces <= 1 || n <= 1) return {text};
  if (pieces > n) pieces = n;
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < pieces; ++i) {
    // Multiplying before dividing spreads the remainder and makes the last end equal n: 5
    // characters in 3 pieces end at 1, 3 and 5, so the parts hold 1, 2 and 2.
    size_t end = n * (i + 1) / pieces;
    out.push_back(utf8_substr(text, start, end - start));
    start = end;
  }
  return out;
}

// A fresh self-signed certificate for 127.0.0.1 and localhost, written as PEM files into `dir`.
void make_certificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (!pkey) throw std::runtime_error("fake TLS: key generation failed");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()) + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // CA:TRUE with keyCertSign lets the certificate act as its own trust anchor. The alternative
  // names cover both ways of addressing the server, since clients check the host against them.
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ex) {
      X509_add_ext(x, ex, -1);
      X509_EXTENSION_free(ex);
    }
  }
  // The signature covers the fields and extensions above, so signing comes last.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "wb");
  if (f) {
    PEM_write_X509(f, x);
    std::fclose(f);
  }
  f = std::fopen(key_path.c_str(), "wb");
  if (f) {
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
}

}  // namespace

// ---- Reply ----

Reply Reply::stream() { return Reply(); }

Reply Reply::text(const std::string& content, size_t pieces, const std::string& finish) {
  Reply r = stream();
  if (!content.empty()) r.content(content, pieces);
  if (!finish.empty()) r.finish(finish);
  r.done();
  return r;
}

Reply Reply::tool(const std::string& id, const std::string& name, const std::string& arguments, size_t pieces) {
  Reply r = stream();
  r.tool_call(0, id, name, arguments, pieces).finish("tool_calls").done();
  return r;
}

// Clearing streamed_ makes serve() send body_ whole and ignore pieces_, so builders that add
// pieces have no effect on such a reply. Status, headers and the first-byte delay still apply.
Reply Reply::error(int status, const std::string& body, const std::string& content_type) {
  Reply r;
  r.streamed_ = false;
  r.status_ = status;
  r.body_ = body;
  r.content_type_ = content_type;
  return r;
}

Reply Reply::json(const Json& body, int status) { return error(status, dump_json(body), "application/json"); }

Reply Reply::completion(const std::string& content) {
  return json({{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", "fake-model"},
               {"choices", Json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
}

Reply Reply::completion_message(const Json& message, const std::string& finish, const Json& usage) {
  Json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices",
       Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish.empty() ? Json() : Json(finish)}}})}};
  if (!usage.empty()) body["usage"] = usage;
  return json(body);
}

// Reads model_ at the moment of the call, so a later model() leaves chunks already built as they
// are.
Json Reply::delta_chunk(const Json& delta, const Json& finish) const {
  Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", model_},
          {"choices", Json::array({choice})}};
}

// The second line end makes the blank line that closes a server-sent event. eol_ is baked in here,
// so line_end() has to come before the events it should affect.
Reply& Reply::event(const Json& chunk) { return raw("data: " + dump_json(chunk) + eol_ + eol_); }

Reply& Reply::content(const std::string& text, size_t pieces) {
  for (const auto& part : split_chars(text, pieces)) event(delta_chunk({{"content", part}}));
  return *this;
}

Reply& Reply::reasoning(const std::string& text, const std::string& field, bool as_object) {
  Json value = as_object ? Json{{"content", text}} : Json(text);
  return event(delta_chunk({{field, value}}));
}

// A client joins the fragments by `index`. Arguments {"a":1} in 2 pieces give three events: id and
// name with empty arguments, then {"a and then ":1}.
Reply& Reply::tool_call(int index, const std::string& id, const std::string& name, const std::string& arguments,
                        size_t pieces) {
  Json first = {{"index", index}};
  if (!id.empty()) first["id"] = id;
  first["type"] = "function";
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = "";
  first["function"] = fn;
  tool_fragment(first);
  // Without this check, empty arguments would add a needless fragment, as split_chars() returns
  // one part for them.
  if (!arguments.empty())
    for (const auto& part : split_chars(arguments, pieces))
      tool_fragment({{"index", index}, {"function", {{"arguments", part}}}});
  return *this;
}

Reply& Reply::tool_fragment(const Json& fragment) {
  return event(delta_chunk({{"tool_calls", Json::array({fragment})}}));
}

Reply& Reply::finish(const std::string& reason) { return event(delta_chunk(Json::object(), reason)); }

// Built without delta_chunk(), which puts one choice in each chunk, because `choices` has to be
// empty here.
Reply& Reply::usage(const Json& usage) {
  return event({{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"model", model_},
                {"choices", Json::array()},
                {"usage", usage}});
}

Reply& Reply::error_member(const Json& error) { return event({{"error", error}}); }

Reply& Reply::chunk(const Json& chunk) { return event(chunk); }

Reply& Reply::done() { return raw("data: [DONE]" + eol_ + eol_); }

Reply& Reply::raw(const std::string& bytes) {
  pieces_.push_back({Piece::Bytes, bytes, 0});
  return *this;
}

Reply& Reply::pause(double seconds) {
  pieces_.push_back({Piece::Pause, {}, seconds});
  return *this;
}

// serve() treats this like pause(): pieces added after it are still sent once the wait is over or
// released.
Reply& Reply::stall(double seconds) {
  pieces_.push_back({Piece::Stall, {}, seconds});
  return *this;
}

Reply& Reply::drop() {
  pieces_.push_back({Piece::Drop, {}, 0});
  return *this;
}

Reply& Reply::status(int code) {
  status_ = code;
  return *this;
}

Reply& Reply::content_type(const std::string& type) {
  content_type_ = type;
  return *this;
}

Reply& Reply::header(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
  return *this;
}

// serve() spends this delay without watching the client, so a client that hangs up does not
// shorten it.
Reply& Reply::first_byte_delay(double seconds) {
  first_byte_delay_ = seconds;
  return *this;
}

Reply& Reply::chunk_delay(double seconds) {
  chunk_delay_ = seconds;
  return *this;
}

Reply& Reply::line_end(const std::string& eol) {
  eol_ = eol;
  return *this;
}

Reply& Reply::model(const std::string& model) {
  model_ = model;
  return *this;
}

// ---- RecordedRequest ----

std::string RecordedRequest::header(const std::string& name) const {
  // When a name occurs several times, the first match in the map's order wins.
  std::string want = to_lower(name);
  for (const auto& [k, v] : headers)
    if (to_lower(k) == want) return v;
  return {};
}

// ---- ChatServer ----

ChatServer::ChatServer() : ChatServer(Options{}) {}

ChatServer::ChatServer(Options options) : options_(options) {
  default_ = std::make_unique<Reply>(Reply::text("好的"));
  if (options_.tls) {
    char tmpl[] = "/tmp/nimbra-fake-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("fake TLS: no temporary folder");
    // A non-empty ca_file_ also tells the destructor that there is a folder to remove, and the
    // parent of this path is what gets deleted.
    ca_file_ = std::string(tmpl) + "/cert.pem";
    key_file_ = std::string(tmpl) + "/key.pem";
    make_certificate(ca_file_, key_file_);
    server_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), key_file_.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  int threads = options_.thread_count;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // An idle kept-alive connection holds its worker thread, so a short timeout also keeps stop()
  // from waiting long for it.
  server_->set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake chat server: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost, so wait for it (bounded).
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ChatServer::~ChatServer() {
  stop();
  if (!ca_file_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(ca_file_).parent_path(), ec);
  }
}

// The flag and the wake-up come first: a reply in a long stall holds its worker, and the join
// waits for the workers. A later call, such as the destructor's, finds no joinable thread and
// skips the join.
void ChatServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ChatServer::origin() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ChatServer::push(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void ChatServer::push_all(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) queue_.push_back(std::move(r));
}

void ChatServer::set_default(Reply reply) {
  std::lock_guard lock(mu_);
  default_ = std::make_unique<Reply>(std::move(reply));
}

void ChatServer::set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

size_t ChatServer::pending() const {
  std::lock_guard lock(mu_);
  // Used replies stay in queue_ as moved-from slots before queue_head_, so the size alone would
  // count them too. After 3 pushes and 1 reply taken, this is 2.
  return queue_.size() - queue_head_;
}

std::vector<RecordedRequest> ChatServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ChatServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// serve() logs a request before choosing its reply, so true means received, not answered.
bool ChatServer::wait_for_requests(size_t n, double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return requests_.size() >= n; });
}

void ChatServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void ChatServer::release_stalls() {
  {
    std::lock_guard lock(mu_);
    // A counter needs no reset, unlike a flag: a wait begun at 3 ends on seeing 4, and the next
    // one starts from 4 and runs its course.
    ++release_generation_;
  }
  cv_.notify_all();
}

bool ChatServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

int ChatServer::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool ChatServer::wait_idle(double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return active_ == 0; });
}

bool ChatServer::sleep_for(double seconds, const std::function<bool()>& client_gone) {
  if (seconds <= 0) return true;
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::unique_lock lock(mu_);
  unsigned long gen = release_generation_;
  while (true) {
    if (stopping_ || gen != release_generation_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Slices of at most 20 ms let the loop poll the client; 50 ms is waited as about 20, 20 and
    // 10. cv_ also wakes for unrelated events, and the loop then checks again.
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    if (client_gone) {
      // The callback looks at the connection, so mu_ is let go meanwhile to keep other threads
      // from waiting on it.
      lock.unlock();
      bool gone = client_gone();
      lock.lock();
      if (gone) return false;
    }
  }
}

Reply ChatServer::next_reply(const RecordedRequest& rec) {
  std::function<std::optional<Reply>(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs without mu_: the handler may then call push() or requests() on this
    // server without deadlock. Several workers can be inside it at once.
    handler = handler_;
  }
  if (handler) {
    if (auto r = handler(rec)) return std::move(*r);
  }
  std::lock_guard lock(mu_);
  // Queued replies are used once and moved out, while the default is copied for reuse.
  // Simultaneous requests get replies in the order they reach this lock, which can differ from the
  // order in requests_.
  if (queue_head_ < queue_.size()) return std::move(queue_[queue_head_++]);
  return *default_;
}

void ChatServer::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
  rec.body = req.body;
  rec.json = parse_json_or_discarded(req.body);
  rec.received_at = now();
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
  }
  cv_.notify_all();

  // The chunked provider runs after serve() has returned, so it shares ownership of the reply to
  // keep it alive.
  auto reply = std::make_shared<Reply>(next_reply(rec));
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Has to run once for each increment, or wait_idle() would not see zero: the plain path calls it
  // directly, the streamed path through httplib's release callback.
  auto finished = [this] {
    {
      std::lock_guard lock(mu_);
      --active_;
    }
    cv_.notify_all();
  };
  if (reply->first_byte_delay_ > 0) sleep_for(reply->first_byte_delay_);
  res.status = reply->status_;
  for (const auto& [k, v] : reply->headers_) res.set_header(k, v);
  if (!reply->streamed_) {
    res.set_content(reply->body_, reply->content_type_);
    finished();
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  // One call of the provider plays the whole list. Returning false makes httplib end the
  // connection without the final chunk, which the client sees as a broken answer.
  res.set_chunked_content_provider(
      reply->content_type_,
      [this, reply](size_t, httplib::DataSink& sink) {
        auto gone = [&sink] { return sink.is_writable && !sink.is_writable(); };
        // A wait cut short by the client leaving or the server stopping ends the answer.
        auto wait = [&](double seconds) { return sleep_for(seconds, gone) || !(gone() || stopping()); };
        bool first = true;
        for (const auto& piece : reply->pieces_) {
          // Waits count as pieces too: with a delay of 0.1, content, pause(1) and content take
          // about 0.1 + 1 + 0.1 seconds.
          if (!first && reply->chunk_delay_ > 0 && !wait(reply->chunk_delay_)) return false;
          first = false;
          switch (piece.kind) {
            case Reply::Piece::Bytes:
              if (!sink.write(piece.bytes.data(), piece.bytes.size())) return false;
              break;
            case Reply::Piece::Pause:
            case Reply::Piece::Stall:
              if (!wait(piece.seconds)) return false;
              break;
            case Reply::Piece::Drop:
              return false;
          }
        }
        // Ends the chunked body properly, even for a reply that has no [DONE] event.
        sink.done();
        return true;
      },
      [finished](bool) { finished(); });
}

}  // namespace nimbra::fakes
