// The system prompt: vendor names, tables and numbers, model facts, the offline prompt, fixed lines,
// the shell rule, the blocks in order and skills.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/prompt.h"
#include "common/text.h"
#include "unit/support/agent_fixture.h"

namespace fs = std::filesystem;
using nimbra::Json;
namespace agent = nimbra::agent;
using namespace nimbra::test;

namespace {

// ---------------------------------------------------------------------------------------------
// Prompt tables and blocks

TEST(Prompt, VendorNames) {
  // The inputs imitate a model's name, id and address joined by spaces, and a hit in one part is
  // enough. The last row matches no vendor and gets the label for self-hosted endpoints.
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

// An unknown mode or permission is shown as it stands, while its note is empty, so an unexpected
// stored value still gives a readable prompt. Digits are grouped from the right: 1048576 becomes
// 1,048,576, and 999 gets no comma.
TEST(Prompt, TablesAndNumbers) {
  EXPECT_EQ(agent::mode_name("auto"), "直接执行");
  EXPECT_EQ(agent::mode_note("readonly"), "只能读取与检索，禁止写入/执行/联网");
  EXPECT_EQ(agent::mode_name("weird"), "weird");
  EXPECT_EQ(agent::mode_note("weird"), "");
  EXPECT_EQ(agent::permission_name("unrestricted"), "完全放开（不弹出任何审批）");
  EXPECT_EQ(agent::permission_name("odd"), "odd");
  EXPECT_EQ(agent::group_thousands(1048576), "1,048,576");
  EXPECT_EQ(agent::group_thousands(1000000), "1,000,000");
  EXPECT_EQ(agent::group_thousands(999), "999");
  EXPECT_EQ(agent::group_thousands(32768), "32,768");
}

TEST(Prompt, ModelFacts) {
  EXPECT_EQ(agent::model_facts(std::nullopt),
            "当前没有可用的模型配置（离线模式）；被问及模型时如实说明这一点，不要编造。");

  // The record is deliberately untidy. The empty name falls back to the model id, " High " is
  // trimmed and lowercased, and the empty entry disappears from the list of efforts.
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

  // Fields that are blank or absent each have their own fallback: an empty model reads "unknown",
  // a missing window "未标注", missing efforts "无" with "默认" as the setting, and missing vision means
  // text only. The name is trimmed.
  auto own = agent::active_model_from_record(
      Json{{"id", "model-12345678"}, {"name", " 本地 "}, {"model", ""}, {"base_url", "http://127.0.0.1:8000/v1"}});
  EXPECT_FALSE(own.official);
  auto lines = lines_of(agent::model_facts(own));
  // Heading, six facts and the closing instruction make eight lines. The assertion guards the
  // indexing below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "- 底层模型：本地（model id：unknown）");
  EXPECT_EQ(lines[2], "- 提供方：自建 / OpenAI 兼容接口；接入方式：用户配置的模型通道");
  EXPECT_EQ(lines[3], "- 上下文窗口：未标注 tokens");
  EXPECT_EQ(lines[4], "- 思考档位：无；当前设置：默认");
  EXPECT_EQ(lines[5], "- 输入能力：仅支持文本");

  // With neither name nor model, the shown name becomes "未知模型"; the record's own id "m" is not
  // used in its place.
  auto nameless = agent::active_model_from_record(Json{{"id", "m"}});
  EXPECT_EQ(lines_of(agent::model_facts(nameless))[1], "- 底层模型：未知模型（model id：unknown）");
}

// An ai_name of blanks counts as unset, so the product name Nimbra is used. Mode, permission and
// profile keep their defaults, which the lines on workflow, permission and image input then show.
TEST(Prompt, OfflinePromptLineByLine) {
  agent::PromptInputs in;
  in.settings = Json{{"ai_name", "   "}};
  in.root = "/tmp/ws";
  std::string text = agent::system_prompt(in);
  ASSERT_TRUE(nimbra::ends_with(text, "\n"));
  // The final newline is removed first, since lines_of would otherwise return an empty 42nd entry,
  // as the next test expects.
  auto lines = lines_of(text.substr(0, text.size() - 1));
  ASSERT_EQ(lines.size(), 41u);
#ifdef _WIN32
  EXPECT_EQ(lines[0], "你是 Nimbra，Halvern研发的桌面 Agent 客户端，运行在用户的 Windows 桌面上。");
#else
  // The system name is asked for at run time because builds other than Windows share this branch.
  const std::string os = agent::host_system_name();
  EXPECT_EQ(lines[0], "你是 Nimbra，Halvern研发的桌面 Agent 客户端，运行在用户的 " + os + " 系统上。");
#endif
  EXPECT_TRUE(nimbra::starts_with(lines[1], "身份约束（不可更改）：你的产品名称是 Nimbra，产品形态是桌面 Agent。"));
  // Without a model the facts fill a single line. A configured model gives eight, which would
  // shift the indexes that follow.
  EXPECT_EQ(lines[2], agent::model_facts(std::nullopt));
  // The two empty lines stand where BlocksInOrder has the user's style and the long-term rules. An
  // unset block leaves its line behind, and the later indexes rely on that.
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "当前工作区：/tmp/ws");
  EXPECT_EQ(lines[6], "工作模式：先规划确认再执行（先输出计划，用户批准后再执行）");
  EXPECT_EQ(lines[7], "权限等级：标准权限");
  EXPECT_EQ(lines[8], "编程准则（系统提示词增强，仅优化工作方式）：");
  EXPECT_EQ(lines[16], "通用规则：");
  EXPECT_EQ(lines[22], "6. 文件路径使用相对于工作区的路径。不要读取 .nimbra、.nimbra、data 等内部目录。");
  EXPECT_EQ(lines[26], "10. 工具返回“用户暂时没有回答”时，说明你的假设并继续推进，不要反复提问。");
  EXPECT_EQ(lines[33], "12. 联网检索（web_search）使用指引：");
  EXPECT_EQ(lines[38], "当前模型仅支持文本输入，用户消息中的图片不会传入模型。");
  // The first of these empty lines is the place of the skills block, blank because no extension is
  // given.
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
  // The table counts from 1 and the vector from 0, so rule 6, numbered 23 here, is lines[22] in
  // the offline test.
  for (const auto& [number, text] : fixed) EXPECT_EQ(lines[number - 1], text) << "line " << number;
}

TEST(Prompt, ShellRuleMatchesTheSystem) {
  agent::PromptInputs in;
  auto lines = lines_of(agent::system_prompt(in));
  // Rule 11 has six lines on either system, at indexes 27 to 32. Keeping that number equal is what
  // lets rule 12 start at index 33 everywhere.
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
  // The search is for "Windows 桌面" and not for "Windows" alone, because rule 11 on other systems
  // itself mentions Windows-style paths as something to avoid.
  for (const auto& line : lines) EXPECT_EQ(line.find("Windows 桌面"), std::string::npos);
#endif
  // The last two lines of the rule are shared, so they are checked outside the system branches.
  EXPECT_EQ(rule11[4], "- 需要访问具体文件时优先使用文件工具的 path 参数，不要在命令里手工拼接路径。");
  EXPECT_EQ(rule11[5], "- 命令失败时先检查路径分隔符、引号与转义，再换一种写法；不要原样重复执行同一条失败命令。");
  EXPECT_EQ(lines[33], "12. 联网检索（web_search）使用指引：");
}

TEST(Prompt, BlocksInOrder) {
  agent::PromptInputs in;
  // Fifty characters are ten more than the prompt keeps. The address has blanks around it to show
  // that it is trimmed before being quoted.
  in.settings = Json{{"ai_name", repeat("名", 50)},
                     {"user_address", "  老王  "},
                     {"ai_persona", "幽默"},
                     {"long_term_rules", "不用 tab"}};
  in.mode = "auto";
  in.permission_level = "trusted";
  in.active = agent::active_model_from_record(
      Json{{"id", "model-1"}, {"name", "DeepSeek"}, {"model", "deepseek-chat"}, {"context_window", 64000}});
  // The profile is filled separately from the model record. The record says nothing about images,
  // so the closing sentence on image support has to come from the profile. That sentence writes
  // the window plainly as 64000, without grouping.
  in.profile.context_window = 64000;
  in.profile.supports_vision = true;
  in.extensions = Json::array(
      {Json{{"name", "ext"},
            {"path", ""},
            {"manifest",
             {{"skills", Json::array({Json{{"name", "技能"}, {"description", "说明"}, {"content", "正文"}}})}}}}});
  std::string text = agent::system_prompt(in);
  const std::string name40 = repeat("名", 40);

  // Several pieces run across the end of one block into the start of the next, so they also pin
  // that nothing stands between the two, for example between the long-term rules and the workspace
  // line.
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
  for (const auto& piece : in_order) {
    // Each search starts behind the previous match. A block that appears too early is therefore
    // not found, and the assertion names the piece.
    size_t at = text.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece;
    pos = at + piece.size();
  }
  // The last piece must end where the prompt ends, so nothing may follow the skills.
  EXPECT_EQ(pos, text.size());
  // The name occurs more than once, and a run of 41 characters anywhere would mean one place
  // missed the cut.
  EXPECT_EQ(text.find(repeat("名", 41)), std::string::npos);
}

TEST(Prompt, SkillsFromManifestsAndFiles) {
  fs::path base = nimbra::test::temp_root() / "skills";
  fs::path folder = base / "brief";
  fs::create_directories(folder / "docs");
  // 1500 characters are 300 more than a skill's text may have; the expected block holds 1200,
  // counted in characters and not in bytes.
  std::ofstream(folder / "SKILL.md") << repeat("规", 1500);
  // The byte 0xff is never valid in UTF-8. It must come out as the replacement character, written
  // as ef bf bd in the expected text.
  std::ofstream(folder / "docs" / "more.md") << "更多\xff";
  std::ofstream(base / "secret.txt") << "秘密";
  // The link's own path lies inside the skill folder and has no "..", so the target is recognised
  // as outside only once the link is resolved.
  fs::create_symlink(base / "secret.txt", folder / "link.md");

  // A skill with neither content nor file takes its text from SKILL.md, and inline content wins
  // over a file. A missing file is treated differently from one outside the folder: the skill
  // stays listed with an empty body.
  Json manifest = {
      {"name", "brief"},
      {"skills",
       Json::array({Json{{"name", "简报"}, {"description", "格式"}},
                    Json{{"name", "内联"}, {"content", "直接写的说明"}, {"file", "docs/more.md"}},
                    Json{{"name", "子目录"}, {"file", "docs/more.md"}},
                    Json{{"name", "越界"}, {"file", "../secret.txt"}}, Json{{"name", "链接"}, {"file", "link.md"}},
                    Json{{"name", "绝对"}, {"file", (base / "secret.txt").string()}},
                    Json{{"name", "缺失"}, {"file", "none.md"}}})}};
  // A manifest may come parsed or as JSON text in manifest_json. The extension with tools alone
  // adds no line to the block.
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
  // Without skills the result is fully empty, so no heading is left standing over nothing.
  EXPECT_EQ(agent::skills_block(Json::array()), "");
  EXPECT_EQ(agent::skills_block(Json::array({Json{{"name", "x"}, {"manifest", Json::object()}}})), "");
}

}  // namespace
