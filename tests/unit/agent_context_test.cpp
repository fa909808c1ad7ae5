// Token estimate, context profile, what to keep, summaries and both compressions, the in-run guard and
// the context meter.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/context_budget.h"
#include "common/text.h"
#include "db/db.h"
#include "llm/client.h"
#include "unit/support/agent_fixture.h"

using nimbra::Json;
namespace agent = nimbra::agent;
namespace db = nimbra::db;
namespace llm = nimbra::llm;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------------------------------------
// Estimates

TEST(Estimate, TableOfTexts) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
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
  Json two_images = {
      {"role", "user"},
      {"content", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,A"}}}},
                               Json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}})}};
  EXPECT_EQ(agent::message_tokens(two_images), 808);

  Json mixed = {{"role", "user"},
                {"content", Json::array({Json{{"type", "text"}, {"text", std::string(20, 'a')}},
                                         Json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}})}};
  EXPECT_EQ(agent::message_tokens(mixed), 4 + 400 + 8);

  Json with_calls = {
      {"role", "assistant"},
      {"content", std::string(20, 'a')},
      {"tool_calls",
       Json::array({Json{{"id", "c1"},
                         {"type", "function"},
                         {"function", {{"name", "read_file"}, {"arguments", std::string(4000, 'x')}}}}})}};
  EXPECT_EQ(agent::message_tokens(with_calls), 12);
  EXPECT_EQ(agent::message_tokens(Json{{"role", "assistant"}}), 8);
  EXPECT_EQ(agent::message_tokens(Json{{"role", "assistant"}, {"content", nullptr}}), 8);
  // A stored message: its images (in meta) are not counted.
  Json stored = {{"id", 3},
                 {"role", "user"},
                 {"content", "中文字"},
                 {"meta", {{"images", Json::array({"data:image/png;base64,A"})}}}};
  EXPECT_EQ(agent::message_tokens(stored), 10);
}

TEST(Estimate, PlainContent) {
  Json parts = {{"content", Json::array({Json{{"type", "text"}, {"text", "看图"}},
                                         Json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                         Json{{"type", "text"}, {"text", "再看"}}})}};
  EXPECT_EQ(agent::plain_content(parts), "看图\n（图片）\n再看");
  EXPECT_EQ(agent::plain_content(Json{{"content", "原文"}}), "原文");
  EXPECT_EQ(agent::plain_content(Json{{"role", "tool"}}), "");
}

// ---------------------------------------------------------------------------------------------
// Profile and what to keep

TEST(Profile, FromActiveModelAndSettings) {
  auto p = agent::context_profile(nullptr, Json::object());
  EXPECT_EQ(p.context_window, 32768);
  EXPECT_FALSE(p.supports_vision);
  EXPECT_DOUBLE_EQ(p.compression_threshold, 0.72);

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

Json msg(const std::string& role, size_t ascii_chars) {
  return Json{{"role", role}, {"content", std::string(ascii_chars, 'a')}};
}

TEST(Keep, NewestAlwaysKeptThenBackToUser) {
  // 40 characters = 7 tokens + 8 = 15 per message.
  struct Case {
    std::vector<std::string> roles;
    int64_t budget;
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
  for (const auto& c : cases) {
    Json list = Json::array();
    for (const auto& r : c.roles) list.push_back(msg(r, 40));
    EXPECT_EQ(agent::kept_start(list, c.budget), c.start) << "budget " << c.budget;
  }
  EXPECT_EQ(agent::kept_start(Json::array(), 100), 0u);

  // No skipping: once an older message does not fit, smaller ones before it are not taken.
  Json list = Json::array({msg("user", 10), msg("assistant", 40), msg("user", 2000), msg("user", 40)});
  EXPECT_EQ(agent::kept_start(list, 100), 3u);
}

// ---------------------------------------------------------------------------------------------
// Summaries

TEST(Summarize, FirstNonEmptyAnswerOfTheFirstTwo) {
  auto a = fake("A", {std::nullopt});
  auto b = fake("B", {std::string("  摘要B  ")});
  auto c = fake("C", {std::string("摘要C")});
  Events ev;
  agent::ContextEnv env;
  env.clients = {completer(a), completer(b), completer(c)};
  env.emit = ev.fn();
  EXPECT_EQ(agent::summarize(env, "用户: 你好", "旧摘要"), "摘要B");
  EXPECT_TRUE(c->prompts.empty());
  ASSERT_EQ(a->params.size(), 1u);
  EXPECT_DOUBLE_EQ(a->params[0].first, 0.2);
  EXPECT_EQ(a->params[0].second, 1200);
  auto notices = ev.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            (Json{{"level", "silent"}, {"message", "上下文摘要模型失败，将使用保守回退：模型返回 HTTP 500：boom"}}));
}

TEST(Summarize, PromptText) {
  std::string p = agent::summary_prompt(std::string(13000, 't'), std::string(2500, 'p'));
  const std::string fixed =
      "你负责压缩 Nimbra 的对话上下文。只可依据下面给出的记录，不得推断或编造。用中文输出结构化事实摘要，必须覆盖：\n"
      "1. 用户目标、明确约束与偏好；\n2. 已确认的决策与结论；\n"
      "3. 涉及的文件路径、函数/类名、命令与关键输出（保留精确标识符）；\n4. 已遇到的问题、错误信息与解决方式；\n"
      "5. 未完成事项与下一步。\n删除寒暄与重复内容，保留可验证事实。输出不超过 900 字。\n";
  EXPECT_EQ(p, fixed + "\n已有摘要（需要合并更新）：\n" + std::string(2000, 'p') + "\n" + "\n需要压缩的较早对话：\n" +
                   std::string(12000, 't'));
  EXPECT_EQ(agent::summary_prompt("x"), fixed + "\n需要压缩的较早对话：\nx");
}

TEST(Summarize, FallbackWhenNoModelAnswers) {
  auto a = fake("A", {std::nullopt});
  auto b = fake("B", {std::string("   ")});  // empty moves on
  agent::ContextEnv env;
  env.clients = {completer(a), completer(b)};
  std::string transcript = "用户: " + std::string(2000, 'x');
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
  EXPECT_THROW(agent::summarize(env, "用户: 你好"), llm::LLMCancelled);
  EXPECT_TRUE(b->prompts.empty());
  EXPECT_TRUE(ev.list.empty());

  // Any failure once the run is stopped ends the summary too.
  auto c = fake("C", {std::nullopt});
  env.clients = {completer(c), completer(b)};
  env.cancelled = [] { return true; };
  EXPECT_THROW(agent::summarize(env, "用户: 你好"), llm::LLMError);
  EXPECT_TRUE(b->prompts.empty());
}

// ---------------------------------------------------------------------------------------------
// Store-backed: compression

TEST_F(Stored, CompressesOldPartIntoSummary) {
  auto ids = add_ten();
  auto a = fake("A", {std::string("第一段摘要")});
  Json session;
  ASSERT_TRUE(agent::compress_context(env_with({a}), sid, false, &session));

  // Window 4000: the limit is raised to 4096, the kept budget to 1200 (the newest two messages).
  EXPECT_EQ(session["summary"], "【压缩段】\n第一段摘要");
  EXPECT_EQ(session["compressed_upto"], ids[7]);
  ASSERT_EQ(a->prompts.size(), 1u);
  EXPECT_NE(a->prompts[0].find("需要压缩的较早对话：\n用户: aaa"), std::string::npos);
  EXPECT_NE(a->prompts[0].find("\n助手: bbb"), std::string::npos);
  EXPECT_EQ(a->prompts[0].find("iii"), std::string::npos);  // the kept part is not summarised
  EXPECT_EQ(a->prompts[0].find("已有摘要"), std::string::npos);

  auto ev = events.of("context_compressed");
  ASSERT_EQ(ev.size(), 1u);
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
    std::vector<int64_t> tokens;  // per message, alternating user/assistant from a user
    bool compressed;
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {{8000, 8000, 1000, 2402, 2403, 1787}, false, 0},  // exactly at the limit
      {{8000, 8000, 1000, 2402, 2403, 1788}, true, 2},   // one above it; three newest fit, back to a user
      {{8000, 8000, 1000, 2402, 2403, 2403}, true, 2},   // the three newest fill the budget exactly
      {{8000, 8000, 1000, 2402, 2403, 2404}, true, 4},   // one token more: only two fit
  };
  for (const auto& c : cases) {
    std::string session = db::create_session(project_id)["id"].get<std::string>();
    int64_t total = 0;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      size_t n = static_cast<size_t>(static_cast<double>(c.tokens[i] - 8) / 0.175) - 5;
      while (agent::estimate_tokens(std::string(n, 'a')) + 8 < c.tokens[i]) ++n;
      ASSERT_EQ(agent::estimate_tokens(std::string(n, 'a')) + 8, c.tokens[i]);
      db::add_message(session, i % 2 ? "assistant" : "user", std::string(n, 'a'));
      total += c.tokens[i];
    }
    events.list.clear();
    auto a = fake("A", {std::string("摘要")});
    EXPECT_EQ(agent::compress_context(env_with({a}, 32768), session), c.compressed) << "total " << total;
    auto ev = events.of("context_compressed");
    ASSERT_EQ(ev.size(), c.compressed ? 1u : 0u);
    if (!c.compressed) continue;
    EXPECT_EQ(ev[0]["dropped"], c.dropped);
    EXPECT_EQ(ev[0]["kept"], c.tokens.size() - c.dropped);
    EXPECT_EQ(ev[0]["before_tokens"], total);
    EXPECT_EQ(ev[0]["window"], 32768);
  }
}

TEST_F(Stored, NoCompressionCases) {
  auto a = fake("A", {std::string("摘要")});
  // Three messages are never compressed, however long, even when forced.
  for (int i = 0; i < 3; ++i) db::add_message(sid, i % 2 ? "assistant" : "user", std::string(40000, 'x'));
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid, true));
  // A welcome message is not a candidate.
  db::add_message(sid, "assistant", std::string(40000, 'w'), Json{{"kind", "welcome"}});
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid, true));
  // Without models nothing happens.
  db::add_message(sid, "user", "再问一次");
  EXPECT_FALSE(agent::compress_context(env_with({}), sid, true));
  EXPECT_TRUE(a->prompts.empty());
  EXPECT_TRUE(events.list.empty());
}

TEST_F(Stored, UnderTheLimitOnlyWhenForced) {
  // Four messages of 15 tokens: far below 4096; the old part of a forced run holds two messages.
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(db::add_message(sid, i % 2 ? "assistant" : "user", std::string(40, 'a')));
  auto a = fake("A", {std::string("摘要")});
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid));
  EXPECT_TRUE(a->prompts.empty());
  // Forced: the keep budget of 1200 holds all four; the old part is empty and nothing is done.
  EXPECT_FALSE(agent::compress_context(env_with({a}), sid, true));
}

TEST_F(Stored, SingleOldMessageIsSkipped) {
  // The kept part reaches back to the second user message, leaving a single message before it.
  db::add_message(sid, "user", std::string(30000, 'a'));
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
  std::string head = "用户: " + std::string(1196, 'a');  // the transcript's first 1200 characters
  EXPECT_EQ(session["summary"], "【压缩段】\n" + head);
  EXPECT_EQ(session["compressed_upto"], ids[7]);
  EXPECT_EQ(events.of("notice").size(), 2u);
  EXPECT_EQ(events.of("context_compressed").at(0)["summary"], head);
}

TEST_F(Stored, FullSummaryIsSummarisedAgain) {
  add_ten();
  const std::string prior = std::string(5990, 'p');
  db::update_session(sid, Json{{"summary", prior}});
  auto a = fake("A", {std::string("新一段"), std::string("合并后的摘要")});
  Json session;
  ASSERT_TRUE(agent::compress_context(env_with({a}), sid, false, &session));
  EXPECT_EQ(session["summary"], "合并后的摘要");
  ASSERT_EQ(a->prompts.size(), 2u);
  EXPECT_NE(a->prompts[0].find("已有摘要（需要合并更新）：\n" + std::string(2000, 'p') + "\n"), std::string::npos);
  // The second request summarises the whole combination, new part included.
  EXPECT_NE(a->prompts[1].find("需要压缩的较早对话：\n" + std::string(5990, 'p') + "\n\n【压缩段】\n新一段"),
            std::string::npos);
  EXPECT_EQ(events.of("context_compressed").at(0)["summary"], "新一段");
}

TEST_F(Stored, FullSummaryKeepsNewestWhenSummaryFails) {
  add_ten();
  const std::string prior = std::string(5990, 'p');
  db::update_session(sid, Json{{"summary", prior}});
  auto a = fake("A", {std::string("新一段"), std::nullopt});
  auto b = fake("B", {std::nullopt});
  Json session;
  ASSERT_TRUE(agent::compress_context(env_with({a, b}), sid, false, &session));
  std::string stored = session["summary"];
  EXPECT_EQ(nimbra::utf8_length(stored), 6000u);
  EXPECT_TRUE(nimbra::ends_with(stored, "\n\n【压缩段】\n新一段"));  // the new part survives
  EXPECT_EQ(events.of("notice").size(), 2u);
}

TEST_F(Stored, CancelledSummaryLeavesHistoryUntouched) {
  add_ten();
  auto a = fake("A", {}, true);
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

  Json messages = Json::array({Json{{"role", "system"}, {"content", "系统"}}});
  for (int i = 0; i < 10; ++i) messages.push_back(msg(i % 2 == 0 ? "user" : "assistant", 2800));
  messages.push_back(Json{{"role", "system"}, {"content", "计划已获用户批准。"}});
  int64_t cost = 0;
  for (const auto& m : messages) cost += agent::message_tokens(m);

  Json out = agent::guard_messages(env, messages);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], messages[0]);
  EXPECT_EQ(out[1], messages[11]);  // system messages stay, in their order, before the summary
  EXPECT_EQ(out[2], (Json{{"role", "system"}, {"content", "运行中上下文压缩摘要（仅含已发生事实）：\n运行摘要"}}));
  EXPECT_EQ(out[3], messages[9]);
  EXPECT_EQ(out[4], messages[10]);
  // Transcript lines carry the role and the first 2000 characters of each message.
  ASSERT_EQ(a->prompts.size(), 1u);
  EXPECT_NE(a->prompts[0].find("\nuser: " + std::string(2000, 'a') + "\nassistant: "), std::string::npos);

  auto ev = events.of("context_compressed");
  ASSERT_EQ(ev.size(), 1u);
  int64_t after = 0;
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

  Json small = Json::array({msg("user", 100), msg("assistant", 100), msg("user", 100), msg("assistant", 100)});
  EXPECT_EQ(agent::guard_messages(env, small), small);
  Json three_big = Json::array({msg("user", 20000), msg("assistant", 20000), msg("user", 20000)});
  EXPECT_EQ(agent::guard_messages(env, three_big), three_big);  // fewer than 4 conversation messages
  // Everything after the latest user message is the current run's own work and stays.
  Json tail = Json::array({msg("user", 20000), msg("assistant", 20000), msg("tool", 20000), msg("assistant", 20000)});
  EXPECT_EQ(agent::guard_messages(env, tail), tail);
  EXPECT_TRUE(a->prompts.empty());

  Json big = Json::array();
  for (int i = 0; i < 10; ++i) big.push_back(msg(i % 2 == 0 ? "user" : "assistant", 2800));
  agent::ContextEnv none;
  none.profile.context_window = 4000;
  EXPECT_EQ(agent::guard_messages(none, big), big);
  EXPECT_EQ(agent::guard_messages(env, Json::array()), Json::array());
}

// ---------------------------------------------------------------------------------------------
// The context meter

TEST_F(Stored, ContextMeter) {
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
  db::add_message(sid, "user", "中文字");
  db::add_message(sid, "tool", std::string(400, 'x'));  // not counted
  db::update_session(sid, Json{{"summary", std::string(60, 's')}});

  Json meter = agent::session_context(sid);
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
  EXPECT_EQ(meter["window"], 32768);
  EXPECT_EQ(meter["model_id"], "");
  EXPECT_EQ(meter["model_name"], "");
  EXPECT_EQ(meter["supports_vision"], false);
  EXPECT_EQ(meter["used_tokens"], 12);
}

}  // namespace
