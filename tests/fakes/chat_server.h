#pragma once
// A fake OpenAI-compatible chat-completions endpoint on 127.0.0.1 for unit and end-to-end tests.
//
// It listens on a free port in its own thread and answers every request (any method, any path) with
// the next scripted Reply from its queue, or with the default reply when the queue is empty (a short
// streamed answer "好的" unless set_default() says otherwise). Every request is recorded with its
// headers and parsed JSON body, so tests can assert what the program sent.
//
//   nimbra::fakes::ChatServer fake;                        // base_url(): "http://127.0.0.1:<port>/v1"
//   using nimbra::fakes::Reply;
//   fake.push(Reply::text("你好"));                         // streamed content, finish "stop", [DONE]
//   fake.push(Reply::stream()                               // build a stream chunk by chunk
//                 .reasoning("想一想")
//                 .content("第一段", 3)                       // split over 3 chunks
//                 .tool_call(0, "call_1", "read_file", R"({"path":"a.txt"})", 4)  // arguments in 4 pieces
//                 .finish("tool_calls")
//                 .usage({{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}})
//                 .done());
//   fake.push(Reply::error(429, R"({"error":{"message":"rate limited"}})"));
//   fake.push(Reply::stream().content("半截").stall());     // holds the connection open, silent
//   fake.push(Reply::stream().content("半截").drop());      // breaks the connection mid-answer
//   fake.push(Reply::text("慢").first_byte_delay(2.0));     // 2 s before the status line
//   fake.push(Reply::json({{"choices", Json::array()}}));   // a plain, non-streamed JSON answer
//   fake.push(Reply::text("无结束原因", 1, ""));             // content and [DONE], no finish_reason
//   fake.push(Reply::stream().error_member({{"message", "bad key"}, {"code", "invalid_api_key"}}));
//   fake.push(Reply::completion_message({{"role", "assistant"}, {"content", "整段"}, {"tool_calls", calls}},
//                                       "tool_calls", usage));  // ignores stream: true, answers JSON
//   ... run the code under test against fake.base_url() ...
//   ASSERT_TRUE(fake.wait_for_requests(1, 5.0));
//   EXPECT_EQ(fake.requests()[0].json["model"], "m");
//   EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer k");
//
// For answers that depend on the request, set_handler() may return a Reply (or nothing, to fall back
// to the queue). Pauses, stalls and delays end early when the server stops or release_stalls() is
// called; pauses and stalls also end when the client has gone away (its worker thread is freed).
// Thread-safe: every member may be called from any thread.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbra::fakes {

// One scripted answer. Streamed replies (stream(), text(), ...) are sent with chunked transfer
// encoding as server-sent events; each builder call below adds one or more pieces, each piece is
// written (and flushed) separately, `chunk_delay` apart.
class Reply {
 public:
  // An empty event stream with status 200; add pieces with the builders.
  static Reply stream();
  // A complete streamed answer: content in `pieces` chunks, finish reason, [DONE].
  static Reply text(const std::string& content, size_t pieces = 1, const std::string& finish = "stop");
  // A complete streamed answer asking for one tool: the call in `pieces` argument fragments,
  // finish reason "tool_calls", [DONE].
  static Reply tool(const std::string& id, const std::string& name, const std::string& arguments, size_t pieces = 1);
  // A non-streamed answer: `status` with `body` sent as is.
  static Reply error(int status, const std::string& body, const std::string& content_type = "application/json");
  // A non-streamed JSON answer.
  static Reply json(const Json& body, int status = 200);
  // A non-streamed chat completion in the usual shape (choices[0].message.content, finish "stop").
  static Reply completion(const std::string& content);
  // A non-streamed chat completion whose choices[0].message is `message` as given (content,
  // reasoning_content, tool_calls, ...), with `finish` (null when empty) and `usage` when not empty.
  static Reply completion_message(const Json& message, const std::string& finish = "stop",
                                  const Json& usage = Json::object());

  // Content deltas: `text` split over `pieces` chunks (by characters, never inside one).
  Reply& content(const std::string& text, size_t pieces = 1);
  // A reasoning delta under `field` ("reasoning_content", or "reasoning" as some endpoints use);
  // as_object sends {"content": text} instead of the bare text.
  Reply& reasoning(const std::string& text, const std::string& field = "reasoning_content", bool as_object = false);
  // A tool call at `index`: the first chunk carries id and name, the arguments text follows split over
  // `pieces` chunks. Pass an empty name to leave it out.
  Reply& tool_call(int index, const std::string& id, const std::string& name, const std::string& arguments,
                   size_t pieces = 1);
  // One raw element of delta.tool_calls, e.g. {"index":1,"function":{"arguments":"{\"a\""}}.
  Reply& tool_fragment(const Json& fragment);
  // A chunk with choices[0].finish_reason.
  Reply& finish(const std::string& reason = "stop");
  // A chunk {"choices": [], "usage": usage}.
  Reply& usage(const Json& usage);
  // A chunk {"error": error} (the endpoint reports a failure inside the stream).
  Reply& error_member(const Json& error);
  // Any JSON value as one "data:" event.
  Reply& chunk(const Json& chunk);
  // The event "data: [DONE]".
  Reply& done();
  // Bytes exactly as given (no event framing), as one piece.
  Reply& raw(const std::string& bytes);
  // Waits before the next piece.
  Reply& pause(double seconds);
  // Stops sending and keeps the connection open for `seconds` (or until released), then ends the body.
  Reply& stall(double seconds = 3600);
  // Breaks the connection here: the body ends without its final chunk.
  Reply& drop();

  // Options.
  Reply& status(int code);                       // default 200
  Reply& content_type(const std::string& type);  // default "text/event-stream" for streamed replies
  Reply& header(const std::string& name, const std::string& value);
  Reply& first_byte_delay(double seconds);  // before the status line is sent
  Reply& chunk_delay(double seconds);       // between pieces
  Reply& line_end(const std::string& eol);  // event framing: "\n" (default), "\r\n" or "\r"
  Reply& model(const std::string& model);   // "model" member of the chunks added after it

 private:
  friend class ChatServer;
  struct Piece {
    enum Kind { Bytes, Pause, Stall, Drop } kind = Bytes;
    std::string bytes;
    double seconds = 0;
  };
  Reply& event(const Json& chunk);
  Json delta_chunk(const Json& delta, const Json& finish = nullptr) const;

  int status_ = 200;
  bool streamed_ = true;
  std::string content_type_ = "text/event-stream";
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Piece> pieces_;
  double first_byte_delay_ = 0;
  double chunk_delay_ = 0;
  std::string eol_ = "\n";
  std::string model_ = "fake-model";
};

// What the fake received.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;
  std::string body;
  Json json;  // the body parsed; a discarded value when it is not JSON
  double received_at = 0;

  // Header by name, case-insensitive; "" when absent.
  std::string header(const std::string& name) const;
};

class ChatServer {
 public:
  struct Options {
    bool tls = false;       // serve HTTPS with a fresh self-signed certificate for 127.0.0.1 (see ca_file())
    int thread_count = 64;  // worker threads: stalled answers each hold one
    static Options https() {
      Options o;
      o.tls = true;
      return o;
    }
  };
  ChatServer();
  explicit ChatServer(Options options);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with tls).
  std::string origin() const;
  // origin() + "/v1": a base URL for a model record.
  std::string base_url() const { return origin() + "/v1"; }
  // With tls: the PEM file of the certificate to trust.
  const std::string& ca_file() const { return ca_file_; }

  void push(Reply reply);
  void push_all(std::vector<Reply> replies);
  void set_default(Reply reply);
  // Consulted first for every request; returning nothing falls back to the queue.
  void set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler);
  size_t pending() const;

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests have arrived; false when `timeout_s` passes first.
  bool wait_for_requests(size_t n, double timeout_s = 5) const;
  void clear_requests();

  // Ends every current pause, stall and delay at once (later ones are not affected).
  void release_stalls();
  // Answers being sent right now.
  int active() const;
  // Waits until no answer is being sent; false when `timeout_s` passes first.
  bool wait_idle(double timeout_s = 5) const;

  void stop();

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  Reply next_reply(const RecordedRequest& rec);
  // Sleeps up to `seconds`; false when cut short by stop or release (or the client going away).
  bool sleep_for(double seconds, const std::function<bool()>& client_gone = {});
  bool stopping() const;

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string ca_file_;
  std::string key_file_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Reply> queue_;
  size_t queue_head_ = 0;
  std::unique_ptr<Reply> default_;
  std::function<std::optional<Reply>(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  unsigned long release_generation_ = 0;
  bool stopping_ = false;
  int active_ = 0;
};

}  // namespace nimbra::fakes
