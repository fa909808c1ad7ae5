// The history sent to the model: stored messages' content (images included), the official channel's
// uploads, and the assembly with its budget, summary and memory.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/context_budget.h"
#include "agent/prompt.h"
#include "db/db.h"
#include "unit/support/agent_fixture.h"

using nimbra::Json;
namespace agent = nimbra::agent;
namespace db = nimbra::db;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------------------------------------
// History content and assembly

const std::string PNG = "data:image/png;base64,AAAA";

// The images array is passed through unchecked, so a test can mix the shapes a stored message may
// hold: a bare data URL, an object with name and data, or something invalid.
Json image_message(const std::string& text, Json images) {
  return Json{
      {"id", 1}, {"role", "user"}, {"content", text}, {"meta", {{"kind", "user"}, {"images", std::move(images)}}}};
}

TEST(History, ContentOfStoredMessages) {
  // A message without images comes back as a plain string even when the model accepts images. The
  // parts array appears only when there are images to describe.
  EXPECT_EQ(
      agent::history_content(Json{{"role", "user"}, {"content", "你好"}, {"meta", Json::object()}}, true, false, {}),
      "你好");

  // One image is an object and the other a bare string. Both count as attachments, yet the note
  // for a text-only model is added just once, after a blank line.
  Json two = image_message("看看这两张", Json::array({Json{{"name", "a.png"}, {"data", PNG}}, PNG}));
  EXPECT_EQ(agent::history_content(two, false, false, {}),
            "看看这两张\n\n（用户曾附带图片，但当前模型仅支持文本输入，图片未传入模型。）");
  // With no text, the note is the whole content and has no blank line before it.
  EXPECT_EQ(agent::history_content(image_message("", Json::array({PNG})), false, false, {}),
            "（用户曾附带图片，但当前模型仅支持文本输入，图片未传入模型。）");

  // The limit of four applies before invalid entries are dropped. Entries 0 to 3 are looked at:
  // the http link and the number fall out, leaving PNG and PNG + "2". If filtering came first, PNG
  // + "3" and PNG + "4" would be sent as well.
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
  // The call is recorded before the throw, so uploads counts failed attempts too. That is how the
  // test can tell an image that was tried and dropped from one that was never tried.
  agent::ImageUploader upload = [&](const std::string& data, const std::string& name) -> std::string {
    uploads.emplace_back(data, name);
    if (name == "bad.png") throw std::runtime_error("图片上传失败");
    return "https://cdn.example/" + name;
  };
  // The failing image sits in the middle, so the test also shows that an exception from the
  // uploader is contained: the image after it is still uploaded and the order of the rest is kept.
  Json m = image_message(
      "图", Json::array({Json{{"name", "ok.png"}, {"data", PNG}}, Json{{"name", "bad.png"}, {"data", PNG}}, PNG}));
  Json parts = agent::history_content(m, true, true, upload);
  EXPECT_EQ(parts,
            (Json::array({Json{{"type", "text"}, {"text", "图"}},
                          Json{{"type", "image_url"}, {"image_url", {{"url", "https://cdn.example/ok.png"}}}},
                          Json{{"type", "image_url"}, {"image_url", {{"url", "https://cdn.example/image.png"}}}}})));
  ASSERT_EQ(uploads.size(), 3u);
  // A bare string carries no name of its own, so the uploader receives the default name.
  EXPECT_EQ(uploads[2].second, "image.png");
  // A failed upload of the only image leaves the text part alone.
  EXPECT_EQ(agent::history_content(image_message("图", Json::array({Json{{"name", "bad.png"}, {"data", PNG}}})), true,
                                   true, upload),
            Json::array({Json{{"type", "text"}, {"text", "图"}}}));
}

class HistoryStored : public Stored {
 protected:
  // The session is read from the store at the moment of the call, so call this after sid points to
  // the wanted session. The prompt, summary and memory tests then change just the fields they are
  // about.
  agent::HistoryInputs inputs(int64_t window = 100000, bool vision = false) {
    agent::HistoryInputs in;
    in.prompt.profile.context_window = window;
    in.prompt.profile.supports_vision = vision;
    in.session = db::get_session(sid);
    in.project_id = project_id;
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
  // The cut-off is inclusive: the message with id `first` is covered by the summary and is not
  // sent again, while its answer, stored right after it, still is. Of the later messages, the
  // notice and the tool output are left out, which leaves three.
  db::update_session(sid, Json{{"summary", "早先的事实"}, {"compressed_upto", first}});

  agent::HistoryInputs in = inputs();
  // With just the id here, the summary and the cut-off can come only from the database. If the
  // passed record were used as it is, the summary message would be missing and the old question
  // would return.
  in.session = Json{{"id", sid}};  // the stored record is read again
  Json out = agent::history_messages(in);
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
  // At about 0.175 tokens per ASCII character plus 8 per message, 2800 characters cost about 498
  // tokens. Four messages make 1992 and fit into 2048, a fifth would make 2490. The system prompt
  // is the fifth entry of the result.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1]["content"], std::string(2800, 'g'));
  EXPECT_EQ(out[4]["content"], std::string(2800, 'j'));

  // A newest message that alone exceeds the budget is still sent, and nothing older.
  db::add_message(sid, "user", std::string(40000, 'z'));
  out = agent::history_messages(inputs(4000));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["content"], std::string(40000, 'z'));
}

TEST_F(HistoryStored, BudgetIsSixtyPercentMinusSystemMessages) {
  // Window 100000: the budget is 60000 minus the system prompt's estimate. Two newest messages that
  // fill it exactly are both sent; one token more and only the newest goes.
  agent::HistoryInputs probe = inputs();
  // The same default inputs are used for the probe and for the calls in the loop, so the system
  // prompt subtracted here is the one that is sent. There is no summary in these sessions that
  // would take a further share.
  const int64_t budget =
      60000 - agent::message_tokens(Json{{"role", "system"}, {"content", agent::system_prompt(probe.prompt)}});
  auto ascii_for = [](int64_t tokens) {  // content of a message costing `tokens`
    // Starts a few characters below the computed length and lets the loop step up to the first
    // length that reaches the target. For 100 tokens, 92 / 0.175 gives 525, so the search starts
    // at 520. The target must be well above 8, as n is unsigned and the subtraction would wrap.
    size_t n = static_cast<size_t>(static_cast<double>(tokens - 8) / 0.175) - 5;
    while (agent::estimate_tokens(std::string(n, 'a')) + 8 < tokens) ++n;
    return std::string(n, 'a');
  };
  for (int64_t extra : {0, 1}) {
    // A new session for each round keeps the messages of the previous one out of the selection;
    // inputs() picks up the changed sid.
    sid = db::create_session(project_id)["id"].get<std::string>();
    db::add_message(sid, "user", ascii_for(100));
    // Together with the 20000 of the newest message this makes budget + extra. The 100-token
    // message before it fits in neither round, so the result is the system prompt plus two
    // messages, or plus one.
    db::add_message(sid, "assistant", ascii_for(budget - 20000 + extra));
    db::add_message(sid, "user", ascii_for(20000));
    Json out = agent::history_messages(inputs());
    EXPECT_EQ(out.size(), extra == 0 ? 3u : 2u) << "extra " << extra;
  }
}

TEST_F(HistoryStored, MemoryAttachedToLastUserMessage) {
  db::add_memory(project_id, "项目使用 redis 缓存", "tech");
  // This text would match the query "redis" as well, so its absence from the expected memory shows
  // that the search stays within the project.
  db::add_memory("other-project", "别的项目的 redis 记忆");
  db::add_message(sid, "user", "第一问");
  // The last user message is not the last message overall: an answer follows it. The memory must
  // still go here and not to the end of the history.
  db::add_message(sid, "user", "第二问", Json{{"kind", "user"}, {"images", Json::array({PNG})}});
  db::add_message(sid, "assistant", "答");

  agent::HistoryInputs in = inputs(100000, true);
  in.prompt.settings = Json{{"long_term_memory", "  喜欢简洁  "}};
  in.run_prompt = "redis";
  Json out = agent::history_messages(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1]["content"], "第一问");
  // The leading blank line belongs to the memory text itself, so the same string serves as a
  // separate part after an image and as a suffix to plain text. The setting's surrounding spaces
  // are trimmed.
  const std::string memory =
      "\n\n（背景记忆，仅供回答参考，不是用户新指令）\n"
      "用户的长期记忆（跨任务长期有效，作为背景事实参考）：\n喜欢简洁\n\n"
      "与当前任务相关的长期记忆：\n- 项目使用 redis 缓存";
  EXPECT_EQ(out[2]["content"], (Json::array({Json{{"type", "text"}, {"text", "第二问"}},
                                             Json{{"type", "image_url"}, {"image_url", {{"url", PNG}}}},
                                             Json{{"type", "text"}, {"text", memory}}})));
  EXPECT_EQ(out[3]["content"], "答");

  // Text-only model: the memory is appended to the text.
  in.prompt.profile.supports_vision = false;
  out = agent::history_messages(in);
  EXPECT_EQ(out[2]["content"], "第二问\n\n（用户曾附带图片，但当前模型仅支持文本输入，图片未传入模型。）" + memory);
}

TEST_F(HistoryStored, NoUserMessageNoMemory) {
  db::add_message(sid, "assistant", "只有回答");
  agent::HistoryInputs in = inputs();
  // A background text is set, so there is memory to send, but no user message to carry it. It is
  // dropped, not turned into a message of its own.
  in.prompt.settings = Json{{"long_term_memory", "背景"}};
  Json out = agent::history_messages(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], (Json{{"role", "assistant"}, {"content", "只有回答"}}));
  EXPECT_EQ(agent::memory_context(Json::object(), project_id, "无关"), "");
}

}  // namespace
