// Web tools: page text, character sets, the two results-page parsers on saved pages, the search
// chain (the cloud proxy as plugged in, Bing and Baidu as loopback fakes), web_fetch's address checks and redirects,
// and ask_user's answers. No test reaches another host: the providers' addresses point at fakes and
// "public" hosts are loopback names the test seam counts as public.
#include <iconv.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/html.h"
#include "common/text.h"
#include "fakes/web_server.h"
#include "tools/ask.h"
#include "tools/context.h"
#include "tools/dispatch.h"
#include "tools/web.h"
#include "unit/support/temp_store.h"

using nimbra::Json;
using nimbra::fakes::saved_page;
using nimbra::fakes::WebPage;
using nimbra::fakes::WebServer;
namespace fs = std::filesystem;
namespace tools = nimbra::tools;

namespace {

// Converts UTF-8 test text to the bytes a page in another character set would hold. The buffer
// allows four output bytes for each input byte plus eight, so one iconv call is enough; the
// charset must be a name iconv knows.
std::string encode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  std::string out(utf8.size() * 4 + 8, '\0');
  // iconv takes its input as a non-const pointer but only reads the bytes.
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), o_left = out.size();
  char* o = out.data();
  iconv(cd, &in, &in_left, &o, &o_left);
  iconv_close(cd);
  // iconv lowers o_left by what it writes, so the difference is the converted length. "中文" is 6
  // bytes and gets a 32-byte buffer; GBK writes 4, o_left ends at 28 and the string is cut to 4.
  out.resize(out.size() - o_left);
  return out;
}

// ---- Page text and character sets ----

TEST(PageText, PlainTextAndFetchedText) {
  // Tags go before references are decoded, so the "<" from "&lt;3" is not taken for a tag. Blanks
  // are collapsed after decoding, since the no-break space from "&nbsp;" merges with its
  // neighbour. "&copy" decodes without its semicolon.
  EXPECT_EQ(tools::plain_text("  <b>Tom</b> &amp;&#32;<i>Jerry</i>\n\t&lt;3 &nbsp;&#x4E2D;&copy  "),
            "Tom & Jerry <3 中©");
  // The ideographic space (U+3000) and em space (U+2003) count as blanks too. The literal is split
  // because a "b" straight after \x83 would be read as another hex digit.
  EXPECT_EQ(tools::plain_text("a\xE3\x80\x80\xE2\x80\x83"
                              "b"),
            "a b");

  // Script and style elements lose their content whatever the case of their tags, even when a
  // script string holds markup. The last script has no end tag, so only its tag goes and its text
  // stays.
  std::string page =
      "<html><head><STYLE type='text/css'>body{}</STYLE><title>T</title></head>"
      "<body><Script>var x = '<p>no</p>';</sCRIPT><p>Tom &amp; Jerry</p>\n\n<div>two\tlines</div>"
      "<script>unclosed";
  // Unlike plain_text, page_text leaves "&amp;" undecoded, and the web_fetch tests below expect
  // the same.
  EXPECT_EQ(tools::page_text(page), "T Tom &amp; Jerry two lines unclosed");
}

TEST(PageText, DecodesByDeclaredCharacterSet) {
  std::string text = "中文网页 ü";
  struct Case {
    std::string body;
    std::string content_type;
  };
  // The header's charset may be quoted, a meta tag in either form serves when the header names
  // none, and a byte order mark beats a header that says otherwise.
  const std::vector<Case> cases = {
      {encode(text, "GBK"), "text/html; charset=GBK"},
      {encode(text, "GB18030"), "text/html;charset=\"gb2312\""},
      {"<meta charset=\"gbk\">" + encode(text, "GBK"), "text/html"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">" + encode(text, "GBK"), ""},
      {"\xEF\xBB\xBF" + text, "text/html; charset=iso-8859-1"},  // the byte order mark wins
      {text, ""},
      {encode(text, "GBK"), ""},  // undeclared: read as file text is
  };
  for (const auto& c : cases) {
    std::string got = tools::decode_page(c.body, c.content_type);
    // A search rather than an equality check, because the two meta cases still have their tag in
    // front of the decoded text.
    EXPECT_NE(got.find(text), std::string::npos) << c.content_type << " → " << got;
  }
  EXPECT_EQ(tools::decode_page("caf\xE9", "text/html; charset=ISO-8859-1"), "café");
  // A byte that is invalid in the declared set becomes U+FFFD; the rest of the page survives.
  EXPECT_EQ(tools::decode_page("ok \xFF", "text/html; charset=utf-8"), "ok \xEF\xBF\xBD");
}

TEST(ResultsPages, BingSavedPage) {
  Json r = tools::parse_bing_page(saved_page("bing_results.html"));
  // The parser keeps results that differ only after "#". The search tool drops them later, which
  // is why BingResultsWithDuplicatesDropped gets four results from this same page.
  ASSERT_EQ(r.size(), 5u) << r.dump(2);
  EXPECT_EQ(r[0], Json({{"url", "https://nimbra.example.com/docs?lang=zh&ref=bing"},
                        {"title", "Nimbra 智能体工作区 · 文档"},
                        {"snippet", "2024-5-12 · 在本机运行的 AI 代理：读写文件、运行命令、检索代码与网页 & 更多。"}}));
  EXPECT_EQ(r[1]["url"], "https://blog.example.org/posts/agents#intro");
  EXPECT_EQ(r[1]["snippet"], "每一个敏感步骤都经过权限闸门， 必要时等待用户批准。");
  // A result without a summary is kept, with an empty snippet.
  EXPECT_EQ(r[3], Json({{"url", "https://example.net/no-snippet"}, {"title", "没有摘要的结果"}, {"snippet", ""}}));
  // Snippets are cut at 300 characters, not bytes; a Chinese character takes three bytes in UTF-8,
  // so a byte limit would give a much shorter text.
  EXPECT_EQ(nimbra::utf8_length(r[4]["snippet"].get<std::string>()), 300u);
  // rfind with position 0 can match only at the start, so this is a prefix check; the tests below
  // use it the same way.
  EXPECT_EQ(r[4]["snippet"].get<std::string>().rfind("在人工智能中，智能体是指", 0), 0u);
  // The optional second argument caps the number of results.
  EXPECT_EQ(tools::parse_bing_page(saved_page("bing_results.html"), 2).size(), 2u);
  EXPECT_TRUE(tools::parse_bing_page("<html><body>没有结果</body></html>").empty());
}

TEST(ResultsPages, BaiduSavedPage) {
  // Result addresses stay Baidu's own link URLs; the parser does not resolve them to the target
  // site.
  Json r = tools::parse_baidu_page(saved_page("baidu_results.html"));
  ASSERT_EQ(r.size(), 3u) << r.dump(2);
  EXPECT_EQ(r[0], Json({{"url", "http://www.baidu.com/link?url=Qm9vbGVhbg&wd=&eqid=9f3c"},
                        {"title", "Nimbra 智能体工作区 - 官方网站"},
                        {"snippet", "在本机运行的 AI 代理，读写文件、运行命令 与检索网页。"}}));
  // The abstract ends at its first closing span, div or p.
  EXPECT_EQ(r[1], Json({{"url", "http://www.baidu.com/link?url=U2Vjb25k&wd="},
                        {"title", "桌面 Agent 的权限设计_技术博客"},
                        {"snippet", "2024年5月12日"}}));
  EXPECT_EQ(r[2],
            Json({{"url", "http://www.baidu.com/link?url=VGhpcmQ"}, {"title", "智能体 - 百度百科"}, {"snippet", ""}}));
}

TEST(WebText, CharacterReferencesAndPercentEncoding) {
  // Decoding is a single pass, so "&amp;amp;" gives "&amp;". Zero, surrogates and values past
  // U+10FFFF become U+FFFD, while 128 to 159 follow the HTML rule of reading them as Windows-1252.
  // Without a semicolon the longest known name wins: "&notit;" gives "¬it;" but "&notin;" gives
  // "∉".
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"&lt;a&gt; &amp;amp; &quot;q&quot; &apos;", "<a> &amp; \"q\" '"},
      {"&#20013;&#x6587;&#X41;&#65", "中文AA"},
      {"&#0; &#x110000; &#xD800; &#128; &#x9f;", "\uFFFD \uFFFD \uFFFD € Ÿ"},
      {"&copy2024 &ampx &notit; &notin;", "©2024 &x ¬it; ∉"},
      {"&nosuch; & &; &# &#x; AT&T", "&nosuch; & &; &# &#x; AT&T"},
      {"&hellip;&mdash;&nbsp;", "…—\u00A0"},
  };
  for (const auto& [in, out] : refs) EXPECT_EQ(nimbra::html_unescape(in), out) << in;
  // "/" is kept unless the second argument says otherwise, as the next check does with an empty
  // set. Other text is encoded byte by byte, so "中" becomes three escapes.
  EXPECT_EQ(nimbra::percent_encode("a b/c-d_e.f~g&h=中"), "a%20b/c-d_e.f~g%26h%3D%E4%B8%AD");
  EXPECT_EQ(nimbra::percent_encode("a/b", ""), "a%2Fb");
}

// ---- Contexts and fakes ----

// A tool context whose approvals are recorded and answered with `allow`.
struct Recorder {
  // Held by both callbacks while they append. The tests read the lists without it, after the tool
  // call has returned.
  std::mutex mu;
  std::vector<Json> approvals;
  std::vector<Json> events;
  // Read at the moment of each request, so a test can change the answer between two calls.
  bool allow = true;

  // Builds a fresh context for one call. Its callbacks point back to this recorder, so the
  // recorder must outlive the context, while the recorded lists build up over several calls.
  tools::ToolContext context(const std::string& level) {
    tools::ToolContext ctx;
    ctx.root = fs::temp_directory_path();
    ctx.permission_level = level;
    ctx.run_id = "tool-test";
    ctx.request_approval = [this](const Json& p) {
      std::lock_guard lock(mu);
      approvals.push_back(p);
      // The second field is the reason, which comes back at the end of the tool's error text when
      // the request is denied.
      return tools::Decision{allow, allow ? "用户批准" : "用户拒绝"};
    };
    ctx.emit = [this](const std::string& kind, const Json& p) {
      std::lock_guard lock(mu);
      events.push_back({{"type", kind}, {"data", p}});
    };
    return ctx;
  }
};

// The search proxy as the cloud unit plugs it in: each test scripts its answer and sees its calls.
struct CloudError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Each call is logged as query and result limit before the answer runs, so a call whose answer
// throws is counted too.
struct ProxyFake {
  std::vector<std::pair<std::string, size_t>> calls;
  std::function<Json()> answer;
};
// One instance serves the whole program, so whatever a test leaves in it lasts until the next
// SetUp resets it.
ProxyFake& proxy() {
  static ProxyFake fake;
  return fake;
}

class WebSearchTest : public ::testing::Test {
 protected:
  // Starts each test signed out: unless a test scripts another answer, the proxy throws and the
  // chain moves on to the fakes. The servers are members, so they already exist when their
  // addresses are put in the environment.
  void SetUp() override {
    proxy().calls.clear();
    proxy().answer = []() -> Json { throw CloudError("请先登录官方账号"); };
    tools::set_official_search([](const std::string& query, size_t limit) {
      proxy().calls.emplace_back(query, limit);
      return proxy().answer();
    });
    ::setenv("NIMBRA_TEST_BING_BASE", bing.origin().c_str(), 1);
    ::setenv("NIMBRA_TEST_BAIDU_BASE", baidu.origin().c_str(), 1);
  }
  // The proxy hook and the variables are process-wide; left set, they would send later tests to
  // servers that are gone.
  void TearDown() override {
    ::unsetenv("NIMBRA_TEST_BING_BASE");
    ::unsetenv("NIMBRA_TEST_BAIDU_BASE");
    tools::set_official_search({});
  }

  // Goes through execute_tool rather than the search function, so argument checks and the
  // permission gate are covered too. Under the default level the search runs without asking.
  Json run(const std::string& query, const std::string& level = "full") {
    auto ctx = rec.context(level);
    return tools::execute_tool(ctx, "web_search", {{"query", query}});
  }

  Recorder rec;
  WebServer bing, baidu;
};

TEST_F(WebSearchTest, CloudProxyAnswersFirst) {
  proxy().answer = [] {
    return Json{
        {{"url", "https://a.example/x#one"}, {"title", "https://a.example/x#one"}, {"snippet", std::string(300, 'c')}},
        {{"url", "https://a.example/x#two"}, {"title", "重复"}, {"snippet", ""}},
        {{"url", "https://b.example/"}, {"title", "B"}, {"snippet", "摘要"}}};
  };
  // The blanks around the query are trimmed before it is sent, echoed and recorded.
  Json r = run("  智能体 agent  ");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["engine"], "tavily");
  EXPECT_EQ(r["data"]["query"], "智能体 agent");
  // Each entry is title, snippet and address on lines of their own, with an empty line between
  // entries. Numbering follows the removal of duplicates: the proxy's third result is printed as 2
  // because the second matches the first up to "#".
  EXPECT_EQ(r["output"], "1. https://a.example/x#one\n" + std::string(300, 'c') +
                             "\nhttps://a.example/x#one\n\n2. B\n摘要\nhttps://b.example/");
  EXPECT_EQ(r["data"]["results"].size(), 2u);
  ASSERT_EQ(proxy().calls.size(), 1u);
  EXPECT_EQ(proxy().calls[0], std::make_pair(std::string("智能体 agent"), size_t{8}));
  // An answer from the proxy ends the chain, so neither fallback is contacted.
  EXPECT_EQ(bing.request_count() + baidu.request_count(), 0u);
}

TEST_F(WebSearchTest, SignedOutProxyFallsBackToBingThenBaidu) {
  // A good HTTP status with an empty result list still counts as a failure, so the chain goes on
  // to Baidu.
  bing.page("/search", WebPage::html("<html><body><ol id=\"b_results\"></ol></body></html>"));
  baidu.page("/s", WebPage::html(saved_page("baidu_results.html")));
  Json r = run("a b/c 中");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["engine"], "baidu");
  EXPECT_EQ(r["data"]["results"].size(), 3u);
  EXPECT_EQ(proxy().calls.size(), 1u);

  auto b = bing.requests().at(0);
  // The query is percent-encoded with its "/" kept and blanks as %20, not "+".
  EXPECT_EQ(b.target, "/search?q=a%20b/c%20%E4%B8%AD&ensearch=0");
  EXPECT_EQ(b.header("User-Agent"), tools::SEARCH_UA);
  EXPECT_EQ(b.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.6");
  auto d = baidu.requests().at(0);
  EXPECT_EQ(d.target, "/s?wd=a%20b/c%20%E4%B8%AD&ie=utf-8");
  EXPECT_EQ(d.header("Referer"), "https://www.baidu.com/");
  EXPECT_EQ(d.header("User-Agent"), tools::SEARCH_UA);
}

TEST_F(WebSearchTest, BingResultsWithDuplicatesDropped) {
  bing.page("/search", WebPage::html(saved_page("bing_results.html")));
  Json r = run("nimbra");
  ASSERT_EQ(r["data"]["engine"], "bing") << r;
  // Two results differ only after "#": the first stays.
  ASSERT_EQ(r["data"]["results"].size(), 4u);
  // The entry with "#intro" stays because it comes first; the later one with the same address up
  // to "#" is dropped.
  EXPECT_EQ(r["data"]["results"][1]["url"], "https://blog.example.org/posts/agents#intro");
  EXPECT_EQ(r["output"].get<std::string>().rfind("1. Nimbra 智能体工作区 · 文档\n2024-5-12 · ", 0), 0u);
  EXPECT_EQ(baidu.request_count(), 0u);
}

TEST_F(WebSearchTest, EveryProviderFailing) {
  proxy().answer = []() -> Json { throw CloudError("官方服务返回 HTTP 500"); };
  bing.page("/search", WebPage::html("busy", 503));
  baidu.page("/s", WebPage::html("<html>验证码</html>"));
  Json r = run("x");
  // The error lists each provider's reason in the order tried. A Bing status of 503 is reported
  // with the full URL, while a Baidu page that loads but yields no results gets a reason of its
  // own.
  EXPECT_EQ(
      r["error"],
      "网页检索失败：官方代理（官方代理 CloudError: 官方服务返回 HTTP 500）；Bing（HTTPError: HTTP 503 for url: " +
          bing.origin() + "/search?q=x&ensearch=0）；百度（百度未解析到结果）");

  proxy().answer = []() -> Json { throw CloudError("配额已用完"); };
  // With the server stopped the connection itself fails, which is reported as ConnectError instead
  // of HTTPError.
  bing.stop();
  Json again = run("x");
  std::string e = again["error"].get<std::string>();
  EXPECT_NE(e.find("官方代理（官方代理 CloudError: 配额已用完）"), std::string::npos) << e;
  EXPECT_NE(e.find("Bing（ConnectError: "), std::string::npos) << e;

  // An empty list from the proxy is a failure too, with its own wording, and not a successful
  // search without results.
  proxy().answer = [] { return Json::array(); };
  EXPECT_NE(run("x")["error"].get<std::string>().find("官方代理（官方检索未返回结果）"), std::string::npos);
}

TEST_F(WebSearchTest, GateAndEmptyQuery) {
  // The empty query is caught before any provider is called, which the next line confirms.
  EXPECT_EQ(run("   ")["error"], "搜索词为空");
  EXPECT_EQ(proxy().calls.size(), 0u);
  EXPECT_EQ(run("x", "readonly")["error"], "网页检索被拒绝：只读模式禁止写入、执行与网络访问；请切换模式或权限等级。");

  rec.allow = false;
  EXPECT_EQ(run("天气", "standard")["error"], "网页检索被拒绝：用户拒绝");
  // One request in total shows that the readonly call above was refused without asking the user.
  ASSERT_EQ(rec.approvals.size(), 1u);
  EXPECT_EQ(rec.approvals[0], Json({{"kind", "network"},
                                    {"title", "网页检索"},
                                    {"detail", "天气"},
                                    {"dangerous", false},
                                    {"run_id", "tool-test"},
                                    {"query", "天气"}}));
  EXPECT_EQ(proxy().calls.size(), 0u);
}

// ---- web_fetch ----

TEST(FetchTargets, AddressTable) {
  const int own = 8765;
  struct Case {
    const char* address;
    int port;
    tools::TargetVerdict::Kind kind;
  };
  using K = tools::TargetVerdict::Kind;
  const std::vector<Case> cases = {
      {"127.0.0.1", own, K::refuse},    {"127.3.2.1", own, K::refuse},
      {"::1", own, K::refuse},          {"::ffff:127.0.0.1", own, K::refuse},
      {"0.0.0.0", own, K::refuse},      {"::", own, K::refuse},
      {"127.0.0.1", 9000, K::ask},      {"::1", 80, K::ask},
      {"0.0.0.0", 80, K::ask},          {"10.1.2.3", own, K::ask},
      {"172.16.0.1", 80, K::ask},       {"172.31.255.255", 80, K::ask},
      {"192.168.1.10", 80, K::ask},     {"fc00::1", 80, K::ask},
      {"fd12:3456::1", 443, K::ask},    {"169.254.169.254", 80, K::ask},
      {"fe80::1", 80, K::ask},          {"febf::1", 80, K::ask},
      {"::ffff:10.0.0.1", 80, K::ask},  {"172.32.0.1", 80, K::plain},
      {"93.184.216.34", own, K::plain}, {"2606:4700::1111", 443, K::plain},
      {"fec0::1", 80, K::plain},        {"11.0.0.1", 80, K::plain},
  };
  for (const auto& c : cases) {
    auto v = tools::judge_target(c.address, c.port, own);
    EXPECT_EQ(v.kind, c.kind) << c.address << ":" << c.port;
    // A reason is given exactly when the target is refused or asked about.
    EXPECT_EQ(v.reason.empty(), c.kind == K::plain) << c.address;
  }
  // The refusal names the port because the port decides it; the private-network reason gives the
  // address alone.
  EXPECT_EQ(tools::judge_target("127.0.0.1", own, own).reason, "目标 127.0.0.1:8765 是本服务自身的端口");
  EXPECT_EQ(tools::judge_target("10.0.0.2", 80, own).reason, "目标 10.0.0.2 是内网地址");
  // Unknown own port: loopback is still asked, never refused.
  EXPECT_EQ(tools::judge_target("127.0.0.1", own, 0).kind, K::ask);
}

class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NIMBRA_TEST_PUBLIC_HOSTS", "pages.test, other.test", 1);
    own_port = service.port();
    // The port is read on each check through the fixture, so TearDown has to remove the source
    // before the fixture goes away.
    tools::set_service_port_source([this] { return own_port; });
  }
  void TearDown() override {
    ::unsetenv("NIMBRA_TEST_PUBLIC_HOSTS");
    tools::set_service_port_source({});
  }

  Json fetch(const std::string& url, const std::string& level = "full") {
    auto ctx = rec.context(level);
    return tools::execute_tool(ctx, "web_fetch", {{"url", url}});
  }
  // The URL carries the fake's own port, which is known only once the server exists.
  std::string pages_url(const std::string& path) { return "http://pages.test:" + std::to_string(site.port()) + path; }

  Recorder rec;
  WebServer site;     // a "public" site, reached through the seam's loopback name
  WebServer service;  // stands for this service's own port
  int own_port = 0;
};

TEST_F(WebFetchTest, FetchesAPublicPageAsText) {
  site.page("/p", WebPage::html("<html><head><script>secret()</script><style>p{}</style></head><body><h1>标题</h1>"
                                "<p>Tom &amp; Jerry</p></body></html>"));
  Json r = fetch("  " + pages_url("/p") + "  ");
  ASSERT_EQ(r["ok"], true) << r;
  // The script and style text is gone, and "&amp;" stays as page_text leaves it.
  EXPECT_EQ(r["output"], "标题 Tom &amp; Jerry");
  // The count is in characters: 2 for the heading, 1 blank and 15 for "Tom &amp; Jerry" make 18,
  // where UTF-8 bytes would make 22. The URL is recorded without the blanks passed around it.
  EXPECT_EQ(r["data"], Json({{"url", pages_url("/p")}, {"status", 200}, {"chars", 18}}));
  auto req = site.requests().at(0);
  EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0 Nimbra/1.0");
  EXPECT_EQ(req.header("Host"), "pages.test:" + std::to_string(site.port()));
  EXPECT_TRUE(rec.approvals.empty());  // public under "full": automatic

  site.page("/gbk", WebPage::html(encode("<p>中文</p>", "GBK"), 200, "text/html; charset=gbk"));
  EXPECT_EQ(fetch(pages_url("/gbk"))["output"], "中文");
}

TEST_F(WebFetchTest, SchemeRuleComesBeforeTheGate) {
  for (const char* url : {"ftp://pages.test/x", "HTTP://pages.test/", "file:///etc/passwd", "pages.test"})
    EXPECT_EQ(fetch(url, "standard")["error"], "仅支持 http/https URL") << url;
  EXPECT_TRUE(rec.approvals.empty());
}

TEST_F(WebFetchTest, OwnPortIsRefusedAndLocalTargetsAreAlwaysAsked) {
  // The service's own port: refused at once, whatever the level, nothing asked or sent.
  for (const char* host : {"127.0.0.1", "localhost", "[::1]", "127.0.0.2"}) {
    std::string url = "http://" + std::string(host) + ":" + std::to_string(own_port) + "/api/export";
    Json r = fetch(url, "unrestricted");
    // Only the start and the key phrase are compared, since the address named in between differs
    // from host to host.
    EXPECT_EQ(r["error"].get<std::string>().rfind("网页抓取被拒绝：目标 ", 0), 0u) << url << r;
    EXPECT_NE(r["error"].get<std::string>().find("是本服务自身的端口"), std::string::npos) << r;
  }
  EXPECT_TRUE(rec.approvals.empty());
  EXPECT_EQ(service.request_count(), 0u);

  // Other loopback, private and link-local targets: asked even under "unrestricted" and "full".
  rec.allow = false;
  // The same loopback address as above but on the other fake's port, so it is asked about and not
  // refused outright.
  std::string other = "http://127.0.0.1:" + std::to_string(site.port()) + "/p";
  for (const auto& [url, level] :
       std::vector<std::pair<std::string, std::string>>{{other, "unrestricted"},
                                                        {"http://10.20.30.40/", "full"},
                                                        {"http://169.254.169.254/latest/meta-data", "trusted"},
                                                        {"http://192.168.0.1:8080/", "standard"}}) {
    Json r = fetch(url, level);
    EXPECT_EQ(r["error"], "网页抓取被拒绝：用户拒绝") << url;
  }
  // One request for each target, in loop order, which is why index 2 below is the 169.254 address.
  ASSERT_EQ(rec.approvals.size(), 4u);
  Json first = rec.approvals[0];
  EXPECT_EQ(first["kind"], "network");
  EXPECT_EQ(first["title"], "抓取网页");
  EXPECT_EQ(first["detail"], other);
  // Local targets are marked dangerous, while the web search request above is not.
  EXPECT_EQ(first["dangerous"], true);
  EXPECT_EQ(first["url"], other);
  EXPECT_EQ(first["risk"], "目标 127.0.0.1 是本机回环地址");
  EXPECT_EQ(rec.approvals[2]["risk"], "目标 169.254.169.254 是链路本地地址");
  // A denied request leaves nothing at the server: approval comes before any connection.
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_EQ(fetch(other, "readonly")["error"],
            "网页抓取被拒绝：只读模式禁止写入、执行与网络访问；请切换模式或权限等级。");

  // Approved, the loopback page is fetched; a redirect within the approved target is not asked again.
  rec.allow = true;
  rec.approvals.clear();
  site.page("/p", WebPage::redirect("/q"));
  site.page("/q", WebPage::html("<p>本机</p>"));
  EXPECT_EQ(fetch(other, "standard")["output"], "本机");
  // A single approval covers both /p and /q, as the redirect stays on the same host and port.
  EXPECT_EQ(rec.approvals.size(), 1u);
}

TEST_F(WebFetchTest, EveryRedirectHopIsChecked) {
  std::string own = "http://127.0.0.1:" + std::to_string(own_port) + "/api/approvals/pending";
  site.page("/to-own", WebPage::redirect(own));
  // The first address is public and passes, so the refusal can come only from checking the
  // redirect's target.
  Json r = fetch(pages_url("/to-own"), "unrestricted");
  EXPECT_EQ(r["error"], "网页抓取被拒绝：目标 127.0.0.1:" + std::to_string(own_port) + " 是本服务自身的端口") << r;
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(rec.approvals.empty());

  // A hop into the private network asks again, with the hop's address.
  rec.allow = false;
  // Denying here also keeps the test local, because the private address is never contacted.
  site.page("/to-private", WebPage::redirect("http://10.9.8.7/admin", 301));
  EXPECT_EQ(fetch(pages_url("/to-private"))["error"], "网页抓取被拒绝：用户拒绝");
  ASSERT_EQ(rec.approvals.size(), 1u);
  // The user is shown the address about to be reached, not the one first requested.
  EXPECT_EQ(rec.approvals[0]["detail"], "http://10.9.8.7/admin");
  EXPECT_EQ(rec.approvals[0]["dangerous"], true);

  // Public hops, relative and to another public name, are followed.
  site.page("/a", WebPage::redirect("/b"));
  // The other name leads back to the same fake on the same port, so its Host header is what shows
  // that the hop was followed.
  site.page("/b", WebPage::redirect("http://other.test:" + std::to_string(site.port()) + "/c", 307));
  site.page("/c", WebPage::html("<p>终点</p>"));
  Json ok = fetch(pages_url("/a"));
  EXPECT_EQ(ok["output"], "终点") << ok;
  // The recorded URL stays the one requested, not the last hop.
  EXPECT_EQ(ok["data"]["url"], pages_url("/a"));
  EXPECT_EQ(site.requests().back().header("Host"), "other.test:" + std::to_string(site.port()));

  // A page redirecting to itself passes each address check, so only the limit on hops ends it.
  site.page("/loop", WebPage::redirect("/loop"));
  EXPECT_EQ(fetch(pages_url("/loop"))["error"], "抓取失败：重定向次数过多");
  // The scheme rule holds for redirects too, with a wording that differs from the one for the
  // first address.
  site.page("/ftp", WebPage::redirect("ftp://pages.test/file"));
  EXPECT_EQ(fetch(pages_url("/ftp"))["error"], "抓取失败：不支持的重定向地址：ftp://pages.test/file");
}

TEST_F(WebFetchTest, BodyCapAndFailures) {
  // The paragraph alone exceeds the cap by a million bytes, so the cut falls inside it and "tail"
  // is not read.
  std::string big = "<p>" + std::string(tools::FETCH_MAX_BODY + 1000000, 'a') + "</p><p>tail</p>";
  site.page("/big", WebPage::html(big));
  Json r = fetch(pages_url("/big"));
  ASSERT_EQ(r["ok"], true) << r["error"];
  EXPECT_EQ(r["data"]["truncated"], true);
  // The cap applies to the raw body. Of the bytes kept, three are the "<p>" tag, which leaves
  // FETCH_MAX_BODY - 3 letters.
  EXPECT_EQ(r["data"]["chars"], tools::FETCH_MAX_BODY - 3);
  // The returned text is cut a second time, to MAX_OUTPUT characters; "chars" above still gives
  // the length before that cut.
  EXPECT_EQ(nimbra::utf8_length(r["output"].get<std::string>()), tools::MAX_OUTPUT);

  site.page("/small", WebPage::html("<p>x</p>"));
  // The key is absent on a complete page rather than set to false.
  EXPECT_FALSE(fetch(pages_url("/small"))["data"].contains("truncated"));

  EXPECT_EQ(fetch(pages_url("/missing"))["error"], "抓取失败：HTTP 404 for url: " + pages_url("/missing"));
  // Stopped last, since the checks above need the server running.
  site.stop();
  std::string down = fetch(pages_url("/small"))["error"];
  EXPECT_EQ(down.rfind("抓取失败：", 0), 0u) << down;
}

// ---- ask_user ----

TEST(AskUser, AnswersAndRequests) {
  std::vector<Json> asked;
  Json reply;
  tools::ToolContext ctx;
  // Captures by reference: each case sets reply before the call, and the questions gather in asked
  // for the checks after the loop.
  ctx.ask_user = [&](const Json& q) {
    asked.push_back(q);
    return reply;
  };
  struct Case {
    Json reply;
    Json result;
  };
  // A blank answer counts as skipped, whether sent or cancelled. A timeout and a null reply both
  // count as no answer yet. All of them are successes, with text telling the model how to go on.
  const std::vector<Case> cases = {
      {{{"answer", "  蓝色  "}, {"via", "option"}},
       {{"ok", true}, {"output", "用户的回答：蓝色\n请根据这个回答继续推进任务。"}}},
      {{{"answer", "   "}, {"via", ""}},
       {{"ok", true}, {"output", "用户跳过了这个问题。请基于现有信息选择最合理的方案继续。"}}},
      {{{"answer", ""}, {"via", "cancelled"}},
       {{"ok", true}, {"output", "用户跳过了这个问题。请基于现有信息选择最合理的方案继续。"}}},
      {{{"answer", ""}, {"timeout", true}},
       {{"ok", true}, {"output", "用户暂时没有回答。请说明你的假设并继续推进，不要重复提问。"}}},
      {Json(), {{"ok", true}, {"output", "用户暂时没有回答。请说明你的假设并继续推进，不要重复提问。"}}},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    Json r = tools::ask_user(ctx, {{"question", "  颜色？ "}});
    EXPECT_EQ(r["ok"], c.result["ok"]) << c.reply;
    EXPECT_EQ(r["output"], c.result["output"]) << c.reply;
  }
  // The question is trimmed, and fields left out of the call still reach the callback, as an empty
  // list and an empty string.
  EXPECT_EQ(asked[0], Json({{"question", "颜色？"}, {"options", Json::array()}, {"context", ""}}));

  reply = {{"answer", "a"}};
  tools::ask_user(ctx, {{"question", std::string(900, 'q')},
                        {"options", {" A ", "", "B", "   ", "C", "D", "E", "F"}},
                        {"context", std::string(1000, 'c')}});
  // Options are trimmed and blank ones dropped before the limit of four applies: the two blanks
  // among the eight use up no place, so "D" is kept while "E" and "F" fall away.
  EXPECT_EQ(asked.back()["options"], Json({"A", "B", "C", "D"}));
  // Question and context are each cut to 800 characters, here from 900 and 1000.
  EXPECT_EQ(asked.back()["question"], std::string(800, 'q'));
  EXPECT_EQ(asked.back()["context"], std::string(800, 'c'));
  tools::ask_user(ctx, {{"question", "q"}, {"options", {"", " "}}});
  EXPECT_EQ(asked.back()["options"], Json::array());

  EXPECT_EQ(tools::ask_user(ctx, {{"question", "  "}})["error"], "问题不能为空");
  // An exception from the callback comes back as a tool error and does not leave ask_user.
  ctx.ask_user = [](const Json&) -> Json { throw std::runtime_error("broker gone"); };
  EXPECT_EQ(tools::ask_user(ctx, {{"question", "q"}})["error"], "等待用户回答失败：broker gone");
  // Without a callback, the call gives an error that tells the model to carry on with what it has.
  ctx.ask_user = nullptr;
  EXPECT_EQ(tools::ask_user(ctx, {{"question", "q"}})["error"], "当前环境不支持向用户提问，请基于现有信息继续");
}

TEST(Catalogue, SearchAndWebToolsAreAvailable) {
  // Looks for the names in the list of tools without an implementation, so being absent from it is
  // the passing result.
  auto missing = tools::unimplemented_tools();
  for (const char* n : {"search_code", "web_search", "web_fetch", "ask_user"})
    EXPECT_EQ(std::find(missing.begin(), missing.end(), n), missing.end()) << n;
}

}  // namespace
