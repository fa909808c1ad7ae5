/*
 * Gives each tool test a temporary workspace and a context whose callbacks write into the fixture.
 * SetUp makes the folders and wires the context, run() hands that context to the dispatcher, and
 * whatever the tool reports comes back through the callbacks into vectors the test then reads. One
 * mutex guards the three recorders. An approval request is answered at once with the fixture's
 * `answer`, so a test that wants a refusal must set it before run().
 */
#pragma once
// Shared by the tool tests: file helpers, text in other character sets, and a context over a temporary
// workspace that records events, audit rows and approval requests.
#include <iconv.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "tools/context.h"
#include "tools/dispatch.h"

namespace nimbra::test {

inline const char* const READONLY_REASON = "只读模式禁止写入、执行与网络访问；请切换模式或权限等级。";

inline void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes can be read back
  // as soon as the function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
  // A file that can't be opened reads as empty text, so a test that must tell missing from empty
  // has to check existence itself.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// UTF-8 text converted to another character set with the C library's converter.
inline std::string encode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four bytes for each input byte plus eight leave room for text that grows in conversion.
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &o_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers `o_left` by what it wrote: "你好" is 6 bytes in UTF-8, so the buffer has 32; GBK
  // needs 4, 28 are left, and the text is cut to 4.
  out.resize(out.size() - o_left);
  return out;
}

inline std::string decode_as(const std::string& bytes, const char* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  std::string out(bytes.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t o_left = out.size();
  // The result isn't checked here: at an invalid sequence iconv stops, and the text converted so
  // far is returned.
  iconv(cd, &in, &in_left, &o, &o_left);
  iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

inline std::string stamp() { return nimbra::local_time_text(nimbra::now(), "%Y%m%d-%H%M%S"); }

// A context over base/ws with its data folder at base/data, recording events, audit rows and
// approval requests; approvals are answered with `answer`.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-tools-XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the writable string.
    base = ::mkdtemp(tmpl.data());
    // Resolves links in the temporary path, so that paths built from `base` match resolved ones.
    base = std::filesystem::canonical(base);
    root = base / "ws";
    data = base / "data";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(data);
    ctx.root = root;
    ctx.data_dir = data;
    ctx.run_id = "run-test";
    ctx.session_id = "sess-1";
    ctx.emit = [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(kind, payload);
    };
    ctx.request_approval = [this](const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      approvals.push_back(payload);
      return answer;
    };
    ctx.audit = [this](const std::string& a, const std::string& t, const std::string& d, const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      audits.push_back({a, t, d, s});
    };
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken permissions from `base` itself, which would stop the removal.
    std::filesystem::permissions(base, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(base, ec);
  }

  Json run(const std::string& name, const Json& args = Json::object(), const Json& exts = Json::array()) {
    return tools::execute_tool(ctx, name, args, exts);
  }
  // Takes no lock, so call it between runs; `answer` and the files stay as they are.
  void reset() {
    events.clear();
    approvals.clear();
    audits.clear();
  }
  std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // Walks subfolders too. An error, such as a missing folder, ends the walk without throwing and
    // leaves what was found so far.
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory()) out.push_back(it->path());
    return out;
  }

  std::filesystem::path base, root, data;
  tools::ToolContext ctx;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> approvals;
  std::vector<std::vector<std::string>> audits;
  tools::Decision answer{true, "用户批准"};
};

}  // namespace nimbra::test
