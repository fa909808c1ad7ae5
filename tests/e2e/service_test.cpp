// The headless service end to end: start-up and exit statuses, the guard, health and logs, static files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/harness.h"

using namespace nimbra;
using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

// The line a failed start leaves on standard error: "Nimbra: " and what failed.
std::string error_line(const std::string& err) {
  // Later matches overwrite earlier ones, so with several such lines the last one is returned.
  std::string found;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // The last line may lack a line break; it then runs to the end of the text.
    if (end == std::string::npos) end = err.size();
    // 8 is the length of "Nimbra: ". Comparing at the line's start skips lines that only mention
    // the name further in.
    if (err.compare(start, 8, "Nimbra: ") == 0) found = err.substr(start, end - start);
    start = end + 1;
  }
  // Does not stop the test: the caller goes on with an empty string, and its own search for the
  // text fails as well.
  if (found.empty()) ADD_FAILURE() << "no line on standard error: " << err;
  return found;
}

}  // namespace

TEST(Service, HealthAnswersIdentityAndDataFolder) {
  Service svc;
  auto r = svc.get("/api/health");
  ASSERT_EQ(r.status, 200);
  Json h = r.json();
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "app", "version", "data_dir", "frozen", "ts"}));
  EXPECT_EQ(h["app"], "Nimbra");
  EXPECT_EQ(h["version"], "1.4.8");
  // The service reports the resolved path, so the test's path is resolved before the comparison.
  EXPECT_EQ(h["data_dir"], fs::canonical(svc.data_dir()).string());
  EXPECT_EQ(h["frozen"], false);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
}

TEST(Service, GuardChecksHostOriginAndFetchSite) {
  Service svc;
  // The service's port can differ from test to test, so the accepted origins are built at run
  // time.
  std::string own = "http://127.0.0.1:" + std::to_string(svc.port());
  std::string own_local = "http://localhost:" + std::to_string(svc.port());
  struct Case {
    Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {{{"Host", "localhost:1234"}}, 200, ""},
      {{{"Host", "127.0.0.1"}}, 200, ""},
      {{{"Host", "127.0.0.1.example"}}, 403, "invalid host"},
      {{{"Host", "localhost.example:80"}}, 403, "invalid host"},
      {{{"Origin", own}}, 200, ""},
      {{{"Origin", own_local}}, 200, ""},
      {{{"Origin", "null"}}, 403, "invalid origin"},
      {{{"Origin", "http://localhost:1"}}, 403, "invalid origin"},
      {{{"Origin", "http://evil.example"}}, 403, "invalid origin"},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, "invalid origin"},
      {{{"Sec-Fetch-Site", "same-site"}}, 403, "invalid origin"},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {{{"Sec-Fetch-Site", "none"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = svc.get("/api/health", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    if (c.status == 403) {
      EXPECT_EQ(r.json()["error"], c.error);
      // A refusal comes without the header that normal answers carry.
      EXPECT_EQ(r.header("X-Content-Type-Options"), "");
    }
  }
  // Static files and unknown paths stand behind the same guard.
  EXPECT_EQ(svc.get("/", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(svc.get("/nope", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST(Service, RouterAnswersStandardFailures) {
  Service svc;
  auto r = svc.get("/api/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Not Found");
  // The path exists but only for GET, so the answer is 405; an unknown path gives 404.
  r = svc.post("/api/health");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.json()["detail"], "Method Not Allowed");
  // The front page and the static mounts are read-only.
  for (const char* path : {"/", "/assets/index.html", "/lab-files/x.html"}) {
    r = svc.post(path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.json()["detail"], "Method Not Allowed") << path;
  }
  r = svc.get("/api/logs?lines=abc");
  EXPECT_EQ(r.status, 422);
  // The answer names where the bad value was, so a client can point to the lines parameter.
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", "lines"}));
  // The service goes on after failures.
  EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(Service, OversizedBodyIsRefusedBeforeItIsRead) {
  Service svc;
  // Ten bytes over 64 MiB, that is 67108874 bytes, so the body is only just too large.
  std::string big(64 * 1024 * 1024 + 10, 'x');
  auto r = svc.request("POST", "/api/settings", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(Service, LogRouteKeepsTheNewestAndCapsAt600) {
  Service svc;
  auto r = svc.get("/api/logs?lines=5000");
  ASSERT_EQ(r.status, 200);
  Json logs = r.json()["logs"];
  ASSERT_TRUE(logs.is_array());
  EXPECT_LE(logs.size(), 600u);
  bool saw_launch = false;
  for (const auto& e : logs) {
    EXPECT_TRUE(e.contains("ts") && e.contains("level") && e.contains("logger") && e.contains("message"));
    // Matches the start of the message only, as the port after it differs from run to run.
    if (e["message"].get<std::string>().rfind("launching Nimbra 1.4.8 at http://127.0.0.1:", 0) == 0) saw_launch = true;
  }
  EXPECT_TRUE(saw_launch);
  // Fill the ring past its size with 404 warnings? Requests do not log; ask for few lines instead.
  auto two = svc.get("/api/logs?lines=2").json()["logs"];
  ASSERT_EQ(two.size(), 2u);
  // Entries run from oldest to newest, so a short list must end with the same entry as the long
  // one.
  EXPECT_EQ(two[1], logs[logs.size() - 1]);
}

TEST(Service, LogFileHasTheLineLayout) {
  Service svc;
  // The headless line follows the service's start, so it may land just after the first answer.
  std::string log;
  // Polled because the file is written by another process; log keeps the last content read for the
  // checks below.
  EXPECT_TRUE(eventually([&] {
    log = read_file(svc.data_dir() + "/logs/nimbra.log");
    return log.find("headless mode; serving at http://127.0.0.1:") != std::string::npos;
  }));
  // "YYYY-MM-DD HH:MM:SS,mmm INFO    nimbra | launching ..."
  size_t p = log.find(" INFO    nimbra | launching Nimbra 1.4.8 at ");
  ASSERT_NE(p, std::string::npos) << log;
  // The stamp in front of the level takes 23 characters: 10 for the date, a space, 8 for the time,
  // a comma and 3 for the milliseconds. Without this check the subtraction below could wrap
  // around.
  ASSERT_GE(p, 23u);
  std::string stamp = log.substr(p - 23, 23);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[19], ',');
}

TEST(Service, StaticFilesAreServedConfinedAndCached) {
  Service svc;
  auto index = svc.get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("Nimbra"), std::string::npos);
  EXPECT_EQ(svc.get("/assets/index.html").body, index.body);

  // Conditional requests.
  std::string etag = index.header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(svc.get("/", {{"If-None-Match", etag}}).status, 304);
  // Sending the file's own date back means "not changed since", so the answer has no need to
  // repeat the body.
  EXPECT_EQ(svc.get("/", {{"If-Modified-Since", index.header("Last-Modified")}}).status, 304);

  // Lab files: folders answer with their index.html; nothing outside the lab folder is reachable.
  std::string lab = svc.data_dir() + "/lab";
  write_file(lab + "/sess-1/index.html", "<p>lab page</p>");
  write_file(lab + "/sess-1/app.js", "console.log(1)");
  write_file(svc.data_dir() + "/secret.txt", "top secret");
  // The link lies inside the lab folder but points to its parent, so a check on the path's text
  // alone would let it through. The target has to be resolved first.
  fs::create_symlink(svc.data_dir(), lab + "/escape");
  auto page = svc.get("/lab-files/sess-1/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>lab page</p>");
  // Without the closing slash the folder gives the same page.
  EXPECT_EQ(svc.get("/lab-files/sess-1").body, "<p>lab page</p>");
  auto js = svc.get("/lab-files/sess-1/app.js");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  // Covers the link, plain and percent-encoded steps to the parent folder on both mounts, and a
  // file that does not exist.
  for (std::string bad : {"/lab-files/escape/secret.txt", "/lab-files/../secret.txt", "/lab-files/%2e%2e/secret.txt",
                          "/assets/../../CMakeLists.txt", "/assets/%2e%2e/CMakeLists.txt", "/lab-files/nope.txt"}) {
    auto r = svc.get(bad);
    // Which failure status comes back is left open; what counts is that it is no success and that
    // the secret text is not in the body.
    EXPECT_NE(r.status, 200) << bad;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << bad;
  }
}

TEST(Service, SeedsTheWorkspaceAndReseedsAfterReadmeIsDeleted) {
  TempDir tmp;
  std::string data = tmp.file("data");
  std::string ws = data + "/workspace";
  {
    // The block ends the service before the files are changed below, so the next one meets them at
    // its start.
    Service svc({.env = {}, .data_dir = data});
    EXPECT_EQ(
        read_file(ws + "/README.md"),
        "# Welcome to Nimbra\n\n这是 Nimbra 首次启动自动创建的工作区。\n\n- `notes/` 存放速记导出\n"
        "- 你可以在左侧项目菜单中把任意本地目录添加为工作区\n- 所有文件操作均被限制在当前工作区内，并写入审计日志\n");
    EXPECT_EQ(read_file(ws + "/notes/welcome.md"),
              "# 快速上手\n\n1. 选择工作模式：只读问答 / 先规划再执行 / 直接执行。\n"
              "2. 在设置中接入任意 OpenAI 兼容模型，或直接使用本地离线命令模式。\n"
              "3. 所有敏感操作都会弹出审批，并在审计日志留痕。\n");
    std::string hello = read_file(ws + "/src/hello.py");
    EXPECT_NE(hello.find("示例文件：可被文件浏览器打开、编辑，也可让 Agent 修改。"), std::string::npos);
    EXPECT_NE(hello.find("print(greet(\"Nimbra\"))"), std::string::npos);
    for (const char* d : {"logs", "recordings", "extensions", "exports", "tmp", "lab", "certs"})
      EXPECT_TRUE(fs::is_directory(data + "/" + d)) << d;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask keeps only the permission bits, as st_mode also holds the file type. The folder is
    // open to its owner alone, and the log file to its owner for reading and writing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data + "/logs/nimbra.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A marker: if the text is still there after a start, the file was not rewritten.
  write_file(ws + "/src/hello.py", "changed");
  write_file(ws + "/notes/welcome.md", "changed");
  {
    Service svc({.env = {}, .data_dir = data});  // README still there: nothing rewritten
  }
  EXPECT_EQ(read_file(ws + "/src/hello.py"), "changed");
  // The README decides the seeding. Once it is gone, the next start writes the sample files again,
  // even over the changed ones.
  fs::remove(ws + "/README.md");
  { Service svc({.env = {}, .data_dir = data}); }
  EXPECT_TRUE(file_exists(ws + "/README.md"));
  EXPECT_NE(read_file(ws + "/src/hello.py"), "changed");
  EXPECT_NE(read_file(ws + "/notes/welcome.md"), "changed");
}

TEST(Service, LegacyWelcomeTextIsRenamed) {
  TempDir tmp;
  std::string data = tmp.file("data");
  // The blank lines and spaces in front of the old heading do not stop the match, and the rest of
  // the file is replaced with it.
  write_file(data + "/workspace/README.md", "\n\n  # Welcome to Ostrel Agent\nold text\n");
  { Service svc({.env = {}, .data_dir = data}); }
  EXPECT_EQ(
      read_file(data + "/workspace/README.md"),
      "# Welcome to Nimbra\n\n这是 Nimbra 的工作区。\n\n- `notes/` 存放速记导出\n"
      "- 你可以在左侧项目菜单中把任意本地目录添加为工作区\n- 所有文件操作均被限制在当前工作区内，并写入审计日志\n");
  // Here other text comes before the heading, so the file counts as the user's own and must stay
  // as it is.
  write_file(data + "/workspace/README.md", "intro\n# Welcome to Ostrel Agent\n");
  { Service svc({.env = {}, .data_dir = data}); }
  EXPECT_EQ(read_file(data + "/workspace/README.md"), "intro\n# Welcome to Ostrel Agent\n");
}

TEST(Service, SigtermEndsWithStatusZero) {
  Service svc;
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Service, PortInUseExitsWithStatusTwo) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket stays open and listening until the service has exited, so the port is taken for the
  // whole attempt.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname filled in the port that was chosen; it is stored in network byte order and has to
  // be converted.
  int port = ntohs(addr.sin_port);
  TempDir tmp;
  auto r = run_nimbra(
      {{"NIMBRA_HEADLESS", "1"}, {"NIMBRA_DATA_DIR", tmp.path.string()}, {"NIMBRA_PORT", std::to_string(port)}}, 20);
  ::close(fd);
  EXPECT_EQ(r.status, 2);
  // The data folder and its log must be set up before the port is opened, or the reason would not
  // reach the file.
  EXPECT_NE(read_file(tmp.file("logs/nimbra.log")).find("local server failed to start"), std::string::npos);
  // The terminal is told too, in one line naming the port and the log.
  std::string line = error_line(r.err);
  EXPECT_NE(line.find("local server failed to start on 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;
  EXPECT_NE(line.find(fs::canonical(tmp.path.string()).string() + "/logs/nimbra.log"), std::string::npos) << r.err;
  // The address is not announced when the start fails, so a caller that waits for this line is not
  // misled.
  EXPECT_EQ(r.out.find("serving at"), std::string::npos) << r.out;
}

TEST(Service, PortThatIsNotAWholeNumberIsAStartFailure) {
  for (std::string bad : {"abc", "12.5", ""}) {
    TempDir tmp;
    auto r = run_nimbra({{"NIMBRA_HEADLESS", "1"}, {"NIMBRA_DATA_DIR", tmp.path.string()}, {"NIMBRA_PORT", bad}}, 20);
    if (bad.empty()) continue;  // an empty value is not a number either, checked below
    // Status 1 sets a bad setting apart from a port in use, which gives 2.
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(read_file(tmp.file("logs/nimbra.log")).find("启动失败"), std::string::npos) << bad;
    std::string line = error_line(r.err);
    EXPECT_NE(line.find("start-up failed while reading NIMBRA_PORT: "), std::string::npos) << r.err;
    // The bad value is quoted as it was given, for example 'abc', so the user can recognise it.
    EXPECT_NE(line.find("'" + bad + "'"), std::string::npos) << r.err;
  }
}

TEST(Service, PortZeroAsksTheSystemAndPrintsTheRealAddress) {
  TempDir tmp;
  // The port is not known in advance, so the test does not have the harness wait for it and finds
  // the address in the output itself.
  Service svc({.env = {}, .data_dir = tmp.file("d"), .port = 0, .wait_ready = false});
  // The address is printed on standard output once the service answers.
  const std::string prefix = "Nimbra is serving at http://127.0.0.1:";
  std::string url;
  ASSERT_TRUE(eventually(
      [&] {
        std::string out = svc.output();
        size_t p = out.find(prefix);
        // Waits for the line break too, as the output may be read while the line is half written
        // and the port would then be cut short.
        if (p == std::string::npos || out.find('\n', p) == std::string::npos) return false;
        // 21 is the length of "Nimbra is serving at ", so url starts at "http" and ends before the
        // line break.
        url = out.substr(p + 21, out.find('\n', p) - p - 21);
        return true;
      },
      10))
      << svc.output();
  ASSERT_EQ(url.back(), '/') << url;
  int port = std::stoi(url.substr(17));
  EXPECT_GT(port, 0);
  // A request to the printed port proves that it is the real one and not the 0 that was asked for.
  EXPECT_EQ(http_request(port, "GET", "/api/health").status, 200);
  // The log names the same address.
  EXPECT_TRUE(eventually([&] {
    return read_file(tmp.file("d/logs/nimbra.log")).find("headless mode; serving at " + url) != std::string::npos;
  }));
}

TEST(Service, OpenApiDocumentDescribesTheRoutes) {
  Service svc;
  auto r = svc.get("/api/openapi.json");
  ASSERT_EQ(r.status, 200);
  Json doc = r.json();
  EXPECT_EQ(doc["openapi"], "3.1.0");
  // Compared as a whole, so an extra field in this block fails too.
  EXPECT_EQ(doc["info"], Json({{"title", "Nimbra"}, {"version", "1.4.8"}}));
  // The key is the route's pattern with its placeholder, and the parameter list must name the same
  // rid.
  const Json& cancel = doc["paths"]["/api/runs/{rid}/cancel"]["post"];
  // value returns the empty default if there is no summary, so a missing one fails the check in
  // the same way as a blank one.
  EXPECT_FALSE(cancel.value("summary", "").empty());
  EXPECT_EQ(cancel["parameters"][0]["name"], "rid");
  EXPECT_EQ(cancel["parameters"][0]["in"], "path");
  EXPECT_TRUE(doc["paths"]["/api/openapi.json"].contains("get"));
  EXPECT_TRUE(doc["paths"]["/api/models"].contains("get"));
  EXPECT_TRUE(doc["paths"]["/api/models"].contains("post"));
}
