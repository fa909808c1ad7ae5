#pragma once
// The chat-completions client: the only component that talks to model endpoints. Every call is
// streamed (one-shot completions included) so that a stop request ends any call at once.
//
// A client is immutable after construction; one client may serve several threads at once. All
// callbacks of a call run on the calling thread.
//
//   llm::LLMClient client = llm::LLMClient::from_record(model_record);
//   llm::ChatOptions o;
//   o.tools = tool_specs;
//   o.on_delta = [&](const std::string& piece) { emit(piece); };
//   o.cancel = [&] { return run_stopped(); };
//   o.run_id = run_id;
//   llm::ChatResult r = client.chat(messages, o);      // throws LLMError / LLMCancelled
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbra::llm {

// A failed model call. `status` is the endpoint's HTTP status, 401 for a missing key, and 0 when
// there is none (connection failures, failures inside the stream, a missing base URL).
class LLMError : public std::runtime_error {
 public:
  LLMError(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The run the call belongs to was stopped by the user. Never retried, never answered by switching to
// another model.
class LLMCancelled : public LLMError {
 public:
  LLMCancelled() : LLMError("已取消", 0) {}
};

// A chunk of the stream that is valid JSON but not an object; the exchange fails the way a broken
// connection does (and is retried as one).
class StreamFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolCall {
  std::string id;  // may be empty
  std::string name;
  Json arguments;  // the decoded arguments: {} for blank text, {"_raw": text} for text that is not JSON
};

// The outcome of one chat call.
struct ChatResult {
  std::string content;               // every content fragment, in arrival order
  std::vector<ToolCall> tool_calls;  // in index order
  std::string finish_reason;         // the last non-empty finish reason; "" when none came
  std::string reasoning;             // every reasoning fragment, in arrival order
  Json usage = Json::object();       // the last non-empty usage object, unchanged
  // The answer ended properly: with "[DONE]", or it came whole as one JSON object. Not part of the
  // record form; it only tells a stream that was cut off from one that merely named no finish reason.
  bool done = false;

  // {"content","tool_calls":[{"id","name","arguments"}],"finish_reason","reasoning","usage"}
  Json to_json() const;
};

using TextCallback = std::function<void(const std::string&)>;
using StopFlag = std::function<bool()>;

struct ChatOptions {
  Json tools = Json::array();      // tool specs; empty or null: no tools sent
  TextCallback on_delta;           // each content fragment as it arrives
  TextCallback on_reasoning;       // each reasoning fragment as it arrives
  std::function<void()> on_reset;  // before a retry, when content was already passed on
  StopFlag cancel;                 // answers whether the run was stopped
  double temperature = 0.4;
  int max_tokens = 4096;
  std::string run_id;  // registers the call's streams so a stop can close them
};

struct CompleteOptions {
  double temperature = 0.2;
  int max_tokens = 2048;
  std::string run_id;
  StopFlag cancel;
};

// The fields a client is built from (a model record's, or a caller's own).
struct ClientConfig {
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string model_id;
  long long context_window = 0;
  std::string reasoning_effort;
  bool supports_vision = false;
  std::vector<std::string> reasoning_efforts;
};

class LLMClient {
 public:
  // Normalises: name falls back to model, model_id to model; trailing "/" of base_url removed;
  // reasoning_effort trimmed and lower-cased.
  explicit LLMClient(ClientConfig config);

  // From a model record {id, name, base_url, api_key, model, context_window, reasoning_effort,
  // reasoning_efforts, supports_vision, ...}; a missing value counts as empty, 0 or false.
  static LLMClient from_record(const Json& record);

  const std::string& name() const { return c_.name; }
  const std::string& base_url() const { return c_.base_url; }
  const std::string& api_key() const { return c_.api_key; }
  const std::string& model() const { return c_.model; }
  const std::string& model_id() const { return c_.model_id; }
  long long context_window() const { return c_.context_window; }
  const std::string& reasoning_effort() const { return c_.reasoning_effort; }
  const std::vector<std::string>& reasoning_efforts() const { return c_.reasoning_efforts; }
  bool supports_vision() const { return c_.supports_vision; }

  // The request address; throws LLMError "未配置 base_url" for an empty base.
  std::string endpoint() const;
  bool is_official() const;
  // The reasoning_effort member a request carries, or "" when it carries none.
  std::string effort_to_send() const;
  // The request body (members in wire order) for these messages and options.
  Json request_body(const Json& messages, const Json& tools, double temperature, int max_tokens,
                    bool with_effort = true) const;

  // A streamed call with retries of transient failures (at most three exchanges).
  ChatResult chat(const Json& messages, const ChatOptions& options = {}) const;
  // One exchange without tools or callbacks: the content trimmed, or the reasoning trimmed when the
  // content is empty. Failures pass up unchanged.
  std::string complete(const Json& messages, const CompleteOptions& options = {}) const;
  // A single streamed exchange (no retries); on_reset is not used.
  ChatResult chat_once(const Json& messages, const ChatOptions& options) const;

 private:
  ClientConfig c_;
};

// Turns the lines of an answer into a ChatResult, calling the callbacks as fragments arrive. Used by
// chat_once; one instance per exchange, one thread.
//
// Most answers are event streams of "data:" lines. An endpoint that ignores `stream: true` answers one
// JSON object instead (a chat completion with choices[0].message); the first line that is not blank
// tells the two apart: "{" starts a whole JSON answer, and so does any line that is no event-stream
// field when the answer was labelled JSON (`json_hint`). A whole answer is collected and read at the
// end, as one complete result.
class ChatStreamParser {
 public:
  ChatStreamParser(const TextCallback* on_delta, const TextCallback* on_reasoning, bool json_hint = false);
  ~ChatStreamParser();
  ChatStreamParser(const ChatStreamParser&) = delete;
  ChatStreamParser& operator=(const ChatStreamParser&) = delete;
  // Handles one line; false once "data: [DONE]" ended the stream. Throws LLMError for an `error`
  // member (see stream_error) and StreamFormatError for a JSON value that is not an object or a
  // whole answer past its size limit.
  bool feed(std::string_view line);
  // The result, tool calls decoded (nameless slots dropped). A whole JSON answer is read here, and
  // fails as feed does (StreamFormatError also when it is not valid JSON).
  ChatResult finish();

 private:
  struct Slot {
    std::string id, name, arguments;
  };
  enum class Mode { Undecided, Events, Whole };
  struct Chunk;  // what one chunk says, as far as it is read
  class Reader;  // reads a streamed chunk into a Chunk without building its JSON tree
  void take(const Chunk& chunk);
  void take_answer(const Json& answer);
  const TextCallback* on_delta_;
  const TextCallback* on_reasoning_;
  bool json_hint_;
  Mode mode_ = Mode::Undecided;
  std::string whole_;  // the lines of a whole JSON answer
  ChatResult result_;
  std::vector<Slot> slots_;
  std::unique_ptr<Reader> reader_;  // both reused for every chunk of the exchange
  std::unique_ptr<Chunk> chunk_;
};

// The failure an `error` member inside an answer stands for. When its `code`, `status` or `type`
// (looked at in that order) says authentication, permission, not found or invalid request, the
// failure is final: status 401, 403, 404 or 400 and the message of an HTTP error of that status with
// the error's own `message` text. Anything else keeps status 0 and the member's text form, and is
// retried like a broken connection.
LLMError stream_error(const Json& error);

// A short name for a failure's kind, as shown after "仍失败：" ("ConnectError", "runtime_error", ...).
std::string failure_name(const std::exception& e);

// Back-off waits between retries are multiplied by this factor (default 1, or the value of
// NIMBRA_LLM_BACKOFF_SCALE when set at first use). Tests shorten the waits with it. Any thread.
void set_backoff_scale(double scale);
double backoff_scale();

}  // namespace nimbra::llm
