/*
 * Keeps a conversation within the model's context window by estimating tokens and replacing older
 * messages with a summary. compress_context works on the stored session: it folds old messages
 * into the session's summary and moves compressed_upto past them, so both fields must change
 * together. guard_messages does the same to the message list of a running call and writes nothing
 * to the database. Both find the cut with kept_start, get their text from summarize, and leave
 * their input as it was when there is too little to fold. session_context reads the same two
 * fields back to report how full the window is.
 */
#include "agent/context_budget.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "db/models.h"
#include "db/settings_store.h"
#include "db/projects_conversations.h"
#include "llm/client.h"
#include "llm/fallback.h"

namespace nimbra::agent {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.agent"); }

// Characters the estimate weighs as east-Asian; all of them are three-byte UTF-8 sequences.
bool is_east_asian(char32_t cp) {
  // Ideographs, kana and Hangul syllables. Full-width punctuation such as U+FF0C lies outside
  // these ranges and gets the lighter weight.
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF);
}

// floor(value × share) for a positive window, as a whole number of tokens.
int64_t share_of(int64_t window, double share) {
  double v = static_cast<double>(window) * share;
  // Casting an infinite or NaN double to an integer is undefined, so such a product becomes 0;
  // callers here then raise it to their own minimum.
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::floor(v));
}

// Rounds for display in events and the meter: 0.38578 with 4 decimals gives 0.3858.
double round_to(double value, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(value * f) / f;
}

// Sums the half-open range [from, to). The default end is clamped to the size, so
// total_tokens(candidates, start) covers the kept tail.
int64_t total_tokens(const Json& messages, size_t from = 0, size_t to = std::string::npos) {
  int64_t sum = 0;
  to = std::min(to, messages.size());
  for (size_t i = from; i < to; ++i) sum += message_tokens(messages[i]);
  return sum;
}

void emit(const ContextEnv& env, const std::string& kind, const Json& payload) {
  if (env.emit) env.emit(kind, payload);
}

// Asks the first two clients for a summary with the given prompt; "" when none gave one.
std::string ask_for_summary(const ContextEnv& env, const std::string& prompt) {
  Json messages = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  // Entries without a complete function still count towards the two, so a third client is never
  // tried.
  size_t n = std::min<size_t>(2, env.clients.size());
  for (size_t i = 0; i < n; ++i) {
    const Completer& client = env.clients[i];
    if (!client.complete) continue;
    try {
      // A blank answer is no error: the loop goes on to the next client without a notice.
      std::string answer = trim(client.complete(messages, 0.2, 1200));
      if (!answer.empty()) return answer;
    } catch (const llm::LLMCancelled&) {
      // A cancel must leave the loop at once; handled as an ordinary failure it would start the
      // next client or end in the fallback text.
      throw;
    } catch (const std::exception& e) {
      // A stopped run ends here: its failure (the model call's cancellation) goes up unchanged.
      if (env.cancelled && env.cancelled()) throw;
      logger()->warn("context summary failed: {}", e.what());
      emit(env, "notice",
           Json{{"level", "silent"}, {"message", std::string("上下文摘要模型失败，将使用保守回退：") + e.what()}});
    }
  }
  return "";
}

// The conversation's summary after adding a new part: the combination when it fits; otherwise the
// combination summarised again, or, when that fails, its newest characters, so that the newest
// compressed part is never the one lost.
std::string fit_summary(const ContextEnv& env, const std::string& combined) {
  // The limit is in characters, not bytes, so Chinese text is not cut at a third of the length.
  if (utf8_length(combined) <= SUMMARY_LIMIT) return trim(combined);
  std::string again = ask_for_summary(env, summary_prompt(combined));
  // A fresh summary is cut from its end, whereas the raw combination below is cut from its start,
  // because new parts are appended last.
  if (!again.empty()) return trim(utf8_head(again, SUMMARY_LIMIT));
  return trim(utf8_tail(combined, SUMMARY_LIMIT));
}

}  // namespace

// ---- Estimates ----

int64_t estimate_tokens(std::string_view text) {
  // Empty text costs 0, so a session without a summary adds nothing; other text costs at least 1.
  // For two ideographs, a space and "hi", east is 2 and other is 3: 2 × 0.58 + 3 × 0.175 = 1.685,
  // which rounds to 2.
  if (text.empty()) return 0;
  int64_t east = 0, other = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // ASCII
      ++other;
      ++i;
      continue;
    }
    size_t need = 1;
    bool ok = true;
    char32_t cp = utf8_decode_at(text, i, need, ok);
    if (!ok) {  // a stray byte counts as one character
      ++other;
      ++i;
      continue;
    }
    if (is_east_asian(cp)) ++east;
    else ++other;
    i += need;
  }
  double value = static_cast<double>(east) * 0.58 + static_cast<double>(other) * 0.175;
  // nearbyint in the default rounding mode takes a value exactly halfway to the even neighbour.
  int64_t rounded = static_cast<int64_t>(std::nearbyint(value));
  return std::max<int64_t>(1, rounded);
}

// Each message costs 8 on top of its content, and 8 alone when it has none. "hello" is 5 × 0.175 =
// 0.875, rounded to 1, so 9 in all; with an image beside it, 1 + 400 + 8 = 409. Parts of other
// types add nothing.
int64_t message_tokens(const Json& message) {
  if (!message.is_object()) return 8;
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return 8;
  if (it->is_array()) {
    int64_t sum = 0;
    for (const Json& part : *it) {
      std::string type = read_text(part, "type");
      if (type == "text") {
        auto text = part.find("text");
        if (text != part.end() && text->is_string()) sum += estimate_tokens(text->get_ref<const std::string&>());
        else sum += estimate_tokens(read_text(part, "text"));
      } else if (type == "image_url") {
        sum += 400;
      }
    }
    return sum + 8;
  }
  // The guard counts every message before each model call: read text in place, without a copy.
  if (it->is_string()) return estimate_tokens(it->get_ref<const std::string&>()) + 8;
  return estimate_tokens(text_of(*it)) + 8;
}

// Flattens a message to text for a transcript. Images leave a placeholder so the summary can tell
// one was there; parts of other types are dropped.
std::string plain_content(const Json& message) {
  if (!message.is_object()) return "";
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return "";
  if (it->is_array()) {
    std::vector<std::string> pieces;
    for (const Json& part : *it) {
      std::string type = read_text(part, "type");
      if (type == "text") pieces.push_back(read_text(part, "text"));
      else if (type == "image_url") pieces.emplace_back("（图片）");
    }
    return join(pieces, "\n");
  }
  return text_of(*it);
}

// Only user and assistant turns may be folded into a summary, and of those not the ones whose
// meta.kind marks them as system, notice or welcome. The is_object test comes first because
// value() throws on anything but an object.
bool is_history_candidate(const Json& m) {
  std::string role = read_text(m, "role");
  if (role != "user" && role != "assistant") return false;
  std::string kind = read_text(m.is_object() ? m.value("meta", Json()) : Json(), "kind");
  return kind != "system" && kind != "notice" && kind != "welcome";
}

// ---- Profile ----

double compression_threshold_of(const Json& settings) { return config::settings_view(settings).compression_threshold; }

// A missing or zero context_window becomes DEFAULT_CONTEXT_WINDOW, so later shares are not taken
// of 0. Without a model, the window and vision fields keep the defaults of ContextProfile.
ContextProfile context_profile(const Json& active_model, const Json& settings) {
  ContextProfile p;
  p.compression_threshold = compression_threshold_of(settings);
  if (active_model.is_object() && !active_model.empty()) {
    int64_t window = read_whole(active_model, "context_window").value_or(0);
    p.context_window = window != 0 ? window : DEFAULT_CONTEXT_WINDOW;
    p.supports_vision = read_flag(active_model, "supports_vision");
  }
  return p;
}

// ---- What to keep ----

size_t kept_start(const Json& messages, int64_t budget) {
  // Returns the index of the first message to keep; 0 means nothing can be dropped. With costs 500
  // (user), 900 (assistant), 300 (user), 700 (assistant) and a budget of 1200, the walk from the
  // end takes 700, then 300, and stops at 900 since 1900 is over: start is 2. Had it stopped on a
  // reply, it would step back to the user message before it, even past the budget, so that the
  // kept part does not open with an answer to a missing question.
  const size_t n = messages.is_array() ? messages.size() : 0;
  size_t start = n;
  int64_t sum = 0;
  for (size_t i = n; i-- > 0;) {
    int64_t t = message_tokens(messages[i]);
    // The start < n test lets the newest message through whatever its cost, so the kept part of a
    // non-empty list is never empty.
    if (start < n && sum + t > budget) break;
    sum += t;
    start = i;
  }
  while (start > 0 && start < n && read_text(messages[start], "role") != "user") --start;
  // start is still n only for an empty list or a value that is not an array.
  return start == n ? 0 : start;
}

// ---- Summaries ----

std::string summary_prompt(std::string_view transcript, std::string_view prior) {
  std::string prompt =
      "你负责压缩 Nimbra 的对话上下文。只可依据下面给出的记录，不得推断或编造。用中文输出结构化事实摘要，必须覆盖：\n"
      "1. 用户目标、明确约束与偏好；\n"
      "2. 已确认的决策与结论；\n"
      "3. 涉及的文件路径、函数/类名、命令与关键输出（保留精确标识符）；\n"
      "4. 已遇到的问题、错误信息与解决方式；\n"
      "5. 未完成事项与下一步。\n"
      "删除寒暄与重复内容，保留可验证事实。输出不超过 900 字。\n";
  // Both texts are cut from the end, the prior summary to 2000 and the transcript to 12000, which
  // bounds the prompt however long the history is.
  if (!prior.empty()) {
    prompt += "\n已有摘要（需要合并更新）：\n";
    prompt += utf8_head(prior, 2000);
    prompt += "\n";
  }
  prompt += "\n需要压缩的较早对话：\n";
  prompt += utf8_head(transcript, 12000);
  return prompt;
}

// When no model answers, the result is the prior summary followed by the first 1200 characters of
// the transcript, so a model failure doesn't stop compression. It is empty only if that text is
// blank too; a cancel still passes through as an exception.
std::string summarize(const ContextEnv& env, std::string_view transcript, std::string_view prior) {
  std::string answer = ask_for_summary(env, summary_prompt(transcript, prior));
  if (!answer.empty()) return answer;
  std::string fallback;
  if (!prior.empty()) {
    fallback.append(prior);
    fallback += "\n";
  }
  fallback += utf8_head(transcript, 1200);
  return trim(fallback);
}

// Returns true only when a new summary was stored. force lifts the token limit alone: a client, at
// least 4 candidates and at least 2 messages to fold are needed either way.
bool compress_context(const ContextEnv& env, const std::string& session_id, bool force, Json* session_out) {
  if (env.clients.empty()) return false;
  Json session = db::get_session(session_id);
  if (!session.is_object()) return false;
  // Filled before the remaining checks, so the caller has the session even when the answer is
  // false.
  if (session_out) *session_out = session;

  const std::string prior = trim(read_text(session, "summary"));
  const int64_t upto = read_whole(session, "compressed_upto").value_or(0);
  Json candidates = Json::array();
  for (const Json& m : db::list_messages(session_id, HISTORY_LOAD_LIMIT, upto))
    if (is_history_candidate(m)) candidates.push_back(m);
  if (candidates.size() < 4) return false;

  const ContextProfile& p = env.profile;
  // The prior summary is counted as well, since it takes up room next to the messages.
  const int64_t before = total_tokens(candidates) + estimate_tokens(prior);
  const int64_t limit = std::max<int64_t>(4096, share_of(p.context_window, p.compression_threshold));
  if (!force && before <= limit) return false;

  // The tail gets 22% of the window but at least 1200 tokens: a window of 5000 gives 1100, raised
  // to 1200.
  const size_t start = kept_start(candidates, std::max<int64_t>(1200, share_of(p.context_window, 0.22)));
  const size_t kept = candidates.size() - start;
  if (start < 2 || kept == 0) return false;

  std::vector<std::string> lines;
  lines.reserve(start);
  for (size_t i = 0; i < start; ++i) {
    const Json& m = candidates[i];
    lines.push_back(std::string(read_text(m, "role") == "user" ? "用户" : "助手") + ": " + plain_content(m));
  }
  const std::string summary = summarize(env, join(lines, "\n"), prior);
  if (summary.empty()) return false;

  std::string combined = prior.empty() ? std::string() : prior + "\n\n";
  combined += "【压缩段】\n";
  combined += summary;
  const std::string stored = fit_summary(env, combined);

  // The id of the last folded message becomes compressed_upto, which the next call hands to
  // list_messages. It is saved in the same update as the summary; one without the other would lose
  // those messages or summarise them twice.
  const Json last_old = candidates[start - 1];
  db::update_session(session_id, Json{{"summary", stored}, {"compressed_upto", last_old.value("id", Json(0))}});
  Json fresh = db::get_session(session_id);
  if (session_out && fresh.is_object()) *session_out = fresh;

  const int64_t after = estimate_tokens(stored) + total_tokens(candidates, start);
  emit(env, "context_compressed",
       Json{{"scope", "history"},
            {"summary", summary},
            {"dropped", start},
            {"kept", kept},
            {"before_tokens", before},
            {"after_tokens", after},
            {"window", p.context_window},
            {"threshold", round_to(p.compression_threshold, 2)}});
  return true;
}

Json guard_messages(const ContextEnv& env, const Json& messages) {
  if (env.clients.empty() || !messages.is_array() || messages.empty()) return messages;
  Json system = Json::array();
  Json conversation = Json::array();
  // System messages are set aside and never summarised, though their tokens count in cost.
  for (const Json& m : messages) (read_text(m, "role") == "system" ? system : conversation).push_back(m);

  const ContextProfile& p = env.profile;
  const int64_t cost = total_tokens(messages);
  // A window of 32000 gives a hard limit of 26240 and, below, 9600 tokens for the kept tail. The
  // limit never drops under 4096.
  const int64_t hard = std::max<int64_t>(4096, share_of(p.context_window, 0.82));
  if (cost <= hard || conversation.size() < 4) return messages;

  const size_t start = kept_start(conversation, std::max<int64_t>(1200, share_of(p.context_window, 0.3)));
  const size_t kept = conversation.size() - start;
  if (start < 2 || kept == 0) return messages;

  std::vector<std::string> lines;
  lines.reserve(start);
  for (size_t i = 0; i < start; ++i) {
    const Json& m = conversation[i];
    // Each message is cut to 2000 characters; otherwise a single long one could use up the 12000
    // that summary_prompt takes.
    lines.push_back(read_text(m, "role") + ": " + utf8_head(plain_content(m), 2000));
  }
  const std::string summary = summarize(env, join(lines, "\n"));
  if (summary.empty()) return messages;

  // The order is system messages, then the summary, then the kept tail, so the model reads the
  // instructions and the past before the live turns.
  Json result = system;
  result.push_back(Json{{"role", "system"}, {"content", "运行中上下文压缩摘要（仅含已发生事实）：\n" + summary}});
  for (size_t i = start; i < conversation.size(); ++i) result.push_back(conversation[i]);

  emit(env, "context_compressed",
       Json{{"scope", "run"},
            {"summary", summary},
            {"dropped", start},
            {"kept", kept},
            {"before_tokens", cost},
            {"after_tokens", total_tokens(result)},
            {"window", p.context_window},
            {"threshold", round_to(p.compression_threshold, 2)}});
  return result;
}

// ---- Context meter ----

Json model_chain(const Json& session, const Json& settings) {
  // The session's own model wins over the active one from the settings.
  std::string id = read_text(session, "model_id");
  if (id.empty()) id = config::settings_view(settings).active_model;
  return llm::chain_order(db::list_run_models(), id);
}

// The first model of the chain, or an empty object when there is none, which session_context reads
// as a model with the default window.
Json resolve_active_model(const Json& session) {
  Json models = model_chain(session, db::settings_now());
  return models.empty() ? Json::object() : models[0];
}

Json session_context(const std::string& session_id) {
  Json session = db::get_session(session_id);
  if (!session.is_object()) return Json{{"ok", false}, {"error", "会话不存在"}};
  return session_context(session, resolve_active_model(session));
}

Json session_context(const Json& session, const Json& model) {
  if (!session.is_object() || session.empty()) return Json{{"ok", false}, {"error", "会话不存在"}};
  int64_t window = read_whole(model, "context_window").value_or(0);
  if (window == 0) window = DEFAULT_CONTEXT_WINDOW;

  const int64_t upto = read_whole(session, "compressed_upto").value_or(0);
  const std::string summary = read_text(session, "summary");
  int64_t estimate = 0;
  for (const Json& m : db::list_messages(read_text(session, "id"), HISTORY_LOAD_LIMIT, upto)) {
    std::string role = read_text(m, "role");
    if (role == "user" || role == "assistant") estimate += message_tokens(m);
  }
  estimate += estimate_tokens(summary);
  const int64_t reported = read_whole(session, "last_prompt_tokens").value_or(0);
  // The larger of the estimate and the last reported prompt size is shown, so messages added since
  // that report can still raise the meter.
  const int64_t used = std::max(estimate, reported);
  // Capped at 1: 40000 used of 32000 shows as full, while used_tokens keeps the real figure.
  const double ratio = std::min(1.0, static_cast<double>(used) / static_cast<double>(window));

  std::string model_name = read_text(model, "name");
  if (model_name.empty()) model_name = read_text(model, "model");
  return Json{{"ok", true},
              {"used_tokens", used},
              {"estimate_tokens", estimate},
              {"exact", reported > 0},
              {"window", window},
              {"ratio", round_to(ratio, 4)},
              {"compressed_upto", upto},
              {"summary_chars", utf8_length(summary)},
              {"supports_vision", read_flag(model, "supports_vision")},
              {"model_id", read_text(model, "id")},
              {"model_name", model_name}};
}

}  // namespace nimbra::agent
