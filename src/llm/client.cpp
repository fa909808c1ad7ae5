#include "llm/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/failure.h"
#include "common/log.h"
#include "common/stop.h"
#include "common/text.h"
#include "config/identity.h"
#include "llm/streams.h"
#include "net/http.h"

namespace nimbra::llm {

namespace {

constexpr double CONNECT_TIMEOUT_S = 20;
constexpr double READ_TIMEOUT_S = 600;
constexpr double POLL_S = 0.1;           // how often a silent stream looks at the stop flag
constexpr auto BACKOFF_POLL = std::chrono::milliseconds(150);  // how often a back-off wait looks at it
constexpr size_t ERROR_BODY_CHARS = 800;
constexpr size_t ERROR_BODY_READ_BYTES = 64 * 1024;
constexpr size_t MAX_TOOL_SLOTS = 1024;               // a stray huge index must not allocate without bound
constexpr size_t MAX_WHOLE_ANSWER_BYTES = 64u << 20;  // a whole JSON answer is held in memory until its end

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("nimbra.llm");
  return l;
}

const std::string* str_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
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
    case 0:
    case 408:
    case 409:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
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

std::string http_error_message(int status, std::string_view text) {
  return "模型返回 HTTP " + std::to_string(status) + "：" + utf8_head(utf8_repair(text), ERROR_BODY_CHARS);
}

// The final HTTP status an error's code, status or type names (400, 401, 403, 404), or 0. Texts are
// compared without case and separators, so "invalid_api_key", "InvalidApiKey" and "UNAUTHENTICATED"
// all count; numbers (or texts holding one) count when they are one of the four statuses.
int final_status_of(const Json& v) {
  auto known = [](long long n) { return (n == 400 || n == 401 || n == 403 || n == 404) ? static_cast<int>(n) : 0; };
  if (v.is_number_integer() || v.is_number_unsigned()) return known(v.get<long long>());
  if (!v.is_string()) return 0;
  std::string compact;
  for (char ch : v.get_ref<const std::string&>()) {
    if (ch == '_' || ch == '-' || ch == ' ' || ch == '.' || ch == '\t') continue;
    compact += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!compact.empty() && compact.size() <= 3 && std::all_of(compact.begin(), compact.end(), digit))
    return known(parse_whole(compact).value_or(0));
  struct Rule {
    const char* word;
    int status;
  };
  static const Rule RULES[] = {
      {"apikey", 401},     {"authenticat", 401},     {"unauthorized", 401},     {"permission", 403},
      {"forbidden", 403},  {"accessdenied", 403},    {"notfound", 404},         {"invalidrequest", 400},
      {"badrequest", 400}, {"invalidargument", 400}, {"invalidparameter", 400},
  };
  for (const Rule& r : RULES)
    if (compact.find(r.word) != std::string::npos) return r.status;
  return 0;
}

// The media type of a Content-Type value says JSON ("application/json", "application/...+json").
bool is_json_media_type(std::string_view content_type) {
  std::string type = to_lower(trim(std::string(content_type.substr(0, content_type.find(';')))));
  return type == "application/json" || (starts_with(type, "application/") && ends_with(type, "+json"));
}

// A line that is an event-stream field or comment ("data:", "event:", "id:", "retry:", ":...").
bool is_event_field(std::string_view line) {
  if (!line.empty() && line.front() == ':') return true;
  for (std::string_view field : {"data:", "event:", "id:", "retry:"})
    if (line.substr(0, field.size()) == field) return true;
  return false;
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
  return nimbra::failure_name(e);
}

void set_backoff_scale(double scale) { backoff_factor().store(scale < 0 ? 0 : scale); }
double backoff_scale() { return backoff_factor().load(); }

LLMError stream_error(const Json& error) {
  if (error.is_object()) {
    for (const char* key : {"code", "status", "type"}) {
      auto it = error.find(key);
      if (it == error.end()) continue;
      if (int status = final_status_of(*it)) {
        const std::string* message = str_member(error, "message");
        return LLMError(http_error_message(status, message && !message->empty() ? *message : text_of(error)), status);
      }
    }
  }
  return LLMError(text_of(error), 0);
}

// ---- stream parsing ----

namespace {

// Drives a JSON event handler through the plain JSON nearly every streamed chunk is, much faster than
// the JSON library's own lexer: strict grammar, integers of up to 18 digits, strings with any escape.
// Whatever it does not take on (a fraction or an exponent, a longer number, a byte-order mark,
// anything malformed, an event the handler refuses) makes it answer false without a verdict; the
// caller then gives the whole text to the JSON library, which decides. So what counts as valid, and
// every value read, stay exactly the library's.
class PlainJsonScanner {
 public:
  // True when `text` was one valid JSON value and every event went to `sax`. False: undecided; `sax`
  // saw some events and must start afresh.
  template <class Sax>
  bool run(std::string_view text, Sax& sax) {
    p_ = text.data();
    end_ = p_ + text.size();
    open_.clear();
    enum class State { Value, Key, After } state = State::Value;
    skip_space();
    while (true) {
      switch (state) {
        case State::Value:
          if (p_ == end_) return false;
          switch (*p_) {
            case '{':
              ++p_;
              if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
              open_.push_back('{');
              skip_space();
              if (p_ < end_ && *p_ == '}') {
                ++p_;
                open_.pop_back();
                if (!sax.end_object()) return false;
                state = State::After;
              } else {
                state = State::Key;
              }
              continue;
            case '[':
              ++p_;
              if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
              open_.push_back('[');
              skip_space();
              if (p_ < end_ && *p_ == ']') {
                ++p_;
                open_.pop_back();
                if (!sax.end_array()) return false;
                state = State::After;
              }
              continue;
            case '"':
              if (!string() || !sax.string(token_)) return false;
              break;
            case 't':
              if (!literal("true") || !sax.boolean(true)) return false;
              break;
            case 'f':
              if (!literal("false") || !sax.boolean(false)) return false;
              break;
            case 'n':
              if (!literal("null") || !sax.null()) return false;
              break;
            default:
              if (!number(sax)) return false;
              break;
          }
          state = State::After;
          continue;
        case State::Key:
          if (p_ == end_ || *p_ != '"' || !string() || !sax.key(token_)) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          skip_space();
          state = State::Value;
          continue;
        case State::After:
          skip_space();
          if (open_.empty()) return p_ == end_;
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            skip_space();
            state = open_.back() == '{' ? State::Key : State::Value;
          } else if (*p_ == (open_.back() == '{' ? '}' : ']')) {
            ++p_;
            bool object = open_.back() == '{';
            open_.pop_back();
            if (!(object ? sax.end_object() : sax.end_array())) return false;
          } else {
            return false;
          }
          continue;
      }
    }
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  template <class Sax>
  bool number(Sax& sax) {
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (p_ - digits > 18) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    return negative ? sax.number_integer(-static_cast<std::int64_t>(v)) : sax.number_unsigned(v);
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits after "\u".
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // After a backslash: one escape, decoded into token_. Surrogates only as a proper pair.
  bool escape() {
    if (p_ == end_) return false;
    char e = *p_++;
    switch (e) {
      case '"':
        token_ += '"';
        return true;
      case '\\':
        token_ += '\\';
        return true;
      case '/':
        token_ += '/';
        return true;
      case 'b':
        token_ += '\b';
        return true;
      case 'f':
        token_ += '\f';
        return true;
      case 'n':
        token_ += '\n';
        return true;
      case 'r':
        token_ += '\r';
        return true;
      case 't':
        token_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8_append(token_, static_cast<char32_t>(cp));
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (its first byte 0x80 or above), or 0.
  size_t utf8_sequence() const {
    auto at = [&](size_t i) { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u; };
    auto tail = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
    unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (c == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
    if (c == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (c == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
    return 0;
  }

  // A string at p_ (on its opening quote), decoded into token_.
  bool string() {
    ++p_;
    token_.clear();
    const char* run = p_;
    while (true) {
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        token_.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        token_.append(run, p_);
        ++p_;
        if (!escape()) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        size_t n = utf8_sequence();
        if (n == 0) return false;
        p_ += n;
      }
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string open_;   // the open containers, '{' or '[', innermost last
  std::string token_;  // the last string read, decoded
};

// One member as the parser reads it. Members read as texts only count when they are texts.
struct Field {
  enum Kind : unsigned char { Absent, Text, Other };
  Kind kind = Absent;
  std::string text;  // Text
  Json value;        // Other: any value but a text

  void clear() { kind = Absent; }
  void set_text(const std::string& s) {
    kind = Text;
    text.assign(s);
  }
  const std::string* str() const { return kind == Text ? &text : nullptr; }
  bool truthy() const { return kind == Text ? !text.empty() : kind == Other && nimbra::truthy(value); }
};

// One object element of delta.tool_calls.
struct CallFragment {
  Json index;  // a number, or null
  Field id;    // text only
  bool has_function = false;
  Field name;  // text only
  Field arguments;
};

void read_field(const Json& obj, const char* key, Field& f, bool text_only) {
  f.clear();
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_string()) {
    f.set_text(it->get_ref<const std::string&>());
  } else if (!text_only) {
    f.kind = Field::Other;
    f.value = *it;
  }
}

}  // namespace

// What one chunk says, as far as the parser reads it; every other member is ignored. A key that comes
// twice counts with its last value, as in a parsed tree.
struct ChatStreamParser::Chunk {
  bool is_object = false;   // the chunk is an object (else nothing below is filled)
  Json error;               // null when absent
  Json usage;               // null when absent
  bool has_choice = false;  // choices is a non-empty list whose first element is an object
  Field finish_reason;      // text only
  bool has_delta = false;   // ... and that choice's delta is an object
  Field content;            // text only
  Field reasoning_content, reasoning;
  bool has_calls = false;           // ... and the delta's tool_calls is a list
  std::vector<CallFragment> calls;  // its object elements: the first `call_count` (kept for reuse)
  size_t call_count = 0;

  void reset_calls() {
    has_calls = false;
    call_count = 0;
  }
  void reset_delta() {
    has_delta = false;
    content.clear();
    reasoning_content.clear();
    reasoning.clear();
    reset_calls();
  }
  void reset_choice() {
    has_choice = false;
    finish_reason.clear();
    reset_delta();
  }
  void reset() {
    is_object = false;
    error = nullptr;
    usage = nullptr;
    reset_choice();
  }
  CallFragment& add_call() {
    if (call_count == calls.size()) calls.emplace_back();
    CallFragment& c = calls[call_count++];
    c.index = nullptr;
    c.id.clear();
    c.has_function = false;
    c.name.clear();
    c.arguments.clear();
    return c;
  }
  CallFragment& last_call() { return calls[call_count - 1]; }

  // A delta from a parsed tree. `number_calls`: a call without an index takes its position (a whole
  // answer's message lists its calls without indexes).
  void read_delta(const Json& delta, bool number_calls) {
    has_delta = true;
    read_field(delta, "content", content, true);
    read_field(delta, "reasoning_content", reasoning_content, false);
    read_field(delta, "reasoning", reasoning, false);
    auto list = delta.find("tool_calls");
    if (list == delta.end() || !list->is_array()) return;
    has_calls = true;
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& frag = (*list)[i];
      if (!frag.is_object()) continue;
      CallFragment& call = add_call();
      if (auto idx = frag.find("index"); idx != frag.end()) {
        if (idx->is_number()) call.index = *idx;
      } else if (number_calls) {
        call.index = i;
      }
      read_field(frag, "id", call.id, true);
      auto fn = frag.find("function");
      if (fn != frag.end() && fn->is_object()) {
        call.has_function = true;
        read_field(*fn, "name", call.name, true);
        read_field(*fn, "arguments", call.arguments, false);
      }
    }
  }
};

// Reads a streamed chunk from the JSON parser's events straight into a Chunk, without building the
// tree: only the error, the usage and the values kept as they are (a reasoning object, arguments that
// are not text) become JSON values. One reader serves every chunk of an exchange, reusing its buffers.
class ChatStreamParser::Reader {
 public:
  Reader() { frames_.reserve(16); }

  // False when the text is not valid JSON or nests deeper than MAX_JSON_DEPTH. The plain scanner
  // reads it when it can, the JSON library when the scanner leaves it undecided.
  bool read(std::string_view text, Chunk& out) {
    begin(out);
    if (plain_.run(text, *this)) return true;
    begin(out);
    return Json::sax_parse(text.data(), text.data() + text.size(), this);
  }

  // The JSON parser's event interface.
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool binary(Json::binary_t&) { return false; }  // never produced by text input
  bool string(Json::string_t& v) {
    To t = target();
    switch (t) {
      case To::Skip:
        return true;
      case To::FinishReason:
        c_->finish_reason.set_text(v);
        return true;
      case To::Content:
        c_->content.set_text(v);
        return true;
      case To::ReasoningContent:
        c_->reasoning_content.set_text(v);
        return true;
      case To::Reasoning:
        c_->reasoning.set_text(v);
        return true;
      case To::Id:
        c_->last_call().id.set_text(v);
        return true;
      case To::Name:
        c_->last_call().name.set_text(v);
        return true;
      case To::Arguments:
        c_->last_call().arguments.set_text(v);
        return true;
      default:
        return place(t, Val::Scalar, Json(v));
    }
  }
  bool start_object(std::size_t) { return open(Val::Object); }
  bool start_array(std::size_t) { return open(Val::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    auto is = [&](std::string_view word) { return k.size() == word.size() && k.compare(word) == 0; };
    switch (frames_.back()) {
      case Frame::Top:
        next_ = is("choices") ? To::Choices : is("usage") ? To::Usage : is("error") ? To::Error : To::Skip;
        break;
      case Frame::Choice:
        next_ = is("delta") ? To::Delta : is("finish_reason") ? To::FinishReason : To::Skip;
        break;
      case Frame::Delta:
        next_ = is("content")             ? To::Content
                : is("reasoning_content") ? To::ReasoningContent
                : is("tool_calls")        ? To::ToolCalls
                : is("reasoning")         ? To::Reasoning
                                          : To::Skip;
        break;
      case Frame::Call:
        next_ = is("function") ? To::Function : is("index") ? To::Index : is("id") ? To::Id : To::Skip;
        break;
      case Frame::Function:
        next_ = is("arguments") ? To::Arguments : is("name") ? To::Name : To::Skip;
        break;
      case Frame::Capture:
        capture_key_.assign(k);
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // The container being read; every container pushes exactly one, so their count is the depth.
  enum class Frame : unsigned char { Top, Choices, Choice, Delta, Calls, Call, Function, Capture, Skip };
  // Where the next value goes.
  enum class To : unsigned char {
    Skip,
    Root,
    Error,
    Usage,
    Choices,
    FirstChoice,
    FinishReason,
    Delta,
    Content,
    ReasoningContent,
    Reasoning,
    ToolCalls,
    CallItem,
    Index,
    Id,
    Function,
    Name,
    Arguments,
    Capture,
  };
  enum class Val : unsigned char { Scalar, Object, Array };

  void begin(Chunk& out) {
    c_ = &out;
    out.reset();
    frames_.clear();
    captures_.clear();
    next_ = To::Skip;
  }

  // Called once per value.
  To target() {
    if (frames_.empty()) return To::Root;
    switch (frames_.back()) {
      case Frame::Choices:
        return choices_seen_++ == 0 ? To::FirstChoice : To::Skip;
      case Frame::Calls:
        return To::CallItem;
      case Frame::Capture:
        return To::Capture;
      case Frame::Skip:
        return To::Skip;
      default:
        return next_;
    }
  }

  // A scalar other than a text; nothing is built for one that is skipped.
  template <class T>
  bool scalar(T v) {
    To t = target();
    return t == To::Skip || place(t, Val::Scalar, Json(v));
  }

  bool open(Val kind) {
    if (frames_.size() >= MAX_JSON_DEPTH) return false;
    return place(target(), kind, Json());
  }

  bool close() {
    if (frames_.back() == Frame::Capture) captures_.pop_back();
    frames_.pop_back();
    return true;
  }

  static Json materialise(Val kind, Json&& scalar) {
    if (kind == Val::Object) return Json::object();
    if (kind == Val::Array) return Json::array();
    return std::move(scalar);
  }

  // Enters a container as `f` when it is wanted, else skips it; a scalar needs nothing more.
  bool enter(Val kind, bool wanted, Frame f) {
    if (kind != Val::Scalar) frames_.push_back(wanted ? f : Frame::Skip);
    return true;
  }

  // Keeps the value at `dst` as it is, the whole of it when it is a container.
  bool keep(Json& dst, Val kind, Json&& scalar) {
    dst = materialise(kind, std::move(scalar));
    if (kind != Val::Scalar) {
      captures_.push_back(&dst);
      frames_.push_back(Frame::Capture);
    }
    return true;
  }
  bool keep(Field& f, Val kind, Json&& scalar) {
    f.kind = Field::Other;
    return keep(f.value, kind, std::move(scalar));
  }
  // A text-only member whose value is not a text: it counts as absent.
  bool not_text(Field& f, Val kind) {
    f.clear();
    return enter(kind, false, Frame::Skip);
  }

  // Takes one value (a scalar, or the start of a container) for `t`.
  bool place(To t, Val kind, Json&& scalar) {
    Chunk& c = *c_;
    switch (t) {
      case To::Skip:
        return enter(kind, false, Frame::Skip);
      case To::Root:
        c.is_object = kind == Val::Object;
        return enter(kind, c.is_object, Frame::Top);
      case To::Error:
        return keep(c.error, kind, std::move(scalar));
      case To::Usage:
        return keep(c.usage, kind, std::move(scalar));
      case To::Choices:
        c.reset_choice();
        choices_seen_ = 0;
        return enter(kind, kind == Val::Array, Frame::Choices);
      case To::FirstChoice:
        c.has_choice = kind == Val::Object;
        return enter(kind, c.has_choice, Frame::Choice);
      case To::Delta:
        c.reset_delta();
        c.has_delta = kind == Val::Object;
        return enter(kind, c.has_delta, Frame::Delta);
      case To::ToolCalls:
        c.reset_calls();
        c.has_calls = kind == Val::Array;
        return enter(kind, c.has_calls, Frame::Calls);
      case To::CallItem:
        if (kind == Val::Object) c.add_call();
        return enter(kind, kind == Val::Object, Frame::Call);
      case To::Function: {
        CallFragment& call = c.last_call();
        call.has_function = kind == Val::Object;
        call.name.clear();
        call.arguments.clear();
        return enter(kind, call.has_function, Frame::Function);
      }
      case To::Index:
        c.last_call().index = scalar.is_number() ? std::move(scalar) : Json(nullptr);
        return enter(kind, false, Frame::Skip);
      case To::FinishReason:
        return not_text(c.finish_reason, kind);
      case To::Content:
        return not_text(c.content, kind);
      case To::Id:
        return not_text(c.last_call().id, kind);
      case To::Name:
        return not_text(c.last_call().name, kind);
      case To::ReasoningContent:
        return keep(c.reasoning_content, kind, std::move(scalar));
      case To::Reasoning:
        return keep(c.reasoning, kind, std::move(scalar));
      case To::Arguments:
        return keep(c.last_call().arguments, kind, std::move(scalar));
      case To::Capture: {
        Json& parent = *captures_.back();
        Json* slot;
        if (parent.is_array()) {
          parent.push_back(materialise(kind, std::move(scalar)));
          slot = &parent.back();
        } else {
          slot = &parent[capture_key_];
          *slot = materialise(kind, std::move(scalar));
        }
        if (kind != Val::Scalar) {
          captures_.push_back(slot);
          frames_.push_back(Frame::Capture);
        }
        return true;
      }
    }
    return true;
  }

  PlainJsonScanner plain_;
  Chunk* c_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<Json*> captures_;  // the kept containers being filled, innermost last
  std::string capture_key_;
  To next_ = To::Skip;
  size_t choices_seen_ = 0;
};

ChatStreamParser::ChatStreamParser(const TextCallback* on_delta, const TextCallback* on_reasoning, bool json_hint)
    : on_delta_(on_delta && *on_delta ? on_delta : nullptr),
      on_reasoning_(on_reasoning && *on_reasoning ? on_reasoning : nullptr),
      json_hint_(json_hint),
      reader_(std::make_unique<Reader>()),
      chunk_(std::make_unique<Chunk>()) {}

ChatStreamParser::~ChatStreamParser() = default;

bool ChatStreamParser::feed(std::string_view line) {
  if (mode_ == Mode::Undecided) {
    std::string_view head = trim_ascii(line);
    if (head.empty()) return true;
    bool whole = head.front() == '{' || (json_hint_ && !is_event_field(head));
    mode_ = whole ? Mode::Whole : Mode::Events;
  }
  if (mode_ == Mode::Whole) {
    if (whole_.size() + line.size() + 1 > MAX_WHOLE_ANSWER_BYTES)
      throw StreamFormatError("JSON answer larger than " + std::to_string(MAX_WHOLE_ANSWER_BYTES) + " bytes");
    whole_.append(line);
    whole_ += '\n';
    return true;
  }
  if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return true;
  std::string_view payload = trim_ascii(line.substr(5));
  if (payload == "[DONE]") {
    result_.done = true;
    return false;
  }
  // The JSON parser checks UTF-8 itself; only a payload it refuses is repaired (invalid bytes
  // replaced) and read once more.
  if (!reader_->read(payload, *chunk_)) {
    if (utf8_valid(payload)) return true;
    if (!reader_->read(utf8_repair(payload), *chunk_)) return true;
  }
  if (!chunk_->is_object)
    throw StreamFormatError("stream chunk is not a JSON object: " + std::string(utf8_head(payload, 200)));
  take(*chunk_);
  return true;
}

void ChatStreamParser::take(const Chunk& c) {
  if (truthy(c.error)) throw stream_error(c.error);
  if (c.usage.is_object() && !c.usage.empty()) result_.usage = c.usage;
  if (!c.has_choice) return;
  if (const std::string* fr = c.finish_reason.str(); fr && !fr->empty()) result_.finish_reason = *fr;
  if (!c.has_delta) return;

  if (const std::string* text = c.content.str(); text && !text->empty()) {
    result_.content += *text;
    if (on_delta_) (*on_delta_)(*text);
  }

  // The reasoning fragment: reasoning_content, or reasoning when that is empty; of an object, its
  // content, or else its text.
  const Field* r = c.reasoning_content.truthy()        ? &c.reasoning_content
                   : c.reasoning.kind != Field::Absent ? &c.reasoning
                                                       : nullptr;
  const std::string* piece = r ? r->str() : nullptr;
  if (r && r->kind == Field::Other && r->value.is_object()) {
    const Json& obj = r->value;
    auto inner = obj.find("content");
    if (inner == obj.end() || !truthy(*inner)) inner = obj.find("text");
    if (inner != obj.end() && inner->is_string()) piece = &inner->get_ref<const std::string&>();
  }
  if (piece && !piece->empty()) {
    result_.reasoning += *piece;
    if (on_reasoning_) (*on_reasoning_)(*piece);
  }

  if (!c.has_calls) return;
  for (size_t i = 0; i < c.call_count; ++i) {
    const CallFragment& frag = c.calls[i];
    // An index outside the slot range (negative, huge, not finite) is ignored; a fraction is cut off.
    long long index = 0;
    if (frag.index.is_number_float()) {
      double d = frag.index.get<double>();
      if (!(d > -1 && d < static_cast<double>(MAX_TOOL_SLOTS))) continue;
      index = static_cast<long long>(d);
    } else if (frag.index.is_number_unsigned()) {
      if (frag.index.get<unsigned long long>() >= MAX_TOOL_SLOTS) continue;
      index = frag.index.get<long long>();
    } else if (frag.index.is_number_integer()) {
      index = frag.index.get<long long>();
    }
    if (index < 0 || index >= static_cast<long long>(MAX_TOOL_SLOTS)) continue;
    if (slots_.size() <= static_cast<size_t>(index)) slots_.resize(static_cast<size_t>(index) + 1);
    Slot& slot = slots_[static_cast<size_t>(index)];
    if (const std::string* id = frag.id.str(); id && !id->empty()) slot.id = *id;
    if (!frag.has_function) continue;
    if (const std::string* name = frag.name.str(); name && !name->empty()) slot.name = *name;
    if (frag.arguments.truthy()) {
      if (const std::string* text = frag.arguments.str()) slot.arguments += *text;
      else slot.arguments += dump_json(frag.arguments.value);
    }
  }
}

// A whole answer in the completion shape: choices[0].message is read as one delta holding everything,
// its tool calls numbered by position where they carry no index.
void ChatStreamParser::take_answer(const Json& answer) {
  Chunk& c = *chunk_;
  c.reset();
  c.is_object = true;
  if (auto it = answer.find("error"); it != answer.end()) c.error = *it;
  if (auto it = answer.find("usage"); it != answer.end()) c.usage = *it;
  auto choices = answer.find("choices");
  if (choices != answer.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const Json& choice = (*choices)[0];
    c.has_choice = true;
    read_field(choice, "finish_reason", c.finish_reason, true);
    auto delta = choice.find("delta");
    auto message = choice.find("message");
    if (delta == choice.end() && message != choice.end() && message->is_object()) c.read_delta(*message, true);
    else if (delta != choice.end() && delta->is_object()) c.read_delta(*delta, false);
  }
  take(c);
}

ChatResult ChatStreamParser::finish() {
  if (mode_ == Mode::Whole) {
    mode_ = Mode::Events;  // read once
    std::string body = std::move(whole_);
    whole_.clear();
    Json answer = parse_json_or_discarded(body);
    if (answer.is_discarded() && !utf8_valid(body)) answer = parse_json_or_discarded(utf8_repair(body));
    if (!answer.is_object()) {
      std::string head = utf8_head(utf8_repair(std::string_view(body).substr(0, 1024)), 200);
      throw StreamFormatError(
          std::string(answer.is_discarded() ? "answer is not valid JSON: " : "answer is not a JSON object: ") + head);
    }
    take_answer(answer);
    result_.done = true;
  }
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
  c.name = read_text(r, "name");
  c.base_url = read_text(r, "base_url");
  c.api_key = read_text(r, "api_key");
  c.model = read_text(r, "model");
  c.model_id = read_text(r, "id");
  c.context_window = read_whole(r, "context_window").value_or(0);
  c.reasoning_effort = read_text(r, "reasoning_effort");
  c.supports_vision = read_flag(r, "supports_vision");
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
  return config::is_official_model(c_.model_id) || c_.base_url.find("/nimbra/api/llm") != std::string::npos;
}

std::string LLMClient::effort_to_send() const {
  const std::string& e = c_.reasoning_effort;
  if (!config::is_reasoning_tier(e)) return {};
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
  req.headers = {
      {"Authorization", "Bearer " + c_.api_key}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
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
    throw LLMError(http_error_message(status, text), status);
  }

  ChatStreamParser parser(&o.on_delta, &o.on_reasoning, is_json_media_type(stream->header("Content-Type")));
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
      // Cut off: no finish reason and no proper end, though something came. Some endpoints never name
      // a finish reason; their "[DONE]" (or a whole JSON answer) still makes the answer complete.
      bool incomplete = r.finish_reason.empty() && !r.done && (!r.content.empty() || !r.tool_calls.empty());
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
    // Reset the output, then back off; a stop ends the wait.
    if (passed_on && options.on_reset) options.on_reset();
    passed_on = false;
    double wait_s = std::min(counter + 1, 4) * backoff_scale();
    StopSignal stop(stopped, BACKOFF_POLL);
    if (stop.wait_for(std::chrono::duration<double>(wait_s))) throw LLMCancelled();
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
