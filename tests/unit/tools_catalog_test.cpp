// The tool catalogue: specs in order with their schemas, the model-facing list with the read-only filter
// and extension tools, and the tool kinds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "tools/catalog.h"
#include "tools/context.h"

using nimbra::Json;
namespace tools = nimbra::tools;

namespace {

// ---------------------------------------------------------------- catalogue

TEST(ToolCatalogue, SpecsInOrderWithTheirSchemas) {
  std::vector<std::string> names;
  for (const auto& s : tools::TOOL_SPECS()) names.push_back(s["name"]);
  // Comparing whole lists makes an added, removed or moved tool fail here. The next test relies on
  // the same order and count when it indexes the model-facing list.
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "apply_patch", "create_dir",
                                             "delete_path", "move_path", "batch_replace", "run_command", "run_code",
                                             "pip_install", "search_code", "web_search", "web_fetch", "git_diff",
                                             "run_tests", "ask_user"}));
  const Json& run_code = *tools::find_tool_spec("run_code");
  // Comparing the dumped text also pins the order of the keys, which a comparison of values might
  // not.
  EXPECT_EQ(
      run_code["parameters"]["properties"]["language"].dump(),
      R"({"type":"string","enum":["python","javascript","powershell"],"description":"默认 python（内置解释器）"})");
  // The expected text is not a raw string, so it holds a real line break before the last word, not
  // a backslash and an n.
  EXPECT_EQ(run_code["parameters"]["properties"]["stdin"]["description"],
            "可选：运行期间写入标准输入的内容，多行用 \n 分隔");
  EXPECT_EQ(run_code["parameters"]["required"], Json::array({"code"}));
  // A tool without parameters still carries an object schema with empty properties, and has no
  // "required" key.
  EXPECT_EQ(tools::find_tool_spec("git_diff")->at("parameters").dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools::find_tool_spec("batch_replace")->at("parameters")["required"], Json::array({"find", "replace"}));
  EXPECT_EQ(
      tools::find_tool_spec("ask_user")->at("parameters")["properties"]["options"].dump(),
      R"({"type":"array","items":{"type":"string"},"description":"2-4 个互不相同的候选方案，由你根据当前上下文生成"})");
  EXPECT_EQ(tools::find_tool_spec("list_files")->at("description"), "列出工作区目录（树状，最多 4 层）");
  EXPECT_EQ(tools::find_tool_spec("web_search")->at("sensitive"), true);
}

TEST(ToolCatalogue, OpenaiToolsWithReadonlyFilterAndExtensions) {
  // The entries cover the ways an extension tool is kept or dropped: "risky" has no "sensitive"
  // flag, one tool has no name, "off" is disabled, and "text" has a number for its enabled flag
  // and its manifest as JSON text.
  Json exts = Json::array({
      {{"name", "demo"},
       {"enabled", true},
       {"manifest",
        {{"tools", Json::array({{{"name", "safe"}, {"description", "看看"}, {"sensitive", false}},
                                {{"name", "risky"},
                                 {"parameters", {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}}},
                                {{"description", "no name"}}})}}}},
      {{"name", "off"},
       {"enabled", false},
       {"manifest", {{"tools", Json::array({{{"name", "t"}, {"sensitive", false}}})}}}},
      {{"name", "text"}, {"enabled", 1}, {"manifest", R"({"tools":[{"name":"s","sensitive":false}]})"}},
  });
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f["function"]["name"]);
    return out;
  };
  Json ro = tools::openai_tools(exts, true);
  // Read-only mode keeps 5 of the 17 built-in tools, in catalogue order, then the extension tools
  // marked as not sensitive. "risky" is left out because a missing flag counts as sensitive.
  EXPECT_EQ(names(ro), (std::vector<std::string>{"list_files", "read_file", "search_code", "git_diff", "ask_user",
                                                 "ext__demo__safe", "ext__text__s"}));
  Json all = tools::openai_tools(exts, false);
  // The three extension tools are "safe", "risky" and "s". The nameless tool and the one from the
  // disabled extension are missing even without the filter.
  ASSERT_EQ(all.size(), 17u + 3u);
  EXPECT_EQ(all[0].dump(), Json({{"type", "function"},
                                 {"function",
                                  {{"name", "list_files"},
                                   {"description", tools::TOOL_SPECS()[0]["description"]},
                                   {"parameters", tools::TOOL_SPECS()[0]["parameters"]}}}})
                               .dump());
  // Extension tools follow the 17 built-in ones, so index 17 is "safe" and 18 is "risky".
  EXPECT_EQ(all[17]["function"]["description"], "[扩展] 看看");
  // Without a description only the prefix remains.
  EXPECT_EQ(all[18]["function"]["description"], "[扩展] ");
  // "safe" declares no parameters and gets an empty object schema in their place, while "risky"
  // keeps its own.
  EXPECT_EQ(all[17]["function"]["parameters"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(all[18]["function"]["parameters"]["properties"]["x"]["type"], "string");
}

TEST(ToolCatalogue, ToolKinds) {
  // The prefix "ext__" alone is enough to count as an extension, even with nothing behind it. An
  // unknown name gives "other" rather than an error.
  std::pair<const char*, const char*> cases[] = {
      {"write_file", "file"},     {"move_path", "file"},   {"run_tests", "command"}, {"pip_install", "command"},
      {"git_diff", "read"},       {"search_code", "read"}, {"web_fetch", "web"},     {"ask_user", "ask"},
      {"ext__a__b", "extension"}, {"ext__", "extension"},  {"nope", "other"},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(tools::tool_kind(name), kind) << name;
}

}  // namespace
