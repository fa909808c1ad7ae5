// Tool layer: the gate's decision table, path confinement (links included), the catalogue, dispatch
// and its events, extension commands (quoting), the eight file tools through execute_tool, text
// decoding, diffs, backups and trash, and the workspace snapshot with artifacts.
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/time.h"
#include "platform/process.h"
#include "tools/catalog.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/files.h"
#include "tools/snapshot.h"

using nimbra::Json;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;

namespace {

// The full text that gate gives under "readonly". The decision table and the refused write both
// compare with it, so a change of wording has to be made here too.
const char* READONLY_REASON = "只读模式禁止写入、执行与网络访问；请切换模式或权限等级。";

// Makes the parent folders on the way and writes the bytes unchanged, replacing an existing file.
// The stream closes at the end of the statement, so a tool run next sees the whole content.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Reads a file as raw bytes, without touching line ends or character set. A missing file gives an
// empty string, so a comparison with non-empty content also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// UTF-8 text converted to another character set with the C library's converter.
std::string encode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  // iconv_open returns -1 cast to a handle when it does not know the character set. The test is
  // marked as failed there instead of going on with wrong bytes unnoticed.
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  // Fails when a character has no form in the target set, which would otherwise shorten the
  // sample.
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &o_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv counts o_left down as it writes, so the difference is the number of bytes produced and
  // the unused zeros are dropped.
  out.resize(out.size() - o_left);
  return out;
}

// The way back from encode: reads bytes as the given character set and returns UTF-8. It supplies
// the expected text where bytes made in one set are meant to be read as another.
std::string decode_as(const std::string& bytes, const char* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  std::string out(bytes.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t o_left = out.size();
  iconv(cd, &in, &in_left, &o, &o_left);
  iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

// The current local time in the format used for backup folders and trash names. Tests take it
// before and after an action, and the expected name is certain only when both are equal.
std::string stamp() { return nimbra::local_time_text(nimbra::now(), "%Y%m%d-%H%M%S"); }

// A context over base/ws with its data folder at base/data, recording events, audit rows and
// approval requests; approvals are answered with `answer`.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbra-tools-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte,
    // which tmpl.data() provides.
    base = ::mkdtemp(tmpl.data());
    // The system's temporary folder may itself be reached through a link. Resolved paths are
    // link-free, so base has to be as well for the path comparisons in the tests to hold.
    base = fs::canonical(base);
    root = base / "ws";
    data = base / "data";
    fs::create_directories(root);
    fs::create_directories(data);
    ctx.root = root;
    ctx.data_dir = data;
    ctx.run_id = "run-test";
    ctx.session_id = "sess-1";
    // The three recorders take the same mutex, so calls from different threads cannot damage the
    // lists. The tests read the lists without it, once the call under test has returned.
    ctx.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(kind, payload);
    };
    ctx.request_approval = [this](const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      approvals.push_back(payload);
      // Reads answer at the moment of the request, so a test can change the reply between two
      // calls.
      return answer;
    };
    ctx.audit = [this](const std::string& a, const std::string& t, const std::string& d, const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      audits.push_back({a, t, d, s});
    };
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner back full rights on base before removing it. Both calls take an error code,
    // so a failed cleanup does not throw out of the teardown.
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }

  // Runs a tool the way a caller would, through dispatch, so events, the gate and the conversion
  // of errors all take part.
  Json run(const std::string& name, const Json& args = Json::object(), const Json& exts = Json::array()) {
    return tools::execute_tool(ctx, name, args, exts);
  }
  // Clears what was recorded and nothing else. The answer, the permission settings and
  // ctx.artifacts carry over to the next call.
  void reset() {
    events.clear();
    approvals.clear();
    audits.clear();
  }
  // Collects the files below dir at any depth. A missing folder sets ec, the loop does not start
  // and the list is empty, so it can be used before the folder exists.
  std::vector<fs::path> list_dir(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory()) out.push_back(it->path());
    return out;
  }

  // base holds both the workspace and the data folder, so a path directly under base is outside
  // the workspace but still removed at the end.
  fs::path base, root, data;
  tools::ToolContext ctx;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> approvals;
  std::vector<std::vector<std::string>> audits;
  // Requests are approved unless a test says otherwise.
  tools::Decision answer{true, "用户批准"};
};

// ---------------------------------------------------------------- gate

struct GateCase {
  std::string level;
  std::string kind;
  bool dangerous;
  // Kinds of action approved in advance, so that the gate need not ask for them.
  std::set<std::string> auto_approve;
  char expect;  // 'R' refused, 'A' asks, 'U' automatic
};

TEST_F(ToolsTest, GateDecisionTable) {
  std::vector<GateCase> cases;
  const std::vector<std::string> kinds = {"write", "delete", "exec", "network"};
  // Each row has five letters, the first four matching kinds by index and the fifth standing for a
  // dangerous exec. For "trusted", "UUAAA" makes write and delete automatic, while exec, network
  // and dangerous exec ask. An unknown level behaves like "standard".
  const std::map<std::string, std::string> table = {
      // write, delete, exec, network, dangerous exec
      {"readonly", "RRRRR"}, {"standard", "AAAAA"},     {"trusted", "UUAAA"},
      {"full", "UUUUA"},     {"unrestricted", "UUUUU"}, {"something-else", "AAAAA"},
  };
  for (const auto& [level, row] : table) {
    for (size_t i = 0; i < kinds.size(); ++i) cases.push_back({level, kinds[i], false, {}, row[i]});
    // Six levels with five cells give 30 cases, and the six added below make 36.
    cases.push_back({level, "exec", true, {}, row[4]});
  }
  // auto_approve acts as automatic in every non-dangerous cell except under readonly.
  cases.push_back({"standard", "write", false, {"write"}, 'U'});
  cases.push_back({"standard", "exec", false, {"exec"}, 'U'});
  // The remembered "exec" does not cover a dangerous command, which still asks.
  cases.push_back({"standard", "exec", true, {"exec"}, 'A'});
  cases.push_back({"trusted", "network", false, {"network"}, 'U'});
  cases.push_back({"readonly", "write", false, {"write"}, 'R'});
  // An approval covers its own kind only: "write" says nothing about "delete".
  cases.push_back({"standard", "delete", false, {"write"}, 'A'});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.kind + (c.dangerous ? "/dangerous" : ""));
    // The cases share one fixture, and the counts below are meant per case.
    reset();
    ctx.permission_level = c.level;
    ctx.auto_approve = c.auto_approve;
    // The approver refuses, so "asked" ends as not allowed and "automatic" as allowed. With an
    // approving answer the two would look alike in d.allowed.
    answer = {false, "用户拒绝"};
    tools::Decision d = tools::gate(ctx, c.kind, "标题", "细节", Json{{"path", "a.txt"}}, c.dangerous);
    switch (c.expect) {
      case 'R':
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, READONLY_REASON);
        // Read-only is decided before anyone is asked, and it leaves no audit row either.
        EXPECT_TRUE(approvals.empty());
        EXPECT_TRUE(audits.empty());
        break;
      case 'U':
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.reason, "");
        EXPECT_TRUE(approvals.empty());
        // An automatic pass leaves exactly one audit row. ASSERT guards the index used on the next
        // line.
        ASSERT_EQ(audits.size(), 1u);
        EXPECT_EQ(audits[0], (std::vector<std::string>{c.kind, "标题", "细节", "auto-approved"}));
        break;
      case 'A':
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "用户拒绝");
        EXPECT_TRUE(audits.empty());
        ASSERT_EQ(approvals.size(), 1u);
        // Comparing the dumped text fixes the key order too: the gate's own fields come first, and
        // the caller's extra fields, here path, are added at the end.
        EXPECT_EQ(approvals[0].dump(), Json({{"kind", c.kind},
                                             {"title", "标题"},
                                             {"detail", "细节"},
                                             {"dangerous", c.dangerous},
                                             {"run_id", "run-test"},
                                             {"path", "a.txt"}})
                                           .dump());
        break;
    }
  }
}

TEST_F(ToolsTest, TrustedAsksForPathsOutsideTheWorkspace) {
  ctx.permission_level = "trusted";
  // Under "trusted", a write whose paths all lie inside the workspace passes without a question.
  EXPECT_TRUE(tools::gate(ctx, "write", "t", "d", Json(), false, {root / "a.txt"}).allowed);
  EXPECT_TRUE(approvals.empty());
  answer = {false, ""};
  // One path outside is enough to ask for the whole action, even though the other lies inside.
  EXPECT_FALSE(tools::gate(ctx, "delete", "t", "d", Json(), false, {root / "a.txt", base / "elsewhere"}).allowed);
  EXPECT_EQ(approvals.size(), 1u);

  // Through a tool: with outside access allowed, a trusted write outside the workspace still asks.
  ctx.allow_outside = true;
  // Drops the request recorded above, so the count of one below belongs to the tool call. The
  // refusing answer stays in force.
  reset();
  Json r = run("write_file", {{"path", (base / "out.txt").string()}, {"content", "x"}});
  EXPECT_EQ(r["error"], "写入被拒绝：用户拒绝");
  EXPECT_EQ(approvals.size(), 1u);
  EXPECT_FALSE(fs::exists(base / "out.txt"));
}

TEST_F(ToolsTest, RefusalTextsAndNoApprover) {
  // An empty reason is filled with the default wording, while a given reason is kept as it is.
  EXPECT_EQ(tools::refusal("写入被拒绝：", {false, ""}), "写入被拒绝：用户拒绝");
  EXPECT_EQ(tools::refusal("写入被拒绝：", {false, "等待审批超时"}), "写入被拒绝：等待审批超时");
  // With nobody to ask, an action that needs approval is refused rather than let through.
  ctx.request_approval = nullptr;
  EXPECT_FALSE(tools::gate(ctx, "write", "t", "d").allowed);
}

// ---------------------------------------------------------------- resolve

TEST_F(ToolsTest, ResolveTakesPathsFromTheRoot) {
  fs::create_directories(root / "src");
  // Blanks and quotes around the path are removed, also when the quotes are doubled, and ".." is
  // worked out. An empty path means the root, and the last entry shows that the path need not
  // exist yet.
  struct Case {
    std::string raw;
    fs::path expect;
  } cases[] = {
      {"", root},
      {".", root},
      {"  \"src/a.txt\"  ", root / "src" / "a.txt"},
      {"\"\"src\"\"", root / "src"},
      {"src/../x.txt", root / "x.txt"},
      {(root / "src").string(), root / "src"},
      {"new/dir/file.txt", root / "new" / "dir" / "file.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::resolve(ctx, c.raw), c.expect) << c.raw;
  // The root is shown as ".", paths inside it relative to it, and paths outside in full.
  EXPECT_EQ(tools::display_path(ctx, root), ".");
  EXPECT_EQ(tools::display_path(ctx, root / "src" / "a.txt"), "src/a.txt");
  EXPECT_EQ(tools::display_path(ctx, base / "x"), (base / "x").string());
}

TEST_F(ToolsTest, ResolveConfinesToTheWorkspace) {
  const std::string expected_outside =
      "路径在工作区之外：" + (base / "x.txt").string() + "（可在设置中开启工作区外访问）";
  // Caught by hand because the message is checked as well as the type. FAIL covers the case where
  // nothing is thrown.
  try {
    tools::resolve(ctx, "../x.txt");
    FAIL() << "no confinement failure";
  } catch (const tools::PermissionError& e) {
    EXPECT_EQ(e.what(), expected_outside);
  }
  EXPECT_THROW(tools::resolve(ctx, "/etc/passwd"), tools::PermissionError);
  // A sibling whose name merely begins with the root's name is outside.
  fs::create_directories(base / "ws2");
  // The text of this path starts with the root's text, "ws2" after "ws", so comparing plain string
  // prefixes would wrongly accept it. The comparison has to respect whole path parts.
  EXPECT_THROW(tools::resolve(ctx, (base / "ws2" / "a").string()), tools::PermissionError);

  ctx.allow_outside = true;
  // With outside access on, the same input gives the path instead of the error.
  EXPECT_EQ(tools::resolve(ctx, "../x.txt"), base / "x.txt");
}

TEST_F(ToolsTest, ResolveFollowsLinksBeforeConfining) {
  write(base / "outside" / "secret.txt", "secret");
  // The link sits inside the workspace but points out of it. The path has to be resolved before it
  // is checked, and the message names the real target instead of link/secret.txt.
  fs::create_directory_symlink(base / "outside", root / "link");
  Json r = run("read_file", {{"path", "link/secret.txt"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "路径在工作区之外：" + (base / "outside" / "secret.txt").string() + "（可在设置中开启工作区外访问）");

  // A root given through a link still contains its own files.
  fs::create_directory_symlink(root, base / "ws-link");
  // Now the root itself is a link. The file resolves to a path below the real folder, so the root
  // must be resolved too before the two are compared, or its own files would count as outside.
  ctx.root = base / "ws-link";
  write(root / "in.txt", "hello");
  Json ok = run("read_file", {{"path", "in.txt"}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["output"], "hello");
  EXPECT_EQ(ok["data"]["path"], "in.txt");
}

// ---------------------------------------------------------------- catalogue

TEST(ToolCatalogue, SpecsInOrderWithTheirSchemas) {
  std::vector<std::string> names;
  for (const auto& s : tools::TOOL_SPECS()) names.push_back(s["name"]);
  // The order matters as well as the names: the tests of openai_tools below rely on 17 entries
  // with list_files first.
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "apply_patch", "create_dir",
                                             "delete_path", "move_path", "batch_replace", "run_command", "run_code",
                                             "pip_install", "search_code", "web_search", "web_fetch", "git_diff",
                                             "run_tests", "ask_user"}));
  const Json& run_code = *tools::find_tool_spec("run_code");
  // Compared as dumped text, which fixes the order of the schema keys too.
  EXPECT_EQ(
      run_code["parameters"]["properties"]["language"].dump(),
      R"({"type":"string","enum":["python","javascript","powershell"],"description":"默认 python（内置解释器）"})");
  // This is an ordinary string literal, so \n stands for a real line break within the description.
  EXPECT_EQ(run_code["parameters"]["properties"]["stdin"]["description"],
            "可选：运行期间写入标准输入的内容，多行用 \n 分隔");
  EXPECT_EQ(run_code["parameters"]["required"], Json::array({"code"}));
  // A tool without arguments still has an object schema with empty properties.
  EXPECT_EQ(tools::find_tool_spec("git_diff")->at("parameters").dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools::find_tool_spec("batch_replace")->at("parameters")["required"], Json::array({"find", "replace"}));
  EXPECT_EQ(
      tools::find_tool_spec("ask_user")->at("parameters")["properties"]["options"].dump(),
      R"({"type":"array","items":{"type":"string"},"description":"2-4 个互不相同的候选方案，由你根据当前上下文生成"})");
  EXPECT_EQ(tools::find_tool_spec("list_files")->at("description"), "列出工作区目录（树状，最多 4 层）");
  EXPECT_EQ(tools::find_tool_spec("web_search")->at("sensitive"), true);
}

TEST(ToolCatalogue, OpenaiToolsWithReadonlyFilterAndExtensions) {
  // The records cover the odd shapes to be accepted or dropped: a tool without a name, a disabled
  // extension, an enabled flag given as the number 1, and a manifest held as JSON text instead of
  // an object.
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
  // The read-only list drops the tools marked sensitive. "risky" has no sensitive field and is
  // missing too, so an extension tool counts as sensitive unless it says false.
  EXPECT_EQ(names(ro), (std::vector<std::string>{"list_files", "read_file", "search_code", "git_diff", "ask_user",
                                                 "ext__demo__safe", "ext__text__s"}));
  Json all = tools::openai_tools(exts, false);
  // The 17 built-in tools are followed by safe, risky and s. The nameless tool and the disabled
  // extension add nothing.
  ASSERT_EQ(all.size(), 17u + 3u);
  EXPECT_EQ(all[0].dump(), Json({{"type", "function"},
                                 {"function",
                                  {{"name", "list_files"},
                                   {"description", tools::TOOL_SPECS()[0]["description"]},
                                   {"parameters", tools::TOOL_SPECS()[0]["parameters"]}}}})
                               .dump());
  // Indices from 17 on are extension tools. Their descriptions get a label in front, which stands
  // alone when the manifest has no description, and missing parameters become an empty object
  // schema.
  EXPECT_EQ(all[17]["function"]["description"], "[扩展] 看看");
  EXPECT_EQ(all[18]["function"]["description"], "[扩展] ");
  EXPECT_EQ(all[17]["function"]["parameters"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(all[18]["function"]["parameters"]["properties"]["x"]["type"], "string");
}

TEST(ToolCatalogue, ToolKinds) {
  // Extension tools are known by the prefix alone, so even a bare "ext__" counts, and a name in no
  // group gives "other".
  std::pair<const char*, const char*> cases[] = {
      {"write_file", "file"},     {"move_path", "file"},   {"run_tests", "command"}, {"pip_install", "command"},
      {"git_diff", "read"},       {"search_code", "read"}, {"web_fetch", "web"},     {"ask_user", "ask"},
      {"ext__a__b", "extension"}, {"ext__", "extension"},  {"nope", "other"},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(tools::tool_kind(name), kind) << name;
}

// ---------------------------------------------------------------- dispatch

TEST_F(ToolsTest, UnknownToolGivesFailedResultWithEvents) {
  Json r = run("nope", {{"a", 1}});
  EXPECT_EQ(r.dump(), R"({"ok":false,"status":"failed","error":"未知工具：nope"})");
  // Exactly one tool_call and one tool_result are sent, in that order, even for a name that does
  // not exist.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "tool_call");
  EXPECT_EQ(events[0].second.dump(), R"({"run_id":"run-test","name":"nope","args":{"a":1}})");
  EXPECT_EQ(events[1].first, "tool_result");
  // The event has more fields than the returned result: run id, name, kind, an empty output and
  // empty data are filled in.
  EXPECT_EQ(
      events[1].second.dump(),
      R"({"run_id":"run-test","name":"nope","ok":false,"status":"failed","kind":"other","output":"","error":"未知工具：nope","data":{}})");
}

TEST_F(ToolsTest, ToolFailuresBecomeFailedResults) {
  // A word where a number is expected makes the tool throw. Dispatch turns that into a failed
  // result with a fixed prefix and sends the same text in the event.
  Json r = run("list_files", {{"depth", "deep"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(nimbra::starts_with(r["error"].get<std::string>(), "工具异常：")) << r.dump();
  EXPECT_EQ(events.back().second["error"], r["error"]);
}

TEST_F(ToolsTest, DeniedAccessKeepsTheSystemMessage) {
  write(root / "locked" / "a.txt", "x");
  ::chmod((root / "locked").c_str(), 0);
  // Mode 0 does not stop a user with override rights such as root, and then there is no refusal to
  // test.
  if (::access((root / "locked" / "a.txt").c_str(), R_OK) == 0) GTEST_SKIP() << "running with override rights";
  // The rights are restored directly after this call and before the checks, so the folder can be
  // removed afterwards whether or not they pass.
  Json denied = run("read_file", {{"path", "locked/a.txt"}});
  ::chmod((root / "locked").c_str(), 0755);
  EXPECT_EQ(denied["ok"], false);
  // A denied access is reported with the system's own text and lacks the prefix used for other
  // exceptions.
  EXPECT_FALSE(nimbra::starts_with(denied["error"].get<std::string>(), "工具异常：")) << denied.dump();
  // The first letter is left out so that both "Permission denied" and "permission denied" are
  // found.
  EXPECT_NE(denied["error"].get<std::string>().find("ermission denied"), std::string::npos) << denied.dump();
}

TEST_F(ToolsTest, UnimplementedCatalogueToolsAnswerFailedResults) {
  // The names come from the tool layer itself, so the loop follows the list as tools gain
  // handlers.
  for (const auto& name : tools::unimplemented_tools()) {
    Json r = run(name);
    EXPECT_EQ(r["ok"], false) << name;
    EXPECT_EQ(r["error"], "工具暂不可用：" + name);
  }
  // Once a handler is registered under a catalogue name, a call by that name reaches it and
  // receives the arguments.
  tools::register_tool("ask_user", [](tools::ToolContext&, const Json& args) {
    return tools::tool_ok("asked " + args.value("question", std::string()));
  });
  EXPECT_EQ(run("ask_user", {{"question", "q"}})["output"], "asked q");
}

TEST_F(ToolsTest, ExtensionToolsResolveByEnabledRecord) {
  Json exts = Json::array({{{"name", "demo"},
                            {"enabled", false},
                            {"manifest", {{"tools", Json::array({{{"name", "run"}, {"command", "echo x"}}})}}}}});
  // Three ways to miss: the extension is disabled, the name has no tool part, or no such extension
  // is recorded. The caller gets the same answer for all of them.
  for (const std::string name : {"ext__demo__run", "ext__demo", "ext__other__run"}) {
    reset();
    Json r = run(name, Json::object(), exts);
    EXPECT_EQ(r.dump(), R"({"ok":false,"status":"failed","error":"未找到对应的扩展工具"})");
    ASSERT_EQ(events.size(), 2u);
    // The name is placed between two raw strings. Unlike the event of an unknown built-in tool, an
    // extension's event has no data field.
    EXPECT_EQ(events[1].second.dump(),
              R"({"run_id":"run-test","name":")" + name +
                  R"(","ok":false,"status":"failed","kind":"extension","output":"","error":"未找到对应的扩展工具"})");
  }
}

TEST_F(ToolsTest, ExtensionCommandRunsAfterApprovalAndQuotesValues) {
  Json exts = Json::array({{{"name", "demo"},
                            {"enabled", true},
                            {"manifest",
                             {{"tools", Json::array({{{"name", "run"}, {"command", "echo {msg}; exit 1"}},
                                                     {{"name", "two"}, {"command", "echo {a} {b} {n}"}}})}}}}});
  ctx.permission_level = "full";
  ctx.auto_approve = {"exec"};
  Json r = run("ext__demo__run", {{"msg", "hi"}}, exts);
  ASSERT_EQ(approvals.size(), 1u);  // dangerous: asks even with exec remembered under full
  EXPECT_EQ(approvals[0]["title"], "扩展工具 demo/run");
  EXPECT_EQ(approvals[0]["detail"], "echo hi; exit 1");
  EXPECT_EQ(approvals[0]["command"], "echo hi; exit 1");
  EXPECT_EQ(approvals[0]["dangerous"], true);
  // A command that ran counts as a success even with exit code 1. The code is passed on in data
  // for the caller to judge.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["output"], "hi\n");
  EXPECT_EQ(r["data"].dump(), R"({"exit_code":1,"extension":"demo","tool":"run"})");
  EXPECT_EQ(events.back().second["kind"], "extension");
  // The result has data but the event leaves it out, so a listener sees just the output.
  EXPECT_FALSE(events.back().second.contains("data"));

  // Values can never add a command of their own, even one that looks like a placeholder.
  reset();
  // Each value tries to break out in its own way: a separator, text that looks like a placeholder,
  // and single quotes that would close the quoting. {b} must stay the literal "{n}", which shows
  // that inserted text is not expanded again.
  Json inj = run("ext__demo__two", {{"a", "x; touch pwned1"}, {"b", "{n}"}, {"n", "'; touch pwned2; '"}}, exts);
  EXPECT_EQ(inj["ok"], true);
  EXPECT_EQ(inj["output"], "x; touch pwned1 {n} '; touch pwned2; '\n");
  // The files would be created in the workspace if part of a value had been run as a command.
  EXPECT_FALSE(fs::exists(root / "pwned1"));
  EXPECT_FALSE(fs::exists(root / "pwned2"));
  // Inside single quotes the shell treats every character as plain text, so a quote in the value
  // has to close the string, add an escaped quote and open it again: ' becomes '\''. The approver
  // sees this final command, not the template.
  EXPECT_EQ(approvals[0]["command"], R"(echo 'x; touch pwned1' '{n}' ''\''; touch pwned2; '\''')");

  // A refusal runs nothing.
  reset();
  answer = {false, ""};
  Json denied = run("ext__demo__run", {{"msg", "hi"}}, exts);
  EXPECT_EQ(denied["error"], "扩展工具执行被拒绝：用户拒绝");
}

TEST_F(ToolsTest, ExtensionCommandsBelongToTheRunAndEndWithIt) {
  // The path of the helper program is put in quotes because it becomes part of a shell command.
  const std::string child = std::string("'") + NIMBRA_TEST_CHILD + "'";
  Json exts =
      Json::array({{{"name", "demo"},
                    {"enabled", true},
                    {"manifest",
                     {{"tools", Json::array({{{"name", "both"}, {"command", child + " out one err two out three"}},
                                             {{"name", "slow"}, {"command", child + " out started sleep 30"}}})}}}}});
  ctx.permission_level = "unrestricted";
  // Standard output first, then standard error.
  EXPECT_EQ(run("ext__demo__both", Json::object(), exts)["output"], "one\nthree\ntwo\n");

  // A stop of the run ends the command at once; while it runs it is registered under the run.
  std::atomic<bool> stop{false};
  // A plain variable is enough: the stopper thread writes it, and it is read after join, which
  // orders the two.
  size_t registered = 0;
  // Reads the atomic flag that the other thread sets, so it can be called while the command is
  // running.
  ctx.cancelled = [&] { return stop.load(); };
  std::thread stopper([&] {
    // Waits up to 500 times 10 ms, about five seconds, for the process to appear under the run.
    // Stopping before it has started would not test the end of a running command.
    for (int i = 0; i < 500 && nimbra::platform::run_process_count("run-test") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    registered = nimbra::platform::run_process_count("run-test");
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  Json r = run("ext__demo__slow", Json::object(), exts);
  stopper.join();
  // The child would sleep for 30 seconds, so finishing within 10 shows that it was ended early and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(registered, 1u);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "扩展执行异常：运行已停止，命令已终止");
  // The command has to be taken off the run's list as well as ended.
  EXPECT_EQ(nimbra::platform::run_process_count("run-test"), 0u);
}

TEST(ExtensionTemplates, ShellQuoting) {
  // Harmless words stay as they are. An empty value becomes '' so that the argument is not lost,
  // and it's becomes 'it'\''s', three pieces that the shell joins into one word.
  std::pair<std::string, std::string> cases[] = {
      {"hi", "hi"},           {"", "''"},           {"a b", "'a b'"},
      {"it's", "'it'\\''s'"}, {"$(id)", "'$(id)'"}, {"a/b.c-d_e", "a/b.c-d_e"},
      {"中文", "'中文'"},     {"`x`", "'`x`'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tools::shell_quote(in), out) << in;
  // Numbers and booleans are inserted as plain text, and a placeholder without a value stays in
  // the command unchanged.
  EXPECT_EQ(tools::expand_command_template("run {n} {f} {x} {missing}", {{"n", 3}, {"f", 1.5}, {"x", true}}),
            "run 3 1.5 true {missing}");
  // Each occurrence is quoted on its own. The shell reads two adjacent quoted pieces as one word,
  // so the spaces do not split the argument.
  EXPECT_EQ(tools::expand_command_template("a {x}{x}", {{"x", "y z"}}), "a 'y z''y z'");
}

// ---------------------------------------------------------------- read_text_smart and diffs

TEST(TextDecoding, RulesInOrder) {
  const std::string zh = "中文测试：编码";
  // Each sample has to reach its own rule past the ones tried earlier. A byte order mark is
  // dropped from the text, and after a UTF-8 mark an invalid byte becomes U+FFFD without another
  // character set being tried. Three bytes that start with a UTF-16 mark cannot be whole 16-bit
  // units, so that mark does not decide.
  struct Case {
    const char* what;
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"utf-8", "héllo\r\nwörld", "héllo\r\nwörld"},
      {"utf-8 with mark",
       "\xEF\xBB\xBF"
       "ab\xFF",
       "ab\xEF\xBF\xBD"},
      {"utf-16le mark", "\xFF\xFE" + encode(zh, "UTF-16LE"), zh},
      {"utf-16be mark", "\xFE\xFF" + encode(zh, "UTF-16BE"), zh},
      {"gb18030", encode(zh, "GB18030"), zh},
      {"gbk", encode("简体中文", "GBK"), "简体中文"},
      // Big5 bytes always decode as GB18030 as well, so the earlier rule wins.
      {"big5", encode("繁體中文", "BIG5"), decode_as(encode("繁體中文", "BIG5"), "GB18030")},
      // Lone half-width katakana are no valid GB18030 or Big5.
      {"shift_jis", encode("ｱｲｳ", "SHIFT_JIS"), "ｱｲｳ"},
      // Single-byte 0x5C and 0x7E of Shift_JIS are the backslash and the tilde, not YEN and OVERLINE.
      {"shift_jis ascii", "\xC3\xBD\xC4=C:\\dir\\~x", "ﾃｽﾄ=C:\\dir\\~x"},
      // A lone 0x80 is no character in any of the legacy sets.
      {"lone 0x80",
       "a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"fallback", "ab\xFF\xFF", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"odd utf-16 falls through",
       "\xFF\xFE"
       "a",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::decode_text_smart(c.bytes), c.expect) << c.what;
}

TEST(TextDiff, UnifiedDiffAndRows) {
  auto d = tools::unified_diff("a\nb\n", "a\nc\n", "f.txt");
  // The text ends without a line break after the last row, and the unchanged line a is context in
  // front of the change.
  EXPECT_EQ(d.text, "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c");
  // The two file header lines have no rows. Line numbers are strings, and the side on which a line
  // does not exist is left empty.
  EXPECT_EQ(d.rows.dump(), R"([{"type":"hunk","text":"@@ -1,2 +1,2 @@","old":"","new":""},)"
                           R"({"type":"ctx","text":"a","old":"1","new":"1"},)"
                           R"({"type":"del","text":"b","old":"2","new":""},)"
                           R"({"type":"add","text":"c","old":"","new":"2"}])");
  auto same = tools::unified_diff("x\r\ny", "x\ny", "f");  // line ends are not content
  EXPECT_EQ(same.text, "");
  EXPECT_TRUE(same.rows.empty());

  // Numbers follow the hunk headers; rows are capped at 4000 and the text at 20000 characters.
  std::string big_old, big_new;
  // Every line differs, so the full diff has 6000 deletions and 6000 additions, far more than
  // either cap.
  for (int i = 0; i < 6000; ++i) {
    big_old += "line " + std::to_string(i) + "\n";
    big_new += "LINE " + std::to_string(i) + "\n";
  }
  auto big = tools::unified_diff(big_old, big_new, "big");
  EXPECT_EQ(big.rows.size(), 4000u);
  // The limit counts characters and not bytes, hence utf8_length.
  EXPECT_EQ(nimbra::utf8_length(big.text), tools::MAX_OUTPUT);
  auto mid = tools::unified_diff("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\n5\n6\nseven\n8\n9\n10\n", "m");
  EXPECT_EQ(mid.rows[0]["text"], "@@ -4,7 +4,7 @@");
  EXPECT_EQ(mid.rows[1].dump(), R"({"type":"ctx","text":"4","old":"4","new":"4"})");
  EXPECT_EQ(mid.rows[4].dump(), R"({"type":"del","text":"7","old":"7","new":""})");
  EXPECT_EQ(mid.rows[5].dump(), R"({"type":"add","text":"seven","old":"","new":"7"})");
}

// ---------------------------------------------------------------- list_files

TEST_F(ToolsTest, ListFilesDepthAndLayout) {
  write(root / "src" / "a" / "b.txt", "b");
  write(root / "src" / "top.py", "12345");
  write(root / "readme.md", "hi");
  write(root / "node_modules" / "x.js", "x");
  write(root / ".nimbra-cache" / "y", "y");
  Json r = run("list_files", {{"depth", 1}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> paths;
  for (const auto& e : r["data"]["entries"]) paths.push_back(e["path"]);
  // Depth 1 still lists the files of src but not its subfolder a. Within a folder the subfolders
  // come before the files, and a folder's own entries come before those of its subfolders.
  // node_modules and the cache folder are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "readme.md", "src/top.py"}));
  // A folder shows "-" in the size column, although its size in the data is 0.
  EXPECT_EQ(r["output"], "D           -  src\nF           2  readme.md\nF           5  src/top.py");
  EXPECT_EQ(r["data"]["root"], ".");
  EXPECT_EQ(r["data"]["truncated"], false);
  EXPECT_EQ(r["data"]["entries"][0].dump(), R"({"name":"src","type":"dir","path":"src","size":0})");

  // The default depth lists folders two levels down and files three levels down.
  Json deep = run("list_files");
  paths.clear();
  for (const auto& e : deep["data"]["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"src", "readme.md", "src/a", "src/top.py", "src/a/b.txt"}));

  Json sub = run("list_files", {{"path", "src"}, {"depth", 4}});
  EXPECT_EQ(sub["data"]["root"], "src");
  // A file as the path is answered with a note in the output, whereas a missing path is an error.
  EXPECT_EQ(run("list_files", {{"path", "readme.md"}})["output"], "readme.md 是文件");
  EXPECT_EQ(run("list_files", {{"path", "nope"}})["error"], "路径不存在：nope");
  fs::create_directories(root / "empty");
  EXPECT_EQ(run("list_files", {{"path", "empty"}})["output"], "（空目录）");
}

TEST_F(ToolsTest, ListFilesCaps) {
  // Starting at 1000 gives every name the same length, so order by name equals order by number and
  // the hundredth entry is f1099.
  for (int i = 0; i < 150; ++i) write(root / "many" / ("f" + std::to_string(1000 + i)), "");
  Json r = run("list_files", {{"path", "many"}});
  ASSERT_EQ(r["data"]["entries"].size(), 100u);
  EXPECT_EQ(r["data"]["entries"][99]["name"], "f1099");

  // 7 folders of 100 files: the walk stops after the folder that passes 600 entries.
  for (int d = 0; d < 7; ++d)
    for (int i = 0; i < 99; ++i) write(root / "big" / ("d" + std::to_string(d)) / ("f" + std::to_string(100 + i)), "");
  // The 7 folder entries and 99 files from each of the first five folders make 502, still under
  // the limit. The sixth folder brings it to 601, so the walk ends there and the list is cut to
  // 600.
  Json big = run("list_files", {{"path", "big"}, {"depth", 2}});
  EXPECT_EQ(big["data"]["truncated"], true);
  EXPECT_EQ(big["data"]["entries"].size(), 600u);
  // The text is cut shorter than the data: 200 lines against 600 entries.
  EXPECT_EQ(nimbra::split(big["output"].get<std::string>(), '\n').size(), 200u);
}

TEST_F(ToolsTest, ListFilesNeverEntersLinkedFoldersAndSkipsOutsideFileLinks) {
  write(base / "outside" / "o.txt", "o");
  write(root / "real" / "r.txt", "r");
  fs::create_directory_symlink(base / "outside", root / "dirlink");
  fs::create_symlink(base / "outside" / "o.txt", root / "filelink");
  fs::create_symlink(root / "real" / "r.txt", root / "innerlink");
  Json r = run("list_files", {{"depth", 4}});
  std::vector<std::string> paths;
  for (const auto& e : r["data"]["entries"]) paths.push_back(e["path"]);
  // The linked folder is listed by name, but o.txt behind it is not. The link to an outside file
  // is missing, while the one to a file inside the workspace is listed like any other file.
  EXPECT_EQ(paths, (std::vector<std::string>{"dirlink", "real", "innerlink", "real/r.txt"}));
}

// ---------------------------------------------------------------- read_file

TEST_F(ToolsTest, ReadFileLinesAndLimits) {
  std::string text;
  for (int i = 1; i <= 500; ++i) text += "l" + std::to_string(i) + "\n";
  write(root / "long.txt", text);
  Json r = run("read_file", {{"path", "long.txt"}});
  // lines counts the whole file, not the part returned, and size is in bytes.
  EXPECT_EQ(r["data"].dump(),
            R"({"path":"long.txt","lines":500,"start":1,"size":)" + std::to_string(text.size()) + "}");
  auto lines = nimbra::split(r["output"].get<std::string>(), '\n');
  // With no range given, the output stops after 400 of the 500 lines.
  EXPECT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.back(), "l400");
  // A start below 1 is raised to 1 instead of being refused.
  for (int start : {0, -3})
    EXPECT_EQ(run("read_file", {{"path", "long.txt"}, {"start_line", start}})["data"]["start"], 1);
  Json tail = run("read_file", {{"path", "long.txt"}, {"start_line", 499}});
  EXPECT_EQ(tail["output"], "l499\nl500");
  // A start past the end gives an empty output, not an error.
  EXPECT_EQ(run("read_file", {{"path", "long.txt"}, {"start_line", 900}})["output"], "");

  write(root / "empty.txt", "");
  Json empty = run("read_file", {{"path", "empty.txt"}});
  EXPECT_EQ(empty["output"], "");
  // An empty file has no lines at all, not one empty line.
  EXPECT_EQ(empty["data"]["lines"], 0);

  write(root / "gbk.txt", encode("你好，世界", "GBK"));
  EXPECT_EQ(run("read_file", {{"path", "gbk.txt"}})["output"], "你好，世界");

  EXPECT_EQ(run("read_file", {{"path", "."}})["error"], "目标是目录，无法读取");
  EXPECT_EQ(run("read_file", {{"path", "no/such.txt"}})["error"], "文件不存在：no/such.txt");
  // One byte over 3,000,000. The size check refuses the file instead of returning part of it.
  write(root / "huge.bin", std::string(3000001, 'x'));
  EXPECT_EQ(run("read_file", {{"path", "huge.bin"}})["error"], "文件超过 3MB，请使用文件浏览器分段查看");
}

// ---------------------------------------------------------------- write_file / apply_patch

TEST_F(ToolsTest, WriteNewFileCreatesFoldersWithoutBackup) {
  Json r = run("write_file", {{"path", "sub/dir/a.txt"}, {"content", "héllo"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The count is in characters: "héllo" has 5, although it takes 6 bytes in UTF-8.
  EXPECT_EQ(r["output"], "已写入 sub/dir/a.txt（5 字符）");
  EXPECT_EQ(slurp(root / "sub" / "dir" / "a.txt"), "héllo");
  ASSERT_EQ(approvals.size(), 1u);
  const Json& a = approvals[0];
  EXPECT_EQ(a["kind"], "write");
  EXPECT_EQ(a["title"], "写入文件 sub/dir/a.txt");
  EXPECT_EQ(a["detail"], "将写入 5 字符（新建文件）");
  EXPECT_EQ(a["path"], "sub/dir/a.txt");
  // For a new file the old side is empty, hence -0,0, and a single added line is written as +1
  // without a count.
  EXPECT_EQ(a["diff"], "--- a/sub/dir/a.txt\n+++ b/sub/dir/a.txt\n@@ -0,0 +1 @@\n+héllo");
  // What the user approved and what the tool reports afterwards are the same diff.
  EXPECT_EQ(a["diff_rows"], r["data"]["diff_rows"]);
  EXPECT_EQ(ctx.artifacts.list().dump(), R"([{"path":"sub/dir/a.txt","action":"created"}])");
  // There was no earlier content to save, so the backup folder is not even created.
  EXPECT_FALSE(fs::exists(data / "backups"));
}

TEST_F(ToolsTest, WriteExistingFileBacksUpAndKeepsLineEnds) {
  write(root / "gbk.txt", encode("旧内容\r\n第二行", "GBK"));
  Json r = run("write_file", {{"path", "gbk.txt"}, {"content", "新内容\r\n第二行\r\n"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Ten characters: three and three for the two lines, and two for each CR LF.
  EXPECT_EQ(approvals[0]["detail"], "将写入 10 字符（覆盖已有文件）");
  EXPECT_EQ(slurp(root / "gbk.txt"), "新内容\r\n第二行\r\n");  // UTF-8, no mark, CR LF kept
  auto backups = list_dir(data / "backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename(), "gbk.txt");
  // The backup is a copy of the original GBK bytes and not of the decoded text, so nothing is lost
  // when the file itself becomes UTF-8.
  EXPECT_EQ(slurp(backups[0]), encode("旧内容\r\n第二行", "GBK"));
  EXPECT_EQ(ctx.artifacts.list()[0]["action"], "modified");
}

TEST_F(ToolsTest, RefusedWritesChangeNothing) {
  write(root / "a.txt", "old");
  answer = {false, ""};
  EXPECT_EQ(run("write_file", {{"path", "a.txt"}, {"content", "new"}})["error"], "写入被拒绝：用户拒绝");
  answer = {false, "等待审批超时"};
  EXPECT_EQ(run("apply_patch", {{"path", "a.txt"}, {"find", "o"}, {"replace", "0"}})["error"],
            "修改被拒绝：等待审批超时");
  EXPECT_EQ(slurp(root / "a.txt"), "old");
  // The backup is made after approval, so a refusal leaves no trace in the data folder.
  EXPECT_FALSE(fs::exists(data / "backups"));

  // Read-only refuses before asking and writes no audit row, even with "write" remembered.
  reset();
  ctx.permission_level = "readonly";
  ctx.auto_approve = {"write"};
  // Read-only wins over the remembered "write". The reset above matters, since the two refused
  // requests would otherwise still be in approvals.
  EXPECT_EQ(run("write_file", {{"path", "a.txt"}, {"content", "new"}})["error"],
            std::string("写入被拒绝：") + READONLY_REASON);
  EXPECT_TRUE(approvals.empty());
  EXPECT_TRUE(audits.empty());
}

TEST_F(ToolsTest, ApplyPatchReplacesTheFirstOccurrence) {
  write(root / "p.txt", "x=1\nx=1\nx=1\n");
  Json r = run("apply_patch", {{"path", "p.txt"}, {"find", "x=1"}, {"replace", "x=2"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "已修改 p.txt");
  // Of three equal lines the first alone changes. To change another one, the find text has to
  // include enough of its surroundings.
  EXPECT_EQ(slurp(root / "p.txt"), "x=2\nx=1\nx=1\n");
  EXPECT_EQ(approvals[0]["title"], "修改文件 p.txt");
  EXPECT_EQ(approvals[0]["detail"], "精确文本替换");
  EXPECT_EQ(list_dir(data / "backups").size(), 1u);
  // An empty find text would match anywhere, so it is refused before anything is replaced.
  EXPECT_EQ(run("apply_patch", {{"path", "p.txt"}, {"find", ""}})["error"], "find 不能为空");
  EXPECT_EQ(run("apply_patch", {{"path", "p.txt"}, {"find", "zzz"}})["error"], "未找到要替换的文本（未做任何修改）");
  EXPECT_EQ(run("apply_patch", {{"path", "q.txt"}, {"find", "a"}})["error"], "文件不存在：q.txt");
}

TEST_F(ToolsTest, BackupsOfTheSameNameInOneSecondAreAllKept) {
  // Backup folders are named by the second, so both copies have to fall into the same one. An
  // attempt that crosses a second is thrown away and repeated, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    // Removes what an earlier attempt left behind, so each one starts without old copies.
    fs::remove_all(data / "backups", ec);
    write(root / "x" / "same.txt", "one");
    write(root / "y" / "same.txt", "two");
    std::string before = stamp();
    std::string b1 = tools::backup_file(root / "x" / "same.txt", data);
    std::string b2 = tools::backup_file(root / "y" / "same.txt", data);
    if (stamp() != before) continue;  // crossed a second: try again
    EXPECT_EQ(fs::path(b1), data / "backups" / before / "same.txt");
    // The second copy gets "-2" before its suffix, so the file keeps its type and the first copy
    // is not overwritten.
    EXPECT_EQ(fs::path(b2), data / "backups" / before / "same-2.txt");
    EXPECT_EQ(slurp(b1), "one");
    EXPECT_EQ(slurp(b2), "two");
    return;
  }
  FAIL() << "could not stay within one second";
}

TEST_F(ToolsTest, BackupKeepsTimestamps) {
  write(root / "t.txt", "t");
  // Two days back, so a copy stamped with the time of the backup could not pass by chance.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(root / "t.txt", when);
  std::string b = tools::backup_file(root / "t.txt", data);
  EXPECT_EQ(fs::last_write_time(b), when);
}

// ---------------------------------------------------------------- create_dir / delete_path / move_path

TEST_F(ToolsTest, CreateDir) {
  Json r = run("create_dir", {{"path", "a/b/c"}});
  EXPECT_EQ(r["output"], "已创建目录 a/b/c");
  EXPECT_EQ(approvals[0]["title"], "创建目录 a/b/c");
  EXPECT_EQ(approvals[0]["detail"], "目录创建");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  // Creating a folder that already exists succeeds.
  EXPECT_EQ(run("create_dir", {{"path", "a/b/c"}})["ok"], true);
  // Folders are not recorded as artifacts, unlike written files.
  EXPECT_TRUE(ctx.artifacts.list().empty());
}

TEST_F(ToolsTest, DeleteMovesIntoTrash) {
  write(root / "folder" / "inner.txt", "in");
  Json r = run("delete_path", {{"path", "folder"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(approvals[0]["kind"], "delete");
  EXPECT_EQ(approvals[0]["title"], "删除 folder");
  EXPECT_EQ(approvals[0]["detail"], "文件将移入应用回收站（可恢复）");
  std::string out = r["output"];
  ASSERT_TRUE(nimbra::starts_with(out, "已移入回收站：" + (data / "trash").string() + "/"));
  // Cuts the fixed text off the message to get the real place in the trash. That path is shown in
  // full because the trash lies outside the workspace.
  fs::path item = out.substr(std::string("已移入回收站：").size());
  EXPECT_TRUE(nimbra::ends_with(item.filename().string(), "-folder"));
  // The sample stands in for any time stamp of this form. Comparing lengths checks the shape of
  // the name without knowing the second in which it was made.
  EXPECT_EQ(item.filename().string().size(), std::string("20250101-120000-folder").size());
  EXPECT_EQ(slurp(item / "inner.txt"), "in");
  EXPECT_FALSE(fs::exists(root / "folder"));
  EXPECT_EQ(run("delete_path", {{"path", "folder"}})["error"], "路径不存在");
}

TEST_F(ToolsTest, DeletionsOfTheSameNameInOneSecondAreAllKept) {
  // Trash names start with a time stamp in seconds, so the clash needs both deletions within one
  // second. Attempts that cross a second are repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(data / "trash", ec);
    write(root / "d.txt", "first");
    std::string before = stamp();
    Json r1 = run("delete_path", {{"path", "d.txt"}});
    write(root / "d.txt", "second");
    Json r2 = run("delete_path", {{"path", "d.txt"}});
    if (stamp() != before) continue;
    ASSERT_EQ(r1["ok"], true);
    ASSERT_EQ(r2["ok"], true);
    EXPECT_EQ(slurp(data / "trash" / (before + "-d.txt")), "first");
    // The number goes before the suffix, as with backups, and both contents survive.
    EXPECT_EQ(slurp(data / "trash" / (before + "-d-2.txt")), "second");
    return;
  }
  FAIL() << "could not stay within one second";
}

TEST_F(ToolsTest, ProtectedFoldersAreNeverDeletedOrMoved) {
  write(root / "keep.txt", "k");
  EXPECT_EQ(run("delete_path", {{"path", "."}})["error"], "拒绝删除工作区根目录");
  // Quotes with nothing between them are stripped to an empty path, which means the root, so this
  // may not slip past the check.
  EXPECT_EQ(run("delete_path", {{"path", "\"\""}})["error"], "拒绝删除工作区根目录");
  ctx.allow_outside = true;
  // With outside access allowed and nothing left to ask, the protection has to stand on its own.
  ctx.permission_level = "unrestricted";
  fs::create_directories(data / "backups");
  const fs::path home = std::getenv("HOME") ? fs::path(std::getenv("HOME")) : fs::path("/root");
  // path is what the tool is given and shown is the form in the message, which is resolved, so the
  // two may differ for a home folder behind a link.
  struct Case {
    fs::path path;
    std::string shown;
  } cases[] = {
      {base, base.string()},  // above the workspace
      {data, data.string()},  // the data folder
      {base.parent_path(), base.parent_path().string()},
      {fs::path("/"), "/"},
      {home, fs::weakly_canonical(home).string()},
  };
  // These are real folders of the machine running the test, and no approval would hold a call
  // back, so the refusal has to come before anything is moved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(run("delete_path", {{"path", c.path.string()}})["error"], "拒绝删除受保护的目录：" + c.shown);
    EXPECT_EQ(run("move_path", {{"src", c.path.string()}, {"dst", (root / "moved").string()}})["error"],
              "拒绝移动受保护的目录：" + c.shown);
  }
  EXPECT_EQ(run("move_path", {{"src", "."}, {"dst", "x"}})["error"], "拒绝移动受保护的目录：.");
  // At this level an action that reaches the gate leaves an audit row. An empty list shows that
  // the refusals come before it.
  EXPECT_TRUE(audits.empty());
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  EXPECT_TRUE(fs::exists(data / "backups"));
  // Inside the data folder is fine.
  write(data / "junk.txt", "j");
  EXPECT_EQ(run("delete_path", {{"path", (data / "junk.txt").string()}})["ok"], true);
}

TEST_F(ToolsTest, MovePath) {
  write(root / "a.txt", "a");
  Json r = run("move_path", {{"src", "a.txt"}, {"dst", "sub/b.txt"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "已移动到 sub/b.txt");
  // A move asks as a "write", not as a kind of its own, and the request has no path or diff field.
  EXPECT_EQ(
      approvals[0].dump(),
      R"({"kind":"write","title":"移动 a.txt → sub/b.txt","detail":"文件移动","dangerous":false,"run_id":"run-test"})");
  EXPECT_EQ(slurp(root / "sub" / "b.txt"), "a");

  // Into an existing folder under its own name; a taken name there fails.
  write(root / "c.txt", "c");
  // The message names the folder that was given as the destination, not the final file in it.
  EXPECT_EQ(run("move_path", {{"src", "c.txt"}, {"dst", "sub"}})["output"], "已移动到 sub");
  EXPECT_EQ(slurp(root / "sub" / "c.txt"), "c");
  write(root / "c.txt", "c2");
  Json taken = run("move_path", {{"src", "c.txt"}, {"dst", "sub"}});
  // The clash inside the folder is reported as a tool exception, and the next check shows that the
  // file already there keeps its content.
  EXPECT_TRUE(nimbra::starts_with(taken["error"].get<std::string>(), "工具异常：")) << taken.dump();
  EXPECT_EQ(slurp(root / "sub" / "c.txt"), "c");
  // A plain destination file is replaced.
  EXPECT_EQ(run("move_path", {{"src", "c.txt"}, {"dst", "sub/b.txt"}})["ok"], true);
  // Named directly as the destination, b.txt is overwritten: its content goes from "a" to "c2".
  EXPECT_EQ(slurp(root / "sub" / "b.txt"), "c2");
  EXPECT_EQ(run("move_path", {{"src", "none"}, {"dst", "x"}})["error"], "源路径不存在");
  answer = {false, "不行"};
  write(root / "d.txt", "d");
  EXPECT_EQ(run("move_path", {{"src", "d.txt"}, {"dst", "e.txt"}})["error"], "移动被拒绝：不行");
}

// ---------------------------------------------------------------- batch_replace

TEST_F(ToolsTest, BatchReplaceEveryOccurrence) {
  write(root / "a.txt", "foo foo foo");
  write(root / "src" / "b.py", "print('foo')");
  write(root / "src" / "c.py", "nothing");
  write(root / "node_modules" / "m.js", "foo");
  // The length is given because a string made from the bare literal would end at the zero byte.
  // The file contains "foo", so it is left unchanged for its binary content and not for lack of a
  // match.
  write(root / "bin.dat", std::string("foo\0bar", 7));
  write(base / "outside.txt", "foo");
  Json r = run("batch_replace", {{"find", "foo"}, {"replace", "bar"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "已在 2 个文件中完成替换");
  EXPECT_EQ(r["data"]["files"], Json::array({"a.txt", "src/b.py"}));
  // The three occurrences in a.txt are one diff entry with a count.
  EXPECT_EQ(r["data"]["diffs"][0]["count"], 3);
  EXPECT_EQ(approvals[0]["title"], "批量替换");
  EXPECT_EQ(approvals[0]["detail"], "将在 2 个文件中把「foo」替换为「bar」");
  // The approver sees the same diffs that the tool returns.
  EXPECT_EQ(approvals[0]["diffs"], r["data"]["diffs"]);
  EXPECT_EQ(slurp(root / "a.txt"), "bar bar bar");
  EXPECT_EQ(slurp(root / "src" / "b.py"), "print('bar')");
  EXPECT_EQ(slurp(root / "node_modules" / "m.js"), "foo");
  EXPECT_EQ(slurp(root / "bin.dat"), std::string("foo\0bar", 7));
  // One backup for each changed file, none for the files that were merely read.
  EXPECT_EQ(list_dir(data / "backups").size(), 2u);
  EXPECT_EQ(ctx.artifacts.list().size(), 2u);

  // Patterns that climb out of the workspace change nothing outside it; the gate still runs.
  reset();
  // The file beside the workspace does contain "foo", so zero replaced files shows that the
  // pattern's matches outside were dropped.
  Json out = run("batch_replace", {{"glob", "../*"}, {"find", "foo"}, {"replace", "x"}});
  EXPECT_EQ(out["output"], "已在 0 个文件中完成替换");
  EXPECT_EQ(approvals.size(), 1u);
  EXPECT_EQ(slurp(base / "outside.txt"), "foo");

  EXPECT_EQ(run("batch_replace", {{"find", ""}})["error"], "find 不能为空");
  // An absolute pattern is not searched at all but ends as a tool exception.
  EXPECT_TRUE(nimbra::starts_with(run("batch_replace", {{"glob", "/etc/*"}, {"find", "a"}})["error"].get<std::string>(),
                                  "工具异常："));
  write(root / "src" / "d.py", "foo");
  Json only_py = run("batch_replace", {{"glob", "src/*.py"}, {"find", "foo"}, {"replace", "baz"}});
  // d.py is the sole match: the first call already turned foo into bar in b.py, and c.py did not
  // contain it.
  EXPECT_EQ(only_py["data"]["files"], Json::array({"src/d.py"}));
}

// ---------------------------------------------------------------- snapshot and artifacts

TEST(ArtifactKinds, BySuffix) {
  // Upper-case suffixes count like lower-case ones. "Makefile", ".bashrc" and "dir.d/file" have no
  // suffix in their file names and fall under "other", as does "a.tar.gz", whose last suffix is
  // .gz.
  std::pair<const char*, const char*> cases[] = {
      {"a.PNG", "image"},   {"v.webm", "video"},     {"s.flac", "audio"},   {"n.md", "text"},   {"x.htm", "text"},
      {"d.pdf", "doc"},     {"m.exs", "code"},       {"R.r", "code"},       {"b.tmp", "other"}, {"Makefile", "other"},
      {".bashrc", "other"}, {"dir.d/file", "other"}, {"a.tar.gz", "other"},
  };
  for (auto [p, k] : cases) EXPECT_EQ(tools::artifact_kind(p), k) << p;
}

TEST_F(ToolsTest, SnapshotWalk) {
  write(root / "a.txt", "a");
  write(root / "sub" / "b.txt", "bb");
  // The content of a dot folder is left out, but a dot file directly in the root is kept.
  write(root / ".github" / "w.yml", "x");
  write(root / ".gitignore", "x");
  write(root / "node_modules" / "m.js", "x");
  write(root / ".nimbra" / "s", "x");
  write(base / "outside" / "o.txt", "o");
  fs::create_directory_symlink(base / "outside", root / "linked");
  fs::create_symlink(base / "outside" / "o.txt", root / "olink.txt");
  auto snap = tools::workspace_snapshot(root);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap) keys.push_back(k);
  // Keys are paths relative to the root with forward slashes, compared here in the order in which
  // the snapshot gives them.
  EXPECT_EQ(keys, (std::vector<std::string>{".gitignore", "a.txt", "sub/b.txt"}));
  EXPECT_EQ(snap["sub/b.txt"].size, 2u);
  // Setting the last argument to true takes in links to files outside the root. The folder link's
  // content is left out of the default snapshot above.
  EXPECT_TRUE(tools::workspace_snapshot(root, 6000, true).count("olink.txt"));
  // The limit stops the collection at two of the three files.
  EXPECT_EQ(tools::workspace_snapshot(root, 2).size(), 2u);
  EXPECT_TRUE(tools::workspace_snapshot(root / "missing").empty());
}

TEST_F(ToolsTest, CollectArtifacts) {
  write(root / "run.log", "start\n");
  // Has the suffix of an image, so its absence from the artifacts is due to the folder.
  write(root / "node_modules" / "x.png", "x");
  auto before = tools::workspace_snapshot(root);

  // A file written then patched by tools: one artifact, "created".
  run("write_file", {{"path", "notes.md"}, {"content", "a"}});
  // Written and then patched, the file has two records. They are merged into one artifact, and the
  // first action stands.
  run("apply_patch", {{"path", "notes.md"}, {"find", "a"}, {"replace", "b"}});
  // Files made by a command: known kinds only.
  write(root / "out" / "report.pdf", "%PDF");
  write(root / "build.tmp", "tmp");
  write(root / ".github" / "w.yml", "x");
  // Appending grows the file, and the explicit time below makes it differ from the snapshot even
  // on a coarse clock.
  std::ofstream(root / "run.log", std::ios::app) << "more\n";
  auto t = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  fs::last_write_time(root / "run.log", t);

  Json arts = tools::collect_artifacts(root, before, ctx.artifacts.list());
  std::vector<std::string> got;
  for (const auto& a : arts)
    got.push_back(a["path"].get<std::string>() + ":" + a["action"].get<std::string>() + ":" +
                  a["kind"].get<std::string>());
  ASSERT_EQ(arts.size(), 3u) << arts.dump();
  // No order is expected between the two created files, whose times are almost the same.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2),
            (std::set<std::string>{"notes.md:created:text", "out/report.pdf:created:doc"}));
  // Though it has the latest time, the modified file follows the created ones.
  EXPECT_EQ(got[2], "run.log:modified:text");
  EXPECT_EQ(arts[0]["name"],
            arts[0]["path"].get<std::string>().substr(arts[0]["path"].get<std::string>().rfind('/') + 1));
  EXPECT_TRUE(arts[2]["mtime"].is_number_integer());
}

TEST_F(ToolsTest, CollectArtifactsNewestFirstUpToTheLimit) {
  auto before = tools::workspace_snapshot(root);
  auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 70; ++i) {
    fs::path p = root / "img" / ("i" + std::to_string(i) + ".png");
    write(p, "x");
    // Starting an hour back and adding one second per file gives fixed, distinct times, all in the
    // past.
    fs::last_write_time(p, t0 + std::chrono::seconds(i));
  }
  Json arts = tools::collect_artifacts(root, before);
  // The cap is 60 without a limit argument, so the ten oldest, i0 to i9, drop out.
  ASSERT_EQ(arts.size(), 60u);
  EXPECT_EQ(arts[0]["path"], "img/i69.png");
  EXPECT_EQ(arts[59]["path"], "img/i10.png");
  // Recorded writes within one second: still the newest first.
  auto t1 = std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now());
  for (int i = 0; i < 3; ++i) {
    fs::path p = root / ("w" + std::to_string(i) + ".md");
    write(p, "x");
    fs::last_write_time(p, t1 + std::chrono::milliseconds(100 * i));
  }
  Json same_second = Json::array();
  for (int i = 0; i < 3; ++i) same_second.push_back({{"path", "w" + std::to_string(i) + ".md"}, {"action", "created"}});
  // Compared with a snapshot of the current state there are no changes, so just the three recorded
  // writes remain. w2, written last, leads.
  Json recent = tools::collect_artifacts(root, tools::workspace_snapshot(root), same_second);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]["path"], "w2.md");
  EXPECT_EQ(recent[2]["path"], "w0.md");
  // Recorded writes are kept whatever their kind; missing ones and repeats are dropped.
  write(root / "data.bin", "b");
  // An unnamed action is taken as "modified". The padded path is the same file again, and gone.txt
  // does not exist, so neither adds an entry.
  Json rec = Json::array({{{"path", "data.bin"}, {"action", ""}},
                          {{"path", " data.bin "}, {"action", "created"}},
                          {{"path", "gone.txt"}, {"action", "created"}}});
  // The limit of 5 is far below the 73 files created since the snapshot, so this also shows that a
  // recorded write is not crowded out by them.
  Json with_rec = tools::collect_artifacts(root, before, rec, 5);
  ASSERT_EQ(with_rec.size(), 5u);
  EXPECT_EQ(with_rec[0]["action"], "created");
  // Becomes true only if data.bin is in the list with the action "modified", so one flag checks
  // both its presence and its action.
  bool has_bin = false;
  for (const auto& a : with_rec)
    if (a["path"] == "data.bin") has_bin = a["action"] == "modified";
  EXPECT_TRUE(has_bin) << with_rec.dump();
}

}  // namespace
