#pragma once
// Token estimate and context budget of a run: a cheap estimate instead of a tokenizer, the context
// profile of the active model, compression of a conversation's stored history into its summary,
// condensing of a running tool loop's messages, and the figures of the context meter.
//
// Everything here is called on the run's thread (or an agent's pool thread of a multi-agent run),
// except the context meter, which a route calls on an HTTP worker thread. Nothing keeps state; the
// store is read and written through db.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbra::agent {

// Window assumed when the model's own is not stated.
inline constexpr int64_t DEFAULT_CONTEXT_WINDOW = 32768;
// Share of the window at which the stored history is compressed, when the setting is missing or 0.
inline constexpr double DEFAULT_COMPRESSION_THRESHOLD = 0.72;
// Most characters a conversation's stored summary holds.
inline constexpr size_t SUMMARY_LIMIT = 6000;
// Most stored messages read for history, compression and the meter.
inline constexpr int64_t HISTORY_LOAD_LIMIT = 800;

// Publishes one event (kind, payload); the run adds run_id and the other base fields.
using EmitFn = std::function<void(const std::string& kind, const Json& payload)>;

// ---- Estimates ----

// Tokens of a text: east-Asian characters (CJK ideographs U+4E00-9FFF, kana U+3040-30FF, Hangul
// syllables U+AC00-D7AF) × 0.58 + every other character × 0.175, rounded half to even, at least 1;
// 0 for empty text. A byte that is not valid UTF-8 counts as one other character.
int64_t estimate_tokens(std::string_view text);

// Tokens of one message (chat shapes or a stored message): the content's estimate + 8; a content
// list counts its text parts plus 400 per image part. Only `content` counts (not tool_calls).
int64_t message_tokens(const Json& message);

// The content as plain text: a part list becomes its texts and "（图片）" per image, joined by "\n".
std::string plain_content(const Json& message);

// ---- Profile ----

struct ContextProfile {
  int64_t context_window = DEFAULT_CONTEXT_WINDOW;
  bool supports_vision = false;
  double compression_threshold = DEFAULT_COMPRESSION_THRESHOLD;
};

// The setting compression_threshold; 0.72 when missing, not a number or 0.
double compression_threshold_of(const Json& settings);

// The profile of a run: the active model record's window (32768 when it has none or there is no
// active model: null or {}), its vision flag, and the threshold from the settings.
ContextProfile context_profile(const Json& active_model, const Json& settings);

// ---- What to keep ----

// Index of the first kept message of `messages` (an array) under `budget` tokens: the newest message
// is always kept, older ones while the sum stays within the budget; the start then moves back to a
// "user" message (or to 0). Everything before the index is the old part. Empty input gives 0.
size_t kept_start(const Json& messages, int64_t budget);

// ---- Summaries ----

// One model of the run's fallback chain as the summariser calls it: complete(messages, temperature,
// max_tokens) → answer text. The run binds its run id and stop flag. It throws on failure.
struct Completer {
  std::string name;
  std::function<std::string(const Json& messages, double temperature, int max_tokens)> complete;
};

// What the compressions need from their run.
struct ContextEnv {
  ContextProfile profile;
  // The whole fallback chain, active model first; empty means the run has no models. Summaries ask
  // the first two.
  std::vector<Completer> clients;
  // Events: context_compressed, and the silent notice of a failed summary. May be empty.
  EmitFn emit;
  // The run's stop flag. A summary call's cancellation (llm::LLMCancelled), or any failure after the
  // run was stopped, passes up.
  std::function<bool()> cancelled;
};

// The summariser's prompt text (one user message) for a transcript and an optional prior summary.
std::string summary_prompt(std::string_view transcript, std::string_view prior = "");

// Summary of a transcript merged with a prior summary: the first non-empty answer (trimmed) of the
// first two clients (max_tokens 1200, temperature 0.2). A failure is logged and announced with a
// silent notice, then the next client is asked; a cancellation passes up. When no client answers,
// the prior summary and "\n" (when there is one) plus the transcript's first 1200 characters, trimmed.
std::string summarize(const ContextEnv& env, std::string_view transcript, std::string_view prior = "");

// Compresses the conversation's stored history when its estimate passes window × threshold (always
// when `force`): older messages are summarised into `summary` and skipped through `compressed_upto`.
// Emits context_compressed (scope "history"). True when it compressed; `session_out`, when given,
// receives the conversation record read again afterwards. A combined summary that would pass 6000
// characters is summarised again as a whole; when that fails its newest 6000 characters are kept.
bool compress_context(const ContextEnv& env, const std::string& session_id, bool force = false,
                      Json* session_out = nullptr);

// The messages to send next in a tool loop: unchanged, or, when they pass 82 % of the window, the
// system messages, one system message with a summary of the older part, and the kept newer part.
// Emits context_compressed (scope "run") when it condenses.
Json guard_messages(const ContextEnv& env, const Json& messages);

// A stored message that belongs to the history sent to a model: a user or assistant message that is
// not a system note, notice or welcome (meta.kind).
bool is_history_candidate(const Json& message);

// ---- Context meter ----

// The stored models a conversation's run tries, in fallback order: the conversation's model_id, else
// the setting active_model, first when it names a stored model; then the others in the registry's
// order (priority, then id), keys in plain text. The one place the active model is chosen.
Json model_chain(const Json& session, const Json& settings);

// The model in effect for a conversation: the first of model_chain; {} when there are none.
Json resolve_active_model(const Json& session);

// GET /api/sessions/{sid}/context: {ok, used_tokens, estimate_tokens, exact, window, ratio,
// compressed_upto, summary_chars, supports_vision, model_id, model_name}, or {ok: false, error:
// "会话不存在"}. Any thread.
Json session_context(const std::string& session_id);
// The same for a conversation record in hand and the model in effect ({} when none).
Json session_context(const Json& session, const Json& model);

}  // namespace nimbra::agent
