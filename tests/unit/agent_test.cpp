// Token estimate, context profile, what to keep, summaries and both compressions, the context meter,
// the system prompt and the history sent to the model.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/context_budget.h"
#include "agent/prompt.h"
#include "common/text.h"
#include "db/db.h"
#include "llm/client.h"
#include "unit/support/temp_store.h"

namespace fs = std::filesystem;
using nimbra::Json;
namespace agent = nimbra::agent;
namespace db = nimbra::db;
namespace llm = nimbra::llm;

namespace {

// Splits on '\n' and keeps empty pieces. The loop runs one step past the last character so the
// piece after the last newline is pushed too: "a\n" gives {"a", ""} and an empty text gives one
// empty line. The line counts expected of the system prompt depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Repeats a whole UTF-8 sequence; std::string(n, c) repeats a single byte and so serves only the
// ASCII texts.
std::string repeat(const std::string& piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A scripted model for the summariser: each call takes the next reply; a reply of nullopt fails
// like an endpoint error; with nothing left it answers empty text.
struct FakeModel {
  std::string name;
  // Consumed from the front, one entry per call. The queue is not refilled, so a model reused for
  // a second compression answers empty text unless it was given a second reply.
  std::deque<std::optional<std::string>> replies;
  // Makes each call throw LLMCancelled, whatever replies are queued.
  bool cancel = false;
  // The content of the first message of each call, recorded before the outcome is decided. An
  // empty list therefore proves that the model was not called at all, not merely that it failed.
  std::vector<std::string> prompts;
  // Temperature and token limit of each call, in the same order as prompts.
  std::vector<std::pair<double, int>> params;
};

using Replies = std::deque<std::optional<std::string>>;
// Returns shared ownership because the completer's lambda holds the model as well: the test keeps
// its own pointer and reads the recorded prompts after the call.
std::shared_ptr<FakeModel> fake(const std::string& name, Replies replies = {}, bool cancel = false) {
  auto m = std::make_shared<FakeModel>();
  m->name = name;
  m->replies = std::move(replies);
  m->cancel = cancel;
  return m;
}

// Wraps a fake as the name and call function the summariser expects. The lambda holds the shared
// pointer, so copies of the completer, and environments built later from the same fake, go on
// consuming one reply queue and one log.
agent::Completer completer(const std::shared_ptr<FakeModel>& m) {
  return {m->name, [m](const Json& messages, double temperature, int max_tokens) -> std::string {
            m->prompts.push_back(messages.at(0).at("content").get<std::string>());
            m->params.emplace_back(temperature, max_tokens);
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0]["role"], "user");
            // Checked before the queue, so cancellation does not use up a scripted reply.
            if (m->cancel) throw llm::LLMCancelled();
            if (m->replies.empty()) return "";
            // Copied before the pop, since a reference to the front element would dangle once it
            // is removed.
            auto r = m->replies.front();
            m->replies.pop_front();
            // The notice test compares this text word for word as the tail of the emitted message,
            // so changing it here means changing it there.
            if (!r) throw llm::LLMError("模型返回 HTTP 500：boom", 500);
            return *r;
          }};
}

struct Events {
  // Every event in emission order, kind first, then payload.
  std::vector<std::pair<std::string, Json>> list;
  // The returned function holds a pointer to this object, so the Events must outlive every
  // environment that uses it and must not be moved meanwhile.
  agent::EmitFn fn() {
    return [this](const std::string& kind, const Json& payload) { list.emplace_back(kind, payload); };
  }
  // Returns copies of the payloads of one kind, in the order they were emitted.
  std::vector<Json> of(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& [k, p] : list)
      if (k == kind) out.push_back(p);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Estimates

TEST(Estimate, TableOfTexts) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
  // A Chinese character weighs 0.58 and any other character 0.175; the sum is rounded half to
  // even, and a non-empty text costs at least 1. The rows at 10.5 and 24.5 are the ones that tell
  // this apart from rounding halves up, which would give 11 and 25; 3.5 and 17.5 come out the same
  // either way.
  const std::vector<Case> cases = {
      {"", 0},
      {std::string(2, 'a'), 1},     // 0.35 rounds to 0, raised to the minimum
      {std::string(10, 'a'), 2},    // 1.75
      {std::string(20, 'a'), 4},    // 3.5 goes to the even 4
      {std::string(60, 'a'), 10},   // 10.5 goes to the even 10
      {std::string(100, 'a'), 18},  // 17.5 goes to the even 18
      {std::string(140, 'a'), 24},  // 24.5 goes to the even 24
      {"中", 1},
      {"中文字", 2},  // 1.74
      {repeat("汉", 100), 58},
      {"你好world", 2},              // 2 × 0.58 + 5 × 0.175 = 2.035
      {"あいう", 2},                 // kana
      {"한국어", 2},                 // Hangul syllables
      {"，。！", 1},                 // Chinese punctuation weighs as other: 0.525
      {repeat("，", 20), 4},         // full-width punctuation, 3.5
      {repeat("😀", 20), 4},          // emoji are other characters
      {"\xff\xfe", 1},               // stray bytes count one each
      {repeat("中", 5) + "abc", 3},  // 2.9 + 0.525 = 3.425
  };
  for (const auto& c : cases) EXPECT_EQ(agent::estimate_tokens(c.text), c.tokens) << "text: " << c.text;
}

TEST(Estimate, MessagesCountContentOnly) {
  // Two images at 400 tokens each plus the 8 tokens every message costs. The url makes no
  // difference: the data URL and the one-letter url cost the same.
  Json two_images = {
      {"role", "user"},
      {"content", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,A"}}}},
                               Json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}})}};
  EXPECT_EQ(agent::message_tokens(two_images), 808);

  // The text part is estimated like plain content (20 letters, 3.5, so 4), then the image and the
  // message overhead are added.
  Json mixed = {{"role", "user"},
                {"content", Json::array({Json{{"type", "text"}, {"text", std::string(20, 'a')}},
                                         Json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}})}};
  EXPECT_EQ(agent::message_tokens(mixed), 4 + 400 + 8);

  // The 4000 characters of call arguments would add 700 tokens if they counted. The result is only
  // 4 for the content plus 8 for the message.
  Json with_calls = {
      {"role", "assistant"},
      {"content", std::string(20, 'a')},
      {"tool_calls",
       Json::array({Json{{"id", "c1"},
                         {"type", "function"},
                         {"function", {{"name", "read_file"}, {"arguments", std::string(4000, 'x')}}}}})}};
  EXPECT_EQ(agent::message_tokens(with_calls), 12);
  // Missing content and null content both cost just the overhead; an assistant turn that only
  // calls tools can look like this.
  EXPECT_EQ(agent::message_tokens(Json{{"role", "assistant"}}), 8);
  EXPECT_EQ(agent::message_tokens(Json{{"role", "assistant"}, {"content", nullptr}}), 8);
  // A stored message: its images (in meta) are not counted.
  Json stored = {{"id", 3},
                 {"role", "user"},
                 {"content", "中文字"},
                 {"meta", {{"images", Json::array({"data:image/png;base64,A"})}}}};
  // Three Chinese characters give 1.74, so 2, plus 8. An image counted from meta would have added
  // 400.
  EXPECT_EQ(agent::message_tokens(stored), 10);
}

TEST(Estimate, PlainContent) {
  // Parts are joined with a newline and each image is replaced by a marker, so a transcript still
  // shows that a picture was there.
  Json parts = {{"content", Json::array({Json{{"type", "text"}, {"text", "看图"}},
                                         Json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                         Json{{"type", "text"}, {"text", "再看"}}})}};
  EXPECT_EQ(agent::plain_content(parts), "看图\n（图片）\n再看");
  EXPECT_EQ(agent::plain_content(Json{{"content", "原文"}}), "原文");
  // A message without content gives an empty string rather than an error.
  EXPECT_EQ(agent::plain_content(Json{{"role", "tool"}}), "");
}

// ---------------------------------------------------------------------------------------------
// Profile and what to keep

TEST(Profile, FromActiveModelAndSettings) {
  // No model record and empty settings: all three values come from the defaults.
  auto p = agent::context_profile(nullptr, Json::object());
  EXPECT_EQ(p.context_window, 32768);
  EXPECT_FALSE(p.supports_vision);
  EXPECT_DOUBLE_EQ(p.compression_threshold, 0.72);

  // A stored zero counts as unset for both the window and the threshold. Taken literally, either
  // would put the compression limit at zero tokens.
  p = agent::context_profile(Json{{"id", "m"}, {"context_window", 0}, {"supports_vision", true}},
                             Json{{"compression_threshold", 0}});
  EXPECT_EQ(p.context_window, 32768);
  EXPECT_TRUE(p.supports_vision);
  EXPECT_DOUBLE_EQ(p.compression_threshold, 0.72);

  p = agent::context_profile(Json{{"id", "m"}, {"context_window", 1000000}}, Json{{"compression_threshold", 0.5}});
  EXPECT_EQ(p.context_window, 1000000);
  EXPECT_FALSE(p.supports_vision);
  EXPECT_DOUBLE_EQ(p.compression_threshold, 0.5);
}

// Builds a conversation message of predictable cost: 0.175 tokens per letter, rounded, plus 8. So
// 40 letters cost 15, 2800 cost 498 and 20000 cost 3508.
Json msg(const std::string& role, size_t ascii_chars) {
  return Json{{"role", role}, {"content", std::string(ascii_chars, 'a')}};
}

TEST(Keep, NewestAlwaysKeptThenBackToUser) {
  // 40 characters = 7 tokens + 8 = 15 per message.
  struct Case {
    std::vector<std::string> roles;
    // Tokens available to the kept part. The walk back to a user message may go beyond it.
    int64_t budget;
    // Index of the first kept message; everything before it belongs to the old part.
    size_t start;
  };
  const std::vector<Case> cases = {
      {{"user", "assistant", "user", "assistant"}, 30, 2},       // two fit, the second is a user
      {{"user", "assistant", "assistant", "assistant"}, 30, 0},  // moved back to the only user
      {{"assistant", "assistant", "assistant"}, 30, 0},          // or to the very first message
      {{"user", "assistant", "user", "assistant"}, 1, 2},        // the newest is kept over budget
      {{"user", "assistant", "user", "assistant"}, 1000, 0},     // everything fits
      {{"user", "tool", "tool", "assistant", "user", "tool"}, 30, 4},
      {{"user", "tool", "tool", "assistant", "user", "tool"}, 45, 0},  // back across tool turns
  };
  // Two passes are at work: messages are taken from the newest while they fit, then the start
  // moves back to the nearest user message. In the last row 45 tokens hold indexes 5, 4 and 3;
  // index 3 is an assistant, so the start passes the tool turns at 2 and 1 and ends at the user at
  // 0. That keeps a tool or assistant turn together with the question it belongs to.
  for (const auto& c : cases) {
    Json list = Json::array();
    for (const auto& r : c.roles) list.push_back(msg(r, 40));
    EXPECT_EQ(agent::kept_start(list, c.budget), c.start) << "budget " << c.budget;
  }
  // An empty list has no newest message to keep, so the start is 0 and nothing is read from the
  // list.
  EXPECT_EQ(agent::kept_start(Json::array(), 100), 0u);

  // No skipping: once an older message does not fit, smaller ones before it are not taken.
  Json list = Json::array({msg("user", 10), msg("assistant", 40), msg("user", 2000), msg("user", 40)});
  // The newest message costs 15 and the one before it 358, which passes 100. The two older ones
  // cost 15 and 10 and would fit in the remaining 85, but taking them would leave a hole in the
  // conversation.
  EXPECT_EQ(agent::kept_start(list, 100), 3u);
}

// ---------------------------------------------------------------------------------------------
// Summaries

TEST(Summarize, FirstNonEmptyAnswerOfTheFirstTwo) {
  // A fails, B answers with padding, and C is there to show that the search ends at the first
  // usable answer.
  auto a = fake("A", {std::nullopt});
  auto b = fake("B", {std::string("  摘要B  ")});
  auto c = fake("C", {std::string("摘要C")});
  Events ev;
  agent::ContextEnv env;
  env.clients = {completer(a), completer(b), completer(c)};
  env.emit = ev.fn();
  // The answer is trimmed before it is returned, and A's failure does not reach the caller as an
  // exception.
  EXPECT_EQ(agent::summarize(env, "用户: 你好", "旧摘要"), "摘要B");
  EXPECT_TRUE(c->prompts.empty());
  ASSERT_EQ(a->params.size(), 1u);
  // The request settings are part of the contract: a low temperature for a factual summary and a
  // reply of at most 1200 tokens.
  EXPECT_DOUBLE_EQ(a->params[0].first, 0.2);
  EXPECT_EQ(a->params[0].second, 1200);
  auto notices = ev.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  // The failure is reported at level "silent" with the model's own error text appended, and only
  // once, because B succeeded.
  EXPECT_EQ(notices[0],
            (Json{{"level", "silent"}, {"message", "上下文摘要模型失败，将使用保守回退：模型返回 HTTP 500：boom"}}));
}

TEST(Summarize, PromptText) {
  // Both inputs are longer than their limits: the transcript is cut from 13000 to its first 12000
  // characters and the earlier summary from 2500 to its first 2000.
  std::string p = agent::summary_prompt(std::string(13000, 't'), std::string(2500, 'p'));
  const std::string fixed =
      "你负责压缩 Nimbra 的对话上下文。只可依据下面给出的记录，不得推断或编造。用中文输出结构化事实摘要，必须覆盖：\n"
      "1. 用户目标、明确约束与偏好；\n2. 已确认的决策与结论；\n"
      "3. 涉及的文件路径、函数/类名、命令与关键输出（保留精确标识符）；\n4. 已遇到的问题、错误信息与解决方式；\n"
      "5. 未完成事项与下一步。\n删除寒暄与重复内容，保留可验证事实。输出不超过 900 字。\n";
  EXPECT_EQ(p, fixed + "\n已有摘要（需要合并更新）：\n" + std::string(2000, 'p') + "\n" + "\n需要压缩的较早对话：\n" +
                   std::string(12000, 't'));
  // Without an earlier summary its whole section is left out, heading included, so the model is
  // not told to merge with nothing.
  EXPECT_EQ(agent::summary_prompt("x"), fixed + "\n需要压缩的较早对话：\nx");
}

TEST(Summarize, FallbackWhenNoModelAnswers) {
  auto a = fake("A", {std::nullopt});
  // An answer of blanks only is empty after trimming and counts as no answer.
  auto b = fake("B", {std::string("   ")});  // empty moves on
  // No emit function is set here although A fails, so the notice must be skipped when nobody
  // listens.
  agent::ContextEnv env;
  env.clients = {completer(a), completer(b)};
  std::string transcript = "用户: " + std::string(2000, 'x');
  // With no answer the transcript itself stands in: its first 1200 characters, after the earlier
  // summary and a newline if there is one. The length is counted in characters, so a multi-byte
  // character is not cut in half.
  EXPECT_EQ(agent::summarize(env, transcript, "旧摘要"), "旧摘要\n" + nimbra::utf8_head(transcript, 1200));
  EXPECT_EQ(agent::summarize(env, transcript), nimbra::utf8_head(transcript, 1200));
}

TEST(Summarize, CancellationPassesUp) {
  auto a = fake("A", {}, true);
  auto b = fake("B", {std::string("摘要")});
  Events ev;
  agent::ContextEnv env;
  env.clients = {completer(a), completer(b)};
  env.emit = ev.fn();
  // Cancellation is not treated like a model failure: B is not tried, no notice is emitted, and
  // the exception reaches the caller.
  EXPECT_THROW(agent::summarize(env, "用户: 你好"), llm::LLMCancelled);
  EXPECT_TRUE(b->prompts.empty());
  EXPECT_TRUE(ev.list.empty());

  // Any failure once the run is stopped ends the summary too.
  auto c = fake("C", {std::nullopt});
  env.clients = {completer(c), completer(b)};
  // C throws an ordinary LLMError, which would normally pass the request on to B. Because
  // cancelled() is true the error is rethrown, so a stopped run does not start another model call.
  env.cancelled = [] { return true; };
  EXPECT_THROW(agent::summarize(env, "用户: 你好"), llm::LLMError);
  EXPECT_TRUE(b->prompts.empty());
}

// ---------------------------------------------------------------------------------------------
// Store-backed tests: compression, the meter, the history

class Stored : public nimbra::test::FreshStore {
 protected:
  // The base set-up must come first: the project and session rows are written to the store it
  // prepares. Each test then starts with a session that has no messages.
  void SetUp() override {
    FreshStore::SetUp();
    project_id = db::create_project("测试", (nimbra::test::temp_root() / "ws").string())["id"].get<std::string>();
    sid = db::create_session(project_id)["id"].get<std::string>();
  }

  // Ten alternating messages of 498 tokens each (2800 characters of one letter per message).
  std::vector<int64_t> add_ten() {
    // Message i is filled with the letter 'a' + i, so a test can tell from "aaa", "bbb" or "iii"
    // which messages reached a prompt or the history. The returned ids are in the same order,
    // which lets compressed_upto be checked against a position.
    std::vector<int64_t> ids;
    for (int i = 0; i < 10; ++i)
      ids.push_back(db::add_message(sid, i % 2 == 0 ? "user" : "assistant",
                                    std::string(2800, static_cast<char>('a' + i)),
                                    i % 2 == 0 ? Json{{"kind", "user"}} : Json::object()));
    return ids;
  }
  // Builds an environment that reports into the fixture's own event log. The default window of
  // 4000 is small enough that the minimum limits apply, so ten messages of 498 tokens (4980) are
  // already over 4096.
  agent::ContextEnv env_with(std::vector<std::shared_ptr<FakeModel>> models, int64_t window = 4000) {
    agent::ContextEnv env;
    env.profile.context_window = window;
    for (auto& m : models) env.clients.push_back(completer(m));
    env.emit = events.fn();
    return env;
  }

  std::string project_id, sid;
  // Shared by all environments of one test; a test that compresses several times must clear it or
  // expect the events to add up.
  Events events;
};

TEST_F(Stored, CompressesOldPartIntoSummary) {
  auto ids = add_ten();
  auto a = fake("A", {std::string("第一段摘要")});
  Json session;
  // The last argument receives the updated session record, so the stored summary and boundary can
  // be checked without reading the session again.
  ASSERT_TRUE(agent::compress_context(env_with({a}), sid, false, &session));

  // Window 4000: the limit is raised to 4096, the kept budget to 1200 (the newest two messages).
  EXPECT_EQ(session["summary"], "【压缩段】\n第一段摘要");
  // The boundary is the id of the last summarised message. Two messages (996 tokens) fit in 1200
  // and a third would make 1494, so positions 0 to 7 are old and position 8, a user message,
  // starts the kept part.
  EXPECT_EQ(session["compressed_upto"], ids[7]);
  ASSERT_EQ(a->prompts.size(), 1u);
  // Stored history is written with Chinese role labels, unlike the in-run guard, which writes the
  // raw role names.
  EXPECT_NE(a->prompts[0].find("需要压缩的较早对话：\n用户: aaa"), std::string::npos);
  EXPECT_NE(a->prompts[0].find("\n助手: bbb"), std::string::npos);
  EXPECT_EQ(a->prompts[0].find("iii"), std::string::npos);  // the kept part is not summarised
  EXPECT_EQ(a->prompts[0].find("已有摘要"), std::string::npos);

  auto ev = events.of("context_compressed");
  ASSERT_EQ(ev.size(), 1u);
  // before_tokens is 10 × 498. after_tokens adds the estimate of the stored summary text, heading
  // included and without the 8 of a message, to the two kept messages of 498. The summary field
  // carries the model's text without the heading.
  EXPECT_EQ(ev[0], (Json{{"scope", "history"},
                         {"summary", "第一段摘要"},
                         {"dropped", 8},
                         {"kept", 2},
                         {"before_tokens", 4980},
                         {"after_tokens", agent::estimate_tokens("【压缩段】\n第一段摘要") + 996},
                         {"window", 4000},
                         {"threshold", 0.72}}));

  // The second compression merges with the prior summary; the history after it is short now.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid));
}

TEST_F(Stored, DefaultWindowLimitAndKeepBudget) {
  // Window 32768 at the default threshold: compressed above 23592 tokens; the kept part holds the
  // newest messages worth up to 7208 tokens, then reaches back to a user message.
  struct Case {
    // The four totals are chosen around 0.72 × 32768 = 23592.96, cut to 23592; the first row adds
    // up to exactly that and must not compress.
    std::vector<int64_t> tokens;  // per message, alternating user/assistant from a user
    bool compressed;
    // Number of messages in the old part. In the second row the three newest cost 6593 and a
    // fourth would make 7593, so the start is index 3, an assistant, and moves back to the user at
    // 2. In the last row three would cost 7209, so only two fit and index 4 is already a user.
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {{8000, 8000, 1000, 2402, 2403, 1787}, false, 0},  // exactly at the limit
      {{8000, 8000, 1000, 2402, 2403, 1788}, true, 2},   // one above it; three newest fit, back to a user
      {{8000, 8000, 1000, 2402, 2403, 2403}, true, 2},   // the three newest fill the budget exactly
      {{8000, 8000, 1000, 2402, 2403, 2404}, true, 4},   // one token more: only two fit
  };
  for (const auto& c : cases) {
    // A new session per row, so messages from an earlier row do not add to this one's total.
    std::string session = db::create_session(project_id)["id"].get<std::string>();
    int64_t total = 0;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      // Inverts the estimate: the division gives roughly the right length, 5 less makes sure the
      // start is too short, and the loop then adds letters one by one. For 1000 tokens it starts
      // at 5663 and stops at 5666. A letter adds 0.175, less than one token, so no target can be
      // jumped over.
      size_t n = static_cast<size_t>(static_cast<double>(c.tokens[i] - 8) / 0.175) - 5;
      while (agent::estimate_tokens(std::string(n, 'a')) + 8 < c.tokens[i]) ++n;
      ASSERT_EQ(agent::estimate_tokens(std::string(n, 'a')) + 8, c.tokens[i]);
      db::add_message(session, i % 2 ? "assistant" : "user", std::string(n, 'a'));
      total += c.tokens[i];
    }
    // The log belongs to the fixture and would still hold the previous row's event.
    events.list.clear();
    auto a = fake("A", {std::string("摘要")});
    EXPECT_EQ(agent::compress_context(env_with({a}, 32768), session), c.compressed) << "total " << total;
    auto ev = events.of("context_compressed");
    // Stops the test on a wrong count, because ev[0] is read below.
    ASSERT_EQ(ev.size(), c.compressed ? 1u : 0u);
    if (!c.compressed) continue;
    EXPECT_EQ(ev[0]["dropped"], c.dropped);
    EXPECT_EQ(ev[0]["kept"], c.tokens.size() - c.dropped);
    EXPECT_EQ(ev[0]["before_tokens"], total);
    EXPECT_EQ(ev[0]["window"], 32768);
  }
}

TEST_F(Stored, NoCompressionCases) {
  // One fake serves all the calls in this test, so the single check at the end covers them
  // together.
  auto a = fake("A", {std::string("摘要")});
  // Three messages are never compressed, however long, even when forced.
  for (int i = 0; i < 3; ++i) db::add_message(sid, i % 2 ? "assistant" : "user", std::string(40000, 'x'));
  // Forcing skips the token limit but not the minimum of four messages.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid, true));
  // A welcome message is not a candidate.
  db::add_message(sid, "assistant", std::string(40000, 'w'), Json{{"kind", "welcome"}});
  // Four rows are stored now, but the welcome message is filtered out before counting, which
  // leaves three.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid, true));
  // Without models nothing happens.
  db::add_message(sid, "user", "再问一次");
  // The short question brings the candidates to four and the long messages before it would form an
  // old part, so the missing models are the only thing that stops this call.
  EXPECT_FALSE(agent::compress_context(env_with({}), sid, true));
  EXPECT_TRUE(a->prompts.empty());
  EXPECT_TRUE(events.list.empty());
}

TEST_F(Stored, UnderTheLimitOnlyWhenForced) {
  // Four messages of 15 tokens: far below 4096; the old part of a forced run holds two messages.
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(db::add_message(sid, i % 2 ? "assistant" : "user", std::string(40, 'a')));
  auto a = fake("A", {std::string("摘要")});
  // The total is 60 tokens, so the call ends at the limit check, before any model is asked.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid));
  EXPECT_TRUE(a->prompts.empty());
  // Forced: the keep budget of 1200 holds all four; the old part is empty and nothing is done.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid, true));
}

TEST_F(Stored, SingleOldMessageIsSkipped) {
  // The kept part reaches back to the second user message, leaving a single message before it.
  db::add_message(sid, "user", std::string(30000, 'a'));
  // A second user message straight after the first makes the walk back stop at index 1 instead of
  // 0. The total of 10882 tokens is well over the limit, so it is the size of the old part that
  // decides.
  db::add_message(sid, "user", std::string(30000, 'b'));
  db::add_message(sid, "assistant", std::string(1000, 'c'));
  db::add_message(sid, "assistant", std::string(1000, 'd'));
  auto a = fake("A", {std::string("摘要")});
  // Keep: d, c (366 tokens); b would pass 1200, so the start is 2, moved back to the user at 1.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid));
  EXPECT_TRUE(a->prompts.empty());
}

TEST_F(Stored, FailedSummaryFallsBackToTranscriptHead) {
  auto ids = add_ten();
  auto a = fake("A", {std::nullopt});
  auto b = fake("B", {std::nullopt});
  Json session;
  ASSERT_TRUE(agent::compress_context(env_with({a, b}), sid, false, &session));
  // The label takes 4 characters (two Chinese ones, a colon and a space), which leaves 1196
  // letters of the first message. There is no earlier summary, so nothing stands before it.
  std::string head = "用户: " + std::string(1196, 'a');  // the transcript's first 1200 characters
  EXPECT_EQ(session["summary"], "【压缩段】\n" + head);
  // The boundary moves even though no model answered: the old messages leave the history and the
  // transcript head is what remains of them.
  EXPECT_EQ(session["compressed_upto"], ids[7]);
  // One notice for each model that failed.
  EXPECT_EQ(events.of("notice").size(), 2u);
  EXPECT_EQ(events.of("context_compressed").at(0)["summary"], head);
}

TEST_F(Stored, FullSummaryIsSummarisedAgain) {
  add_ten();
  // Chosen to pass the limit of 6000 by one: the new part adds two newlines, the five-character
  // heading, a newline and three characters, 11 in all, which makes 6001.
  const std::string prior = std::string(5990, 'p');
  db::update_session(sid, Json{{"summary", prior}});
  // Two replies, because one compression makes two requests here: the first for the old messages,
  // the second for the combined summary that has become too long.
  auto a = fake("A", {std::string("新一段"), std::string("合并后的摘要")});
  Json session;
  ASSERT_TRUE(agent::compress_context(env_with({a}), sid, false, &session));
  // The second answer replaces the combination as it stands, without a segment heading.
  EXPECT_EQ(session["summary"], "合并后的摘要");
  ASSERT_EQ(a->prompts.size(), 2u);
  // The first request sees only the first 2000 characters of the earlier summary, because the
  // prompt cuts it.
  EXPECT_NE(a->prompts[0].find("已有摘要（需要合并更新）：\n" + std::string(2000, 'p') + "\n"), std::string::npos);
  // The second request summarises the whole combination, new part included.
  EXPECT_NE(a->prompts[1].find("需要压缩的较早对话：\n" + std::string(5990, 'p') + "\n\n【压缩段】\n新一段"),
            std::string::npos);
  // The event reports the summary of this compression's messages, not the merged text stored in
  // the session.
  EXPECT_EQ(events.of("context_compressed").at(0)["summary"], "新一段");
}

TEST_F(Stored, FullSummaryKeepsNewestWhenSummaryFails) {
  add_ten();
  const std::string prior = std::string(5990, 'p');
  db::update_session(sid, Json{{"summary", prior}});
  // A answers the first request and fails the second. B is therefore asked only once, and both
  // notices come from the second round.
  auto a = fake("A", {std::string("新一段"), std::nullopt});
  auto b = fake("B", {std::nullopt});
  Json session;
  ASSERT_TRUE(agent::compress_context(env_with({a, b}), sid, false, &session));
  std::string stored = session["summary"];
  // When the combination cannot be condensed it is cut from the front: of 6001 characters the
  // oldest one is dropped. Cutting at the end would lose the part just written, while the messages
  // behind it are already past the boundary.
  EXPECT_EQ(nimbra::utf8_length(stored), 6000u);
  EXPECT_TRUE(nimbra::ends_with(stored, "\n\n【压缩段】\n新一段"));  // the new part survives
  EXPECT_EQ(events.of("notice").size(), 2u);
}

TEST_F(Stored, CancelledSummaryLeavesHistoryUntouched) {
  add_ten();
  auto a = fake("A", {}, true);
  // The exception must come before anything is written. If the boundary had moved, the old
  // messages would be gone from the history without a summary to replace them.
  EXPECT_THROW(agent::compress_context(env_with({a}), sid), llm::LLMCancelled);
  Json s = db::get_session(sid);
  EXPECT_EQ(s["summary"], "");
  EXPECT_EQ(s["compressed_upto"], 0);
}

// ---------------------------------------------------------------------------------------------
// The in-run guard

TEST(Guard, CondensesOlderPartOfTheLoop) {
  Events events;
  auto a = fake("A", {std::string("运行摘要")});
  agent::ContextEnv env;
  env.profile.context_window = 4000;
  env.clients = {completer(a)};
  env.emit = events.fn();

  // Indexes used below: the first system message is 0, the ten turns are 1 to 10, and a system
  // message added during the run is 11.
  Json messages = Json::array({Json{{"role", "system"}, {"content", "系统"}}});
  for (int i = 0; i < 10; ++i) messages.push_back(msg(i % 2 == 0 ? "user" : "assistant", 2800));
  messages.push_back(Json{{"role", "system"}, {"content", "计划已获用户批准。"}});
  int64_t cost = 0;
  // The event's before_tokens covers the whole list, so both system messages are included in the
  // sum.
  for (const auto& m : messages) cost += agent::message_tokens(m);

  Json out = agent::guard_messages(env, messages);
  // Two system messages, the summary and the two newest turns. The latest user message is at index
  // 9, so the kept part starts exactly there.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], messages[0]);
  EXPECT_EQ(out[1], messages[11]);  // system messages stay, in their order, before the summary
  // The summary is sent as a system message under a heading of its own, different from the one
  // used for a stored session summary.
  EXPECT_EQ(out[2], (Json{{"role", "system"}, {"content", "运行中上下文压缩摘要（仅含已发生事实）：\n运行摘要"}}));
  EXPECT_EQ(out[3], messages[9]);
  EXPECT_EQ(out[4], messages[10]);
  // Transcript lines carry the role and the first 2000 characters of each message.
  ASSERT_EQ(a->prompts.size(), 1u);
  // Each message is cut from 2800 to 2000 characters before the transcript is joined; the next
  // role label directly after the letters proves the cut.
  EXPECT_NE(a->prompts[0].find("\nuser: " + std::string(2000, 'a') + "\nassistant: "), std::string::npos);

  auto ev = events.of("context_compressed");
  ASSERT_EQ(ev.size(), 1u);
  int64_t after = 0;
  // Unlike the event for stored history, this figure is the full cost of the returned list, so the
  // summary counts with its heading and the 8 of a message.
  for (const auto& m : out) after += agent::message_tokens(m);
  EXPECT_EQ(ev[0], (Json{{"scope", "run"},
                         {"summary", "运行摘要"},
                         {"dropped", 8},
                         {"kept", 2},
                         {"before_tokens", cost},
                         {"after_tokens", after},
                         {"window", 4000},
                         {"threshold", 0.72}}));
}

TEST(Guard, LeavesMessagesAloneBelowLimitsOrWithoutModels) {
  auto a = fake("A", {std::string("摘要")});
  agent::ContextEnv env;
  env.profile.context_window = 4000;
  env.clients = {completer(a)};

  // Four turns of 26 tokens each: enough messages, but only 104 tokens.
  Json small = Json::array({msg("user", 100), msg("assistant", 100), msg("user", 100), msg("assistant", 100)});
  EXPECT_EQ(agent::guard_messages(env, small), small);
  // 10524 tokens, far over the limit of 4096; only the message count holds the guard back.
  Json three_big = Json::array({msg("user", 20000), msg("assistant", 20000), msg("user", 20000)});
  EXPECT_EQ(agent::guard_messages(env, three_big), three_big);  // fewer than 4 conversation messages
  // Everything after the latest user message is the current run's own work and stays.
  Json tail = Json::array({msg("user", 20000), msg("assistant", 20000), msg("tool", 20000), msg("assistant", 20000)});
  EXPECT_EQ(agent::guard_messages(env, tail), tail);
  // One check for the three calls above, which must all return before asking the model.
  EXPECT_TRUE(a->prompts.empty());

  Json big = Json::array();
  for (int i = 0; i < 10; ++i) big.push_back(msg(i % 2 == 0 ? "user" : "assistant", 2800));
  // Same window and a list of 4980 tokens that would be condensed, but no clients. The list comes
  // back unchanged instead of being cut without a summary.
  agent::ContextEnv none;
  none.profile.context_window = 4000;
  EXPECT_EQ(agent::guard_messages(none, big), big);
  EXPECT_EQ(agent::guard_messages(env, Json::array()), Json::array());
}

// ---------------------------------------------------------------------------------------------
// The context meter

TEST_F(Stored, ContextMeter) {
  // An unknown session is answered with an error object, not an exception.
  EXPECT_EQ(agent::session_context("sess-missing"), (Json{{"ok", false}, {"error", "会话不存在"}}));

  db::ModelInput m;
  m.id = "model-aaaa0001";
  m.name = "甲";
  m.model = "deepseek-chat";
  m.base_url = "http://127.0.0.1:9";
  m.context_window = 4000;
  m.supports_vision = true;
  db::upsert_model(m);
  db::add_message(sid, "assistant", std::string(20, 'a'), Json{{"kind", "welcome"}});  // counted here
  // 2 tokens for the text plus 8.
  db::add_message(sid, "user", "中文字");
  db::add_message(sid, "tool", std::string(400, 'x'));  // not counted
  // The summary counts by its text alone: 60 letters give 10.5, rounded to the even 10, without
  // the 8 of a message.
  db::update_session(sid, Json{{"summary", std::string(60, 's')}});

  Json meter = agent::session_context(sid);
  // Welcome message 12, user message 10, summary 10; the tool output would have added 78. 32 of
  // 4000 gives the ratio 0.008.
  const int64_t estimate = 12 + 10 + 10;
  EXPECT_EQ(meter, (Json{{"ok", true},
                         {"used_tokens", estimate},
                         {"estimate_tokens", estimate},
                         {"exact", false},
                         {"window", 4000},
                         {"ratio", 0.008},
                         {"compressed_upto", 0},
                         {"summary_chars", 60},
                         {"supports_vision", true},
                         {"model_id", "model-aaaa0001"},
                         {"model_name", "甲"}}));

  // A prompt size stored with the session takes precedence over the estimate: used_tokens and
  // exact change, while estimate_tokens stays available. 9000 of 4000 would be 2.25, so the ratio
  // is capped at 1.
  db::update_session(sid, Json{{"last_prompt_tokens", 9000}});
  meter = agent::session_context(sid);
  EXPECT_EQ(meter["used_tokens"], 9000);
  EXPECT_EQ(meter["estimate_tokens"], estimate);
  EXPECT_EQ(meter["exact"], true);
  EXPECT_EQ(meter["ratio"], 1.0);
}

TEST_F(Stored, ContextMeterWithoutModels) {
  db::add_message(sid, "user", std::string(20, 'a'));
  Json meter = agent::session_context(sid);
  // Without a model the meter still works: the default window applies and the model fields are
  // empty strings, not null.
  EXPECT_EQ(meter["window"], 32768);
  EXPECT_EQ(meter["model_id"], "");
  EXPECT_EQ(meter["model_name"], "");
  EXPECT_EQ(meter["supports_vision"], false);
  EXPECT_EQ(meter["used_tokens"], 12);
}

// ---------------------------------------------------------------------------------------------
// Prompt tables and blocks

TEST(Prompt, VendorNames) {
  // The searched text is the name, the model id and the address joined together, so a vendor can
  // be recognised from any of them. A text that matches no row gets the general label for
  // compatible interfaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DeepSeek-V3 deepseek-chat https://api.deepseek.com", "DeepSeek（深度求索）"},
      {"qwen3.6-flash qwen3.6-flash https://gateway", "阿里云通义千问"},
      {"Kimi k2", "月之暗面 Kimi"},
      {"豆包 1.5", "字节跳动豆包"},
      {"GPT-4o gpt-4o", "OpenAI"},
      {"claude-sonnet", "Anthropic Claude"},
      {"Yi-Large", "零一万物 Yi"},
      {"qwen-gpt-mix", "阿里云通义千问"},  // the first matching row wins
      {"my-model http://127.0.0.1:8000", "自建 / OpenAI 兼容接口"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(agent::vendor_name(text), label) << text;
}

TEST(Prompt, TablesAndNumbers) {
  EXPECT_EQ(agent::mode_name("auto"), "直接执行");
  EXPECT_EQ(agent::mode_note("readonly"), "只能读取与检索，禁止写入/执行/联网");
  // An unknown mode or permission is shown as it was given, while its note stays empty, so the
  // prompt line remains readable.
  EXPECT_EQ(agent::mode_name("weird"), "weird");
  EXPECT_EQ(agent::mode_note("weird"), "");
  EXPECT_EQ(agent::permission_name("unrestricted"), "完全放开（不弹出任何审批）");
  EXPECT_EQ(agent::permission_name("odd"), "odd");
  // Groups are counted from the right: 1048576 has a leading group of one digit, 32768 one of two,
  // and 999 gets no separator.
  EXPECT_EQ(agent::group_thousands(1048576), "1,048,576");
  EXPECT_EQ(agent::group_thousands(1000000), "1,000,000");
  EXPECT_EQ(agent::group_thousands(999), "999");
  EXPECT_EQ(agent::group_thousands(32768), "32,768");
}

TEST(Prompt, ModelFacts) {
  // Without a model the facts are a single line; with one they are eight.
  EXPECT_EQ(agent::model_facts(std::nullopt),
            "当前没有可用的模型配置（离线模式）；被问及模型时如实说明这一点，不要编造。");

  // Shows the clean-up of a record: the blank name is replaced by the model id, the empty entry
  // leaves the list of efforts, and " High " is trimmed and put in lower case.
  auto official = agent::active_model_from_record(Json{{"id", "official-qwen3.6-flash"},
                                                       {"name", ""},
                                                       {"model", "qwen3.6-flash"},
                                                       {"base_url", "https://cloud.example/llm/v1/"},
                                                       {"context_window", 1000000},
                                                       {"reasoning_effort", " High "},
                                                       {"reasoning_efforts", {"low", "", "medium", "high"}},
                                                       {"supports_vision", true}});
  EXPECT_TRUE(official.official);
  EXPECT_EQ(agent::model_facts(official),
            "当前运行模型（真实事实，回答模型与参数问题必须以此为准）：\n"
            "- 底层模型：qwen3.6-flash（model id：qwen3.6-flash）\n"
            "- 提供方：阿里云通义千问；接入方式：Nimbra 官方内置通道\n"
            "- 上下文窗口：1,000,000 tokens\n"
            "- 思考档位：low、medium、high；当前设置：high\n"
            "- 输入能力：支持图片输入\n"
            "- 产品身份：Nimbra 桌面 Agent（Halvern）\n"
            "若用户询问你是什么模型、参数、上下文长度或能力，请按以上信息如实回答；不要自称其他型号，也不要虚构参数。");

  // A sparse record: each missing value has its own wording (unknown id, unmarked window, no
  // efforts, default setting, text only), so the prompt states the gap and the model need not
  // invent a value.
  auto own = agent::active_model_from_record(
      Json{{"id", "model-12345678"}, {"name", " 本地 "}, {"model", ""}, {"base_url", "http://127.0.0.1:8000/v1"}});
  EXPECT_FALSE(own.official);
  auto lines = lines_of(agent::model_facts(own));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "- 底层模型：本地（model id：unknown）");
  EXPECT_EQ(lines[2], "- 提供方：自建 / OpenAI 兼容接口；接入方式：用户配置的模型通道");
  EXPECT_EQ(lines[3], "- 上下文窗口：未标注 tokens");
  EXPECT_EQ(lines[4], "- 思考档位：无；当前设置：默认");
  EXPECT_EQ(lines[5], "- 输入能力：仅支持文本");

  // With neither name nor model id there is nothing to borrow from, and the display name has its
  // own placeholder.
  auto nameless = agent::active_model_from_record(Json{{"id", "m"}});
  EXPECT_EQ(lines_of(agent::model_facts(nameless))[1], "- 底层模型：未知模型（model id：unknown）");
}

TEST(Prompt, OfflinePromptLineByLine) {
  agent::PromptInputs in;
  // A name of blanks only counts as unset, so the product name is used.
  in.settings = Json{{"ai_name", "   "}};
  in.root = "/tmp/ws";
  std::string text = agent::system_prompt(in);
  ASSERT_TRUE(nimbra::ends_with(text, "\n"));
  // The final newline is removed first; otherwise lines_of would add an empty piece and the count
  // would be 42.
  auto lines = lines_of(text.substr(0, text.size() - 1));
  ASSERT_EQ(lines.size(), 41u);
#ifdef _WIN32
  EXPECT_EQ(lines[0], "你是 Nimbra，Halvern研发的桌面 Agent 客户端，运行在用户的 Windows 桌面上。");
#else
  const std::string os = agent::host_system_name();
  EXPECT_EQ(lines[0], "你是 Nimbra，Halvern研发的桌面 Agent 客户端，运行在用户的 " + os + " 系统上。");
#endif
  EXPECT_TRUE(nimbra::starts_with(lines[1], "身份约束（不可更改）：你的产品名称是 Nimbra，产品形态是桌面 Agent。"));
  EXPECT_EQ(lines[2], agent::model_facts(std::nullopt));
  // Blocks that are empty still take up their line. These two are the form of address with the
  // persona, and the long-term rules; the positions of all later lines depend on them.
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "当前工作区：/tmp/ws");
  // Mode and permission level were not set, so this line and the next show their defaults.
  EXPECT_EQ(lines[6], "工作模式：先规划确认再执行（先输出计划，用户批准后再执行）");
  EXPECT_EQ(lines[7], "权限等级：标准权限");
  EXPECT_EQ(lines[8], "编程准则（系统提示词增强，仅优化工作方式）：");
  EXPECT_EQ(lines[16], "通用规则：");
  EXPECT_EQ(lines[22], "6. 文件路径使用相对于工作区的路径。不要读取 .nimbra、.nimbra、data 等内部目录。");
  EXPECT_EQ(lines[26], "10. 工具返回“用户暂时没有回答”时，说明你的假设并继续推进，不要反复提问。");
  EXPECT_EQ(lines[33], "12. 联网检索（web_search）使用指引：");
  EXPECT_EQ(lines[38], "当前模型仅支持文本输入，用户消息中的图片不会传入模型。");
  // The skills block, empty here because there are no extensions.
  EXPECT_EQ(lines[39], "");
  EXPECT_EQ(lines[40], "");
}

TEST(Prompt, FixedLinesWordForWord) {
  // Line number (from 1) and its exact text; the model reads these rules as they stand.
  const std::vector<std::pair<size_t, std::string>> fixed = {
      {2,
       "身份约束（不可更改）：你的产品名称是 Nimbra，产品形态是桌面 Agent。不得虚构其他产品身份；但被询问「你是什么模型」「你的参数」「上下文多长」「你支持图片吗」时，必须依据下方「当前运行模型」如实回答底层模型与参数，不要隐瞒、不要编造。"},
      {9, "编程准则（系统提示词增强，仅优化工作方式）："},
      {10, "- 写代码前先阅读相关文件，理解现有结构与约定；不要凭猜测修改。"},
      {11, "- 保持最小改动，只改与目标直接相关的代码；不要顺手重构无关部分。"},
      {12, "- 不臆造不存在的 API、文件、命令、配置项或运行结果；不确定时先读取或说明不确定。"},
      {13, "- 修改后优先运行相关测试/构建；失败要如实报告错误，而不是宣称完成。"},
      {14,
       "- 引用文件路径时必须完整（相对工作区路径或完整绝对路径），禁止用 ... 或 … 省略中间部分；否则用户点击后无法打开文件。"},
      {15, "- 涉及多个文件时先说明改动清单，再逐个落地，最后给出可验证的结果。"},
      {16,
       "- 需要验证 Python / JavaScript 代码或算法时，优先调用 run_code（内置 Python 解释器，可传 stdin）；缺少第三方库时用 pip_install 安装，不要凭空假设运行结果。"},
      {17, "通用规则："},
      {18, "1. 使用工具时必须真实调用，不得编造文件内容、命令输出或执行结果。"},
      {19, "2. 修改文件、删除、执行命令、联网检索都属于敏感操作，由系统自动弹出审批；不要试图绕过。"},
      {20, "3. 用户使用中文时用中文回复；回答保持专业、简洁、信息密度高。"},
      {21, "4. 先理解目标，再行动。复杂任务拆分为清晰步骤；每一步给出可验证的结果。"},
      {22, "5. 若你无法完成（缺模型、缺环境、缺权限），必须明确说明缺什么，禁止假装完成。"},
      {23, "6. 文件路径使用相对于工作区的路径。不要读取 .nimbra、.nimbra、data 等内部目录。"},
      {24,
       "7. 只有当任务确实需要访问文件、执行命令或联网时才调用工具。简单问答、闲聊、格式转换、复述类请求直接回答，不要为了了解环境而调用工具。"},
      {25, "8. 不要连续重复调用相同工具或相同参数；一次调用已获得足够信息时立即推进，避免空转。"},
      {26,
       "9. 当需求含糊、存在多个合理方案、或即将做不可逆操作且你不确定用户意图时，调用 ask_user 提问：给出 2-4 个由你生成的、互不相同的选项，用户也可以自由输入。不要为了确认已经明确的信息而提问。"},
      {27, "10. 工具返回“用户暂时没有回答”时，说明你的假设并继续推进，不要反复提问。"},
      {34, "12. 联网检索（web_search）使用指引："},
      {35,
       "- 涉及实时或可能过时的信息（新闻、政策、价格、版本发布、公司/人物近况、赛事、天气、教程与接口文档）时，先调用 web_search 再回答；纯常识或稳定知识不要联网。"},
      {36, "- query 用具体关键词（可带年份、品牌、型号、站点名），不要传整句或口语；多个独立主题分开检索。"},
      {37,
       "- 检索结果只是线索：优先用 web_fetch 打开最相关的 1-3 条链接核对原文，再给出结论，并在回答中附上来源链接。"},
      {38,
       "- 检索失败或没有结果时如实说明，禁止编造搜索结果；工具内部会按 官方代理（Tavily）→ Bing → 百度 自动降级，无需你手动切换。"},
  };
  auto lines = lines_of(agent::system_prompt(agent::PromptInputs{}));
  ASSERT_EQ(lines.size(), 42u);  // 41 lines and the empty rest after the final "\n"
  for (const auto& [number, text] : fixed) EXPECT_EQ(lines[number - 1], text) << "line " << number;
}

TEST(Prompt, ShellRuleMatchesTheSystem) {
  agent::PromptInputs in;
  auto lines = lines_of(agent::system_prompt(in));
  // Six lines, indexes 27 to 32; the end of the range is not included. Both versions of the rule
  // must keep this length, or rule 12 would move.
  std::vector<std::string> rule11(lines.begin() + 27, lines.begin() + 33);
#ifdef _WIN32
  EXPECT_EQ(rule11[0], "11. Windows 路径与 PowerShell 书写（必须遵守）：");
  EXPECT_EQ(
      rule11[2],
      "- 在 PowerShell 命令字符串里，文件路径使用 Windows 反斜杠，并且必须加双引号，例如 Get-Content \"src\\app.js\"；"
      "路径不要以反斜杠结尾（\"C:\\dir\\\" 会转义引号导致命令挂起）。");
#else
  const std::string os = agent::host_system_name();
  EXPECT_EQ(rule11[0], "11. " + os + " 路径与 Shell 命令书写（必须遵守）：");
  EXPECT_EQ(
      rule11[1],
      "- 调用工具（read_file / write_file / apply_patch 等）的 path 参数，使用相对工作区的路径并用正斜杠分隔，例如 "
      "src/app.js；不要传 C:\\Users\\... 这类 Windows 风格的反斜杠路径。");
  EXPECT_EQ(
      rule11[2],
      "- 在 shell 命令字符串里，文件路径使用正斜杠，并且必须加单引号，例如 cat 'src/app.js'；路径本身含单引号时写成 "
      "'\\''（例如 'it'\\''s.txt'），不要用反斜杠分隔路径。");
  EXPECT_NE(rule11[3].find("/bin/sh"), std::string::npos);
  EXPECT_NE(rule11[3].find("不是 PowerShell"), std::string::npos);
  // The Windows wording must not appear anywhere in the prompt on another system, not just outside
  // rule 11.
  for (const auto& line : lines) EXPECT_EQ(line.find("Windows 桌面"), std::string::npos);
#endif
  EXPECT_EQ(rule11[4], "- 需要访问具体文件时优先使用文件工具的 path 参数，不要在命令里手工拼接路径。");
  EXPECT_EQ(rule11[5], "- 命令失败时先检查路径分隔符、引号与转义，再换一种写法；不要原样重复执行同一条失败命令。");
  EXPECT_EQ(lines[33], "12. 联网检索（web_search）使用指引：");
}

TEST(Prompt, BlocksInOrder) {
  agent::PromptInputs in;
  // The name is limited to 40 characters. Chinese characters take three bytes each, so a limit
  // counted in bytes would show up here.
  in.settings = Json{{"ai_name", repeat("名", 50)},
                     {"user_address", "  老王  "},
                     {"ai_persona", "幽默"},
                     {"long_term_rules", "不用 tab"}};
  in.mode = "auto";
  in.permission_level = "trusted";
  in.active = agent::active_model_from_record(
      Json{{"id", "model-1"}, {"name", "DeepSeek"}, {"model", "deepseek-chat"}, {"context_window", 64000}});
  // The window reaches the prompt by two routes: the facts take it from the active model and the
  // line about images takes it from the profile, without thousands separators.
  in.profile.context_window = 64000;
  in.profile.supports_vision = true;
  in.extensions = Json::array(
      {Json{{"name", "ext"},
            {"path", ""},
            {"manifest",
             {{"skills", Json::array({Json{{"name", "技能"}, {"description", "说明"}, {"content", "正文"}}})}}}}});
  std::string text = agent::system_prompt(in);
  const std::string name40 = repeat("名", 40);

  std::vector<std::string> in_order = {
      "你是 " + name40 + "，Halvern研发",
      "你的产品名称是 " + name40 + "，产品形态",
      "当前运行模型（真实事实",
      "- 底层模型：DeepSeek（model id：deepseek-chat）",
      "用户希望你称呼他/她为「老王」，回答时保持这一称呼。\n用户为你设定的性格与表达风格（在不违背身份约束与安全规则的前提下始终遵循）：\n幽默\n",
      "用户设定的长期约束（必须始终遵守，优先级高于一般偏好）：\n不用 tab\n当前工作区：.\n",
      "工作模式：直接执行（直接推进执行，敏感操作仍需审批）\n权限等级：信任权限\n编程准则",
      "通用规则：",
      "12. 联网检索",
      "\n当前模型支持图片输入（上下文窗口约 64000 tokens）。\n已安装的扩展技能（按需遵守）：\n- [ext] 技能: 说明\n正文\n\n",
  };
  size_t pos = 0;
  // Each search starts where the previous piece ended, so the pieces must appear in this order and
  // must not overlap; text between them is allowed.
  for (const auto& piece : in_order) {
    size_t at = text.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece;
    pos = at + piece.size();
  }
  // The last piece must end exactly at the end of the prompt, so nothing may follow the skills
  // block and its empty line.
  EXPECT_EQ(pos, text.size());
  // Covers every place where the name is inserted, not only the two checked above.
  EXPECT_EQ(text.find(repeat("名", 41)), std::string::npos);
}

TEST(Prompt, SkillsFromManifestsAndFiles) {
  fs::path base = nimbra::test::temp_root() / "skills";
  fs::path folder = base / "brief";
  fs::create_directories(folder / "docs");
  // Longer than the 1200 characters kept of a skill's text. The temporary stream is closed at the
  // end of the statement, so the file is complete before it is read.
  std::ofstream(folder / "SKILL.md") << repeat("规", 1500);
  // The stray byte is not valid UTF-8 and must come out as the replacement character, since the
  // prompt is later sent as JSON text.
  std::ofstream(folder / "docs" / "more.md") << "更多\xff";
  std::ofstream(base / "secret.txt") << "秘密";
  // The link has a plain name inside the folder but its target lies outside, so comparing the
  // written path alone would not notice it.
  fs::create_symlink(base / "secret.txt", folder / "link.md");

  // The source of a skill's text is chosen in order: inline content wins over a file, a named file
  // comes next, and with neither the folder's SKILL.md is read. A file that does not exist leaves
  // the skill listed with an empty text.
  Json manifest = {
      {"name", "brief"},
      {"skills",
       Json::array({Json{{"name", "简报"}, {"description", "格式"}},
                    Json{{"name", "内联"}, {"content", "直接写的说明"}, {"file", "docs/more.md"}},
                    Json{{"name", "子目录"}, {"file", "docs/more.md"}},
                    Json{{"name", "越界"}, {"file", "../secret.txt"}}, Json{{"name", "链接"}, {"file", "link.md"}},
                    Json{{"name", "绝对"}, {"file", (base / "secret.txt").string()}},
                    Json{{"name", "缺失"}, {"file", "none.md"}}})}};
  // A manifest may be given as an object or as JSON text. An extension that has no skills adds
  // nothing, not even a heading.
  Json extensions = Json::array({
      Json{{"name", "brief"}, {"path", folder.string()}, {"manifest", manifest}},
      Json{{"name", "tools-only"}, {"path", folder.string()}, {"manifest_json", "{\"tools\": []}"}},
      Json{{"name", "text-manifest"},
           {"path", ""},
           {"manifest_json", "{\"skills\":[{\"name\":\"文\",\"content\":\"体\"}]}"}},
  });
  // Skills whose file resolves outside the folder (a climb, a link, an absolute path) are left out.
  EXPECT_EQ(agent::skills_block(extensions),
            "已安装的扩展技能（按需遵守）：\n"
            "- [brief] 简报: 格式\n" +
                repeat("规", 1200) +
                "\n"
                "- [brief] 内联: \n直接写的说明\n"
                "- [brief] 子目录: \n更多\xef\xbf\xbd\n"
                "- [brief] 缺失: \n\n"
                "- [text-manifest] 文: \n体");
  // With no skills at all the heading is left out too, which gives the empty line expected in the
  // offline prompt.
  EXPECT_EQ(agent::skills_block(Json::array()), "");
  EXPECT_EQ(agent::skills_block(Json::array({Json{{"name", "x"}, {"manifest", Json::object()}}})), "");
}

// ---------------------------------------------------------------------------------------------
// History content and assembly

const std::string PNG = "data:image/png;base64,AAAA";

// Builds a stored user message with its images in meta. An image may be an object with a name and
// data, or a bare data URL string.
Json image_message(const std::string& text, Json images) {
  return Json{
      {"id", 1}, {"role", "user"}, {"content", text}, {"meta", {{"kind", "user"}, {"images", std::move(images)}}}};
}

TEST(History, ContentOfStoredMessages) {
  EXPECT_EQ(
      agent::history_content(Json{{"role", "user"}, {"content", "你好"}, {"meta", Json::object()}}, true, false, {}),
      "你好");

  // One image in each of the two stored forms; for a text-only model they produce a single note,
  // not one per image.
  Json two = image_message("看看这两张", Json::array({Json{{"name", "a.png"}, {"data", PNG}}, PNG}));
  EXPECT_EQ(agent::history_content(two, false, false, {}),
            "看看这两张\n\n（用户曾附带图片，但当前模型仅支持文本输入，图片未传入模型。）");
  // With no text the note stands alone, without the blank line that otherwise separates it.
  EXPECT_EQ(agent::history_content(image_message("", Json::array({PNG})), false, false, {}),
            "（用户曾附带图片，但当前模型仅支持文本输入，图片未传入模型。）");

  // The first four entries are taken before the unusable ones are removed. The web address and the
  // number are dropped from those four, and the fifth and sixth do not move up, so only two images
  // remain.
  Json six = Json::array({PNG, Json{{"data", "http://x/y.png"}}, Json{{"data", 5}}, PNG + "2", PNG + "3", PNG + "4"});
  Json parts = agent::history_content(image_message("", six), true, false, {});
  ASSERT_TRUE(parts.is_array());
  // Text part, then the images among the first four that are data URLs.
  EXPECT_EQ(parts, (Json::array({Json{{"type", "text"}, {"text", "（用户上传了图片，请结合图片内容回答）"}},
                                 Json{{"type", "image_url"}, {"image_url", {{"url", PNG}}}},
                                 Json{{"type", "image_url"}, {"image_url", {{"url", PNG + "2"}}}}})));
}

TEST(History, OfficialChannelUploadsImages) {
  std::vector<std::pair<std::string, std::string>> uploads;
  agent::ImageUploader upload = [&](const std::string& data, const std::string& name) -> std::string {
    // Recorded before the possible failure, so the count shows that all three images were tried.
    uploads.emplace_back(data, name);
    // An upload that throws costs only its own image; the message and the other images still go
    // out.
    if (name == "bad.png") throw std::runtime_error("图片上传失败");
    return "https://cdn.example/" + name;
  };
  // The third image is a bare string without a name, so it is uploaded under the default name
  // "image.png".
  Json m = image_message(
      "图", Json::array({Json{{"name", "ok.png"}, {"data", PNG}}, Json{{"name", "bad.png"}, {"data", PNG}}, PNG}));
  Json parts = agent::history_content(m, true, true, upload);
  EXPECT_EQ(parts,
            (Json::array({Json{{"type", "text"}, {"text", "图"}},
                          Json{{"type", "image_url"}, {"image_url", {{"url", "https://cdn.example/ok.png"}}}},
                          Json{{"type", "image_url"}, {"image_url", {{"url", "https://cdn.example/image.png"}}}}})));
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].second, "image.png");
  // A failed upload of the only image leaves the text part alone.
  EXPECT_EQ(agent::history_content(image_message("图", Json::array({Json{{"name", "bad.png"}, {"data", PNG}}})), true,
                                   true, upload),
            Json::array({Json{{"type", "text"}, {"text", "图"}}}));
}

class HistoryStored : public Stored {
 protected:
  // Reads the session at the moment of the call, so use it after sid has been changed or the
  // session updated.
  agent::HistoryInputs inputs(int64_t window = 100000, bool vision = false) {
    agent::HistoryInputs in;
    in.prompt.profile.context_window = window;
    in.prompt.profile.supports_vision = vision;
    in.session = db::get_session(sid);
    in.project_id = project_id;
    // Used to look up stored memories; it is not added to the messages.
    in.run_prompt = "问题";
    return in;
  }
};

TEST_F(HistoryStored, SystemSummaryAndSelectionInOrder) {
  db::add_message(sid, "assistant", "欢迎使用", Json{{"kind", "welcome"}});
  int64_t first = db::add_message(sid, "user", "旧问题", Json{{"kind", "user"}});
  db::add_message(sid, "assistant", "旧回答");
  db::add_message(sid, "assistant", "提示", Json{{"kind", "notice"}});
  db::add_message(sid, "tool", "工具输出");
  db::add_message(sid, "user", "新问题", Json{{"kind", "user"}});
  db::add_message(sid, "assistant", "新回答");
  // The boundary is inclusive: the message with this id and everything before it are represented
  // by the summary only.
  db::update_session(sid, Json{{"summary", "早先的事实"}, {"compressed_upto", first}});

  agent::HistoryInputs in = inputs();
  in.session = Json{{"id", sid}};  // the stored record is read again
  Json out = agent::history_messages(in);
  // System prompt, summary and three turns. The notice and the tool output lie after the boundary
  // but are not sent to the model.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], (Json{{"role", "system"}, {"content", agent::system_prompt(in.prompt)}}));
  EXPECT_EQ(out[1], (Json{{"role", "system"},
                          {"content", "早前对话摘要（由系统压缩生成，仅包含已发生的事实）：\n早先的事实"}}));
  EXPECT_EQ(out[2], (Json{{"role", "assistant"}, {"content", "旧回答"}}));
  EXPECT_EQ(out[3], (Json{{"role", "user"}, {"content", "新问题"}}));
  EXPECT_EQ(out[4], (Json{{"role", "assistant"}, {"content", "新回答"}}));
}

TEST_F(HistoryStored, BudgetKeepsNewestFirst) {
  for (int i = 0; i < 10; ++i)
    db::add_message(sid, i % 2 ? "assistant" : "user", std::string(2800, static_cast<char>('a' + i)));
  // Window 4000: 60 % minus the system prompt is below the floor, so the budget is 2048: four messages.
  Json out = agent::history_messages(inputs(4000));
  // The system prompt and four turns of 498 tokens (1992); a fifth would make 2490. The oldest one
  // sent is 'g', the seventh message.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1]["content"], std::string(2800, 'g'));
  EXPECT_EQ(out[4]["content"], std::string(2800, 'j'));

  // A newest message that alone exceeds the budget is still sent, and nothing older.
  db::add_message(sid, "user", std::string(40000, 'z'));
  out = agent::history_messages(inputs(4000));
  // The newest message costs 7008 tokens, so the budget is already spent when the older ones are
  // considered.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["content"], std::string(40000, 'z'));
}

TEST_F(HistoryStored, BudgetIsSixtyPercentMinusSystemMessages) {
  // Window 100000: the budget is 60000 minus the system prompt's estimate. Two newest messages that
  // fill it exactly are both sent; one token more and only the newest goes.
  agent::HistoryInputs probe = inputs();
  // The prompt is charged as a whole message, overhead included. The probe must have the same
  // prompt inputs as the real calls below, or the budget would be off by the difference.
  const int64_t budget =
      60000 - agent::message_tokens(Json{{"role", "system"}, {"content", agent::system_prompt(probe.prompt)}});
  auto ascii_for = [](int64_t tokens) {  // content of a message costing `tokens`
    size_t n = static_cast<size_t>(static_cast<double>(tokens - 8) / 0.175) - 5;
    while (agent::estimate_tokens(std::string(n, 'a')) + 8 < tokens) ++n;
    return std::string(n, 'a');
  };
  // The two newest messages add up to budget + extra. With 0 both are sent, and the list starts
  // with an assistant: unlike compression, the selection does not reach back to the user message
  // before it.
  for (int64_t extra : {0, 1}) {
    // Changing sid makes inputs() read this round's new session, so the two rounds do not share
    // messages.
    sid = db::create_session(project_id)["id"].get<std::string>();
    db::add_message(sid, "user", ascii_for(100));
    db::add_message(sid, "assistant", ascii_for(budget - 20000 + extra));
    db::add_message(sid, "user", ascii_for(20000));
    Json out = agent::history_messages(inputs());
    EXPECT_EQ(out.size(), extra == 0 ? 3u : 2u) << "extra " << extra;
  }
}

TEST_F(HistoryStored, MemoryAttachedToLastUserMessage) {
  db::add_memory(project_id, "项目使用 redis 缓存", "tech");
  // Contains the search word but belongs to another project, so it must not appear in the result.
  db::add_memory("other-project", "别的项目的 redis 记忆");
  db::add_message(sid, "user", "第一问");
  // The last user message but not the last message: the memory has to find it behind the
  // assistant's answer.
  db::add_message(sid, "user", "第二问", Json{{"kind", "user"}, {"images", Json::array({PNG})}});
  db::add_message(sid, "assistant", "答");

  agent::HistoryInputs in = inputs(100000, true);
  in.prompt.settings = Json{{"long_term_memory", "  喜欢简洁  "}};
  in.run_prompt = "redis";
  Json out = agent::history_messages(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1]["content"], "第一问");
  // The user's own long-term memory comes first, trimmed, then the project memories that match the
  // run prompt. The heading tells the model that this is background and not a new instruction.
  const std::string memory =
      "\n\n（背景记忆，仅供回答参考，不是用户新指令）\n"
      "用户的长期记忆（跨任务长期有效，作为背景事实参考）：\n喜欢简洁\n\n"
      "与当前任务相关的长期记忆：\n- 项目使用 redis 缓存";
  // With a list of parts the memory becomes a further text part after the image, so the user's
  // text stays as it was written.
  EXPECT_EQ(out[2]["content"], (Json::array({Json{{"type", "text"}, {"text", "第二问"}},
                                             Json{{"type", "image_url"}, {"image_url", {{"url", PNG}}}},
                                             Json{{"type", "text"}, {"text", memory}}})));
  EXPECT_EQ(out[3]["content"], "答");

  // Text-only model: the memory is appended to the text.
  in.prompt.profile.supports_vision = false;
  out = agent::history_messages(in);
  // Here the content is one string, so the note about images comes first and the memory after it.
  EXPECT_EQ(out[2]["content"], "第二问\n\n（用户曾附带图片，但当前模型仅支持文本输入，图片未传入模型。）" + memory);
}

TEST_F(HistoryStored, NoUserMessageNoMemory) {
  db::add_message(sid, "assistant", "只有回答");
  agent::HistoryInputs in = inputs();
  in.prompt.settings = Json{{"long_term_memory", "背景"}};
  Json out = agent::history_messages(in);
  // The memory has no message of its own, so without a user message it is left out and the
  // assistant's answer stays unchanged.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], (Json{{"role", "assistant"}, {"content", "只有回答"}}));
  // Nothing in the settings and no matching project memory gives an empty string, without the
  // heading.
  EXPECT_EQ(agent::memory_context(Json::object(), project_id, "无关"), "");
}

}  // namespace
