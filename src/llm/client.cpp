#include "llm/client.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "common/log.h"
#include "common/text.h"
#include "llm/streams.h"
#include "net/http.h"

namespace nimbra::llm {

namespace {

constexpr double CONNECT_TIMEOUT_S = 20;
constexpr double READ_TIMEOUT_S = 600;
constexpr double POLL_S = 0.1;                // how often a silent stream looks at the stop flag
constexpr double BACKOFF_POLL_S = 0.15;       // how often a back-off wait looks at it
constexpr size_t ERROR_BODY_CHARS = 800;
constexpr size_t ERROR_BODY_READ_BYTES = 64 * 1024;
constexpr size_t MAX_TOOL_SLOTS = 1024;       // a stray huge index must not allocate without bound

const char* const KNOWN_EFFORTS[] = {"minimal", "low", "medium", "high", "max"};

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("nimbra.llm");
  return l;
}

const std::string* str_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_json(v); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string record_str(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return dump_json(*it);
  return {};
}

long long record_int(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), 1ull << 62));
  if (it->is_number_float()) {
    double d = it->get<double>();
    return std::isfinite(d) ? static_cast<long long>(d) : 0;
  }
  if (it->is_string()) {
    std::string s = trim(it->get<std::string>());
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    return (!s.empty() && end && *end == '\0') ? v : 0;
  }
  return 0;
}

bool record_bool(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return truthy(*it);
  return false;
}

// A list of tier names as stored: a JSON list, or its text form, or comma-separated text.
std::vector<std::string> record_list(const Json& r, const char* key) {
  std::vector<std::string> out;
  auto it = r.find(key);
  if (it == r.end()) return out;
  Json v = *it;
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return out;
    Json parsed = parse_json_or_discarded(s);
    if (parsed.is_array()) {
      v = parsed;
    } else {
      for (const auto& part : split(s, ',')) out.push_back(trim(part));
      return out;
    }
  }
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_transient(int status) {
  switch (status) {
    case 0: case 408: case 409: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

std::atomic<double>& backoff_factor() {
  static std::atomic<double> f = [] {
    const char* v = std::getenv("NIMBRA_LLM_BACKOFF_SCALE");
    if (v && *v) {
      char* end = nullptr;
      double d = std::strtod(v, &end);
      if (end && *end == '\0' && std::isfinite(d) && d >= 0) return d;
    }
    return 1.0;
  }();
  return f;
}

std::string retry_exhausted(int attempts) {
  return "网络连接中断，已自动重试 " + std::to_string(attempts - 1) + " 次仍失败：";
}

}  // namespace

// ---- results and helpers ----

Json ChatResult::to_json() const {
  Json calls = Json::array();
  for (const auto& c : tool_calls) calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
  return {{"content", content},
          {"tool_calls", calls},
          {"finish_reason", finish_reason},
          {"reasoning", reasoning},
          {"usage", usage}};
}

std::string failure_name(const std::exception& e) {
  if (auto* n = dynamic_cast<const net::NetError*>(&e)) return n->type_name();
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  auto lt = name.find('<');
  std::string head = lt == std::string::npos ? name : name.substr(0, lt);
  auto colon = head.rfind("::");
  return colon == std::string::npos ? head : head.substr(colon + 2);
}

void set_backoff_scale(double scale) { backoff_factor().store(scale < 0 ? 0 : scale); }
double backoff_scale() { return backoff_factor().load(); }

// ---- stream parsing ----

ChatStreamParser::ChatStreamParser(const TextCallback* on_delta, const TextCallback* on_reasoning)
    : on_delta_(on_delta && *on_delta ? on_delta : nullptr),
      on_reasoning_(on_reasoning && *on_reasoning ? on_reasoning : nullptr) {}

bool ChatStreamParser::feed(std::string_view line) {
  if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return true;
  std::string_view payload = trim_ascii(line.substr(5));
  if (payload == "[DONE]") return false;
  // The parser checks UTF-8 itself; only a payload it refuses is repaired (invalid bytes replaced)
  // and parsed once more.
  Json chunk = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (chunk.is_discarded()) {
    if (utf8_valid(payload)) return true;
    std::string repaired = utf8_repair(payload);
    chunk = Json::parse(repaired, nullptr, false);
    if (chunk.is_discarded()) return true;
  }
  if (!chunk.is_object()) throw StreamFormatError("stream chunk is not a JSON object: " + std::string(utf8_head(payload, 200)));

  auto err = chunk.find("error");
  if (err != chunk.end() && truthy(*err)) throw LLMError(text_of(*err), 0);

  auto usage = chunk.find("usage");
  if (usage != chunk.end() && usage->is_object() && !usage->empty()) result_.usage = *usage;

  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return true;
  if (const std::string* fr = str_member(choice, "finish_reason"); fr && !fr->empty()) result_.finish_reason = *fr;
  auto delta_it = choice.find("delta");
  if (delta_it == choice.end() || !delta_it->is_object()) return true;
  const Json& delta = *delta_it;

  if (const std::string* c = str_member(delta, "content"); c && !c->empty()) {
    result_.content += *c;
    if (on_delta_) (*on_delta_)(*c);
  }

  const Json* r = nullptr;
  auto rc = delta.find("reasoning_content");
  if (rc != delta.end() && truthy(*rc)) {
    r = &*rc;
  } else {
    auto rr = delta.find("reasoning");
    if (rr != delta.end()) r = &*rr;
  }
  if (r && r->is_object()) {
    auto inner = r->find("content");
    if (inner != r->end() && truthy(*inner)) {
      r = &*inner;
    } else {
      inner = r->find("text");
      r = inner != r->end() ? &*inner : nullptr;
    }
  }
  if (r && r->is_string() && !r->get_ref<const std::string&>().empty()) {
    const std::string& piece = r->get_ref<const std::string&>();
    result_.reasoning += piece;
    if (on_reasoning_) (*on_reasoning_)(piece);
  }

  auto calls = delta.find("tool_calls");
  if (calls != delta.end() && calls->is_array()) {
    for (const auto& frag : *calls) {
      if (!frag.is_object()) continue;
      long long index = 0;
      auto idx = frag.find("index");
      if (idx != frag.end() && idx->is_number()) index = idx->get<long long>();
      if (index < 0 || index >= static_cast<long long>(MAX_TOOL_SLOTS)) continue;
      if (slots_.size() <= static_cast<size_t>(index)) slots_.resize(static_cast<size_t>(index) + 1);
      Slot& slot = slots_[static_cast<size_t>(index)];
      if (const std::string* id = str_member(frag, "id"); id && !id->empty()) slot.id = *id;
      auto fn = frag.find("function");
      if (fn != frag.end() && fn->is_object()) {
        if (const std::string* name = str_member(*fn, "name"); name && !name->empty()) slot.name = *name;
        auto args = fn->find("arguments");
        if (args != fn->end() && truthy(*args)) slot.arguments += text_of(*args);
      }
    }
  }
  return true;
}

ChatResult ChatStreamParser::finish() {
  ChatResult out = result_;
  for (const auto& slot : slots_) {
    if (slot.name.empty()) continue;
    ToolCall call{slot.id, slot.name, Json::object()};
    if (!trim(slot.arguments).empty()) {
      Json parsed = parse_json_or_discarded(slot.arguments);
      call.arguments = parsed.is_discarded() ? Json{{"_raw", slot.arguments}} : parsed;
    }
    out.tool_calls.push_back(std::move(call));
  }
  return out;
}

// ---- client ----

LLMClient::LLMClient(ClientConfig config) : c_(std::move(config)) {
  c_.base_url = strip_trailing_slashes(trim(c_.base_url));
  if (c_.name.empty()) c_.name = c_.model;
  if (c_.model_id.empty()) c_.model_id = c_.model;
  c_.reasoning_effort = to_lower(trim(c_.reasoning_effort));
  if (c_.context_window < 0) c_.context_window = 0;
}

LLMClient LLMClient::from_record(const Json& record) {
  const Json& r = record.is_object() ? record : Json::object();
  ClientConfig c;
  c.name = record_str(r, "name");
  c.base_url = record_str(r, "base_url");
  c.api_key = record_str(r, "api_key");
  c.model = record_str(r, "model");
  c.model_id = record_str(r, "id");
  c.context_window = record_int(r, "context_window");
  c.reasoning_effort = record_str(r, "reasoning_effort");
  c.supports_vision = record_bool(r, "supports_vision");
  c.reasoning_efforts = record_list(r, "reasoning_efforts");
  return LLMClient(std::move(c));
}

std::string LLMClient::endpoint() const {
  const std::string& base = c_.base_url;
  if (base.empty()) throw LLMError("未配置 base_url", 0);
  if (ends_with(base, "/chat/completions")) return base;
  if (ends_with(base, "/v1")) return base + "/chat/completions";
  return base + "/v1/chat/completions";
}

bool LLMClient::is_official() const {
  return starts_with(c_.model_id, "official-") || c_.base_url.find("/nimbra/api/llm") != std::string::npos;
}

std::string LLMClient::effort_to_send() const {
  const std::string& e = c_.reasoning_effort;
  if (std::find(std::begin(KNOWN_EFFORTS), std::end(KNOWN_EFFORTS), e) == std::end(KNOWN_EFFORTS)) return {};
  bool any_listed = false;
  for (const auto& accepted : c_.reasoning_efforts) {
    if (accepted.empty()) continue;
    any_listed = true;
    if (accepted == e) return e;
  }
  return any_listed ? std::string() : e;
}

Json LLMClient::request_body(const Json& messages, const Json& tools, double temperature, int max_tokens,
                             bool with_effort) const {
  Json body = Json::object();
  body["model"] = c_.model;
  body["messages"] = messages;
  body["stream"] = true;
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  if (tools.is_array() && !tools.empty()) {
    body["tools"] = tools;
    body["tool_choice"] = "auto";
  }
  if (is_official()) body["stream_options"] = {{"include_usage", true}};
  if (with_effort) {
    std::string effort = effort_to_send();
    if (!effort.empty()) body["reasoning_effort"] = effort;
  }
  return body;
}

ChatResult LLMClient::chat_once(const Json& messages, const ChatOptions& o) const {
  auto stopped = [&] { return (o.cancel && o.cancel()) || was_aborted(o.run_id); };
  // The headers come first: a record without key and address reports the missing key (401, not
  // retried) rather than the missing address.
  if (c_.api_key.empty()) {
    if (is_official())
      throw LLMError("官方账号未登录或登录已失效：请点击右上角「官方账号」重新登录后使用官方内置模型", 401);
    throw LLMError("模型缺少 API Key，请在设置中补全", 401);
  }
  std::string url = endpoint();
  if (stopped()) throw LLMCancelled();

  Json body = request_body(messages, o.tools, o.temperature, o.max_tokens);
  bool with_effort = body.contains("reasoning_effort");

  auto handle = std::make_shared<net::CancelHandle>();
  if (!register_stream(o.run_id, handle)) throw LLMCancelled();
  std::unique_ptr<net::Stream> stream;
  // However the exchange ends: unregister, then shut the connection down when the run was stopped
  // (or just close it).
  struct Cleanup {
    const ChatOptions& o;
    const StreamHandle& handle;
    std::unique_ptr<net::Stream>& stream;
    ~Cleanup() {
      unregister_stream(o.run_id, handle);
      try {
        if ((o.cancel && o.cancel()) || was_aborted(o.run_id)) handle->cancel();
      } catch (...) {
      }
      if (stream) stream->close();
    }
  } cleanup{o, handle, stream};

  net::Request req = net::make_request("POST", url);
  req.headers = {{"Authorization", "Bearer " + c_.api_key},
                 {"Content-Type", "application/json"},
                 {"Accept", "text/event-stream"}};
  req.body = dump_json(body);
  req.connect_timeout = CONNECT_TIMEOUT_S;
  req.read_timeout = READ_TIMEOUT_S;
  req.cancel = handle;
  req.should_stop = o.cancel;

  auto send = [&] {
    try {
      stream = net::Stream::open(req);
    } catch (const net::NetError& e) {
      if (stopped()) throw LLMCancelled();
      throw LLMError(std::string("连接模型失败：") + e.what(), 0);
    }
  };
  send();
  if (stream->status() == 400 && with_effort) {
    stream->close();
    stream.reset();
    logger()->warn("模型不接受 reasoning_effort，已自动降级重试：{}", c_.model);
    body.erase("reasoning_effort");
    req.body = dump_json(body);
    send();
  }

  int status = stream->status();
  if (status >= 400) {
    std::string text;
    try {
      while (text.size() < ERROR_BODY_READ_BYTES) {
        auto rr = stream->read_some(text, ERROR_BODY_READ_BYTES - text.size(), POLL_S);
        if (rr == net::ReadResult::End) break;
        if (rr == net::ReadResult::Timeout && stopped()) throw LLMCancelled();
      }
    } catch (const net::NetError&) {
      if (stopped()) throw LLMCancelled();
    }
    throw LLMError("模型返回 HTTP " + std::to_string(status) + "：" + utf8_head(utf8_repair(text), ERROR_BODY_CHARS),
                   status);
  }

  ChatStreamParser parser(&o.on_delta, &o.on_reasoning);
  try {
    std::string line;
    while (true) {
      auto rr = stream->read_line(line, POLL_S);
      if (rr == net::ReadResult::Timeout) {
        if (stopped()) throw LLMCancelled();
        continue;
      }
      if (rr == net::ReadResult::End) break;
      if (!parser.feed(line)) break;
    }
  } catch (const net::NetError&) {
    if (stopped()) throw LLMCancelled();
    throw;
  }
  return parser.finish();
}

ChatResult LLMClient::chat(const Json& messages, const ChatOptions& options) const {
  auto stopped = [&] { return (options.cancel && options.cancel()) || was_aborted(options.run_id); };
  bool passed_on = false;
  ChatOptions once = options;
  once.on_delta = [&](const std::string& piece) {
    passed_on = true;
    if (options.on_delta) options.on_delta(piece);
  };
  int counter = 0;
  while (true) {
    try {
      ChatResult r = chat_once(messages, once);
      if (stopped()) throw LLMCancelled();
      bool incomplete = r.finish_reason.empty() && (!r.content.empty() || !r.tool_calls.empty());
      if (!incomplete || counter >= 2) return r;
      ++counter;
      logger()->warn("stream ended unexpectedly, retrying ({})", counter);
    } catch (const LLMCancelled&) {
      throw;
    } catch (const LLMError& e) {
      if (stopped()) throw LLMCancelled();
      if (!is_transient(e.status())) throw;
      ++counter;
      if (counter >= 3) throw LLMError(retry_exhausted(counter) + e.what(), e.status());
      logger()->warn("transient model error (attempt {}): {}", counter, e.what());
    } catch (const std::exception& e) {
      if (stopped()) throw LLMCancelled();
      ++counter;
      if (counter >= 3) throw LLMError(retry_exhausted(counter) + failure_name(e) + ": " + e.what(), 0);
      logger()->warn("stream interrupted (attempt {}): {}", counter, e.what());
    }
    // Reset the output, then back off, looking at the stop flag meanwhile.
    if (passed_on && options.on_reset) options.on_reset();
    passed_on = false;
    using Clock = std::chrono::steady_clock;
    double wait_s = std::min(counter + 1, 4) * backoff_scale();
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_s));
    while (true) {
      if (stopped()) throw LLMCancelled();
      auto now = Clock::now();
      if (now >= until) break;
      auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(BACKOFF_POLL_S));
      std::this_thread::sleep_for(std::min(step, until - now));
    }
  }
}

std::string LLMClient::complete(const Json& messages, const CompleteOptions& options) const {
  ChatOptions o;
  o.temperature = options.temperature;
  o.max_tokens = options.max_tokens;
  o.run_id = options.run_id;
  o.cancel = options.cancel;
  ChatResult r = chat_once(messages, o);
  std::string content = trim(r.content);
  if (!content.empty()) return content;
  return trim(r.reasoning);
}

}  // namespace nimbra::llm
