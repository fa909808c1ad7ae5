// The HTTP client's Windows half (WinHTTP), run under wine against a fake on 127.0.0.1: the program
// tests/wine/net_client.cpp, cross-built, runs every case and prints one line per case; this side
// serves the answers and checks what reached the fake. Skipped without wine or without the program
// (NIMBRA_NET_CLIENT_EXE names it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fakes/chat_server.h"
#include "platform/process.h"

using namespace nimbra;
using fakes::ChatServer;
using fakes::RecordedRequest;
using fakes::Reply;

namespace {

std::string client_program() {
  const char* v = std::getenv("NIMBRA_NET_CLIENT_EXE");
  return v && std::filesystem::exists(v) ? v : "";
}

bool has_wine() {
  try {
    platform::SpawnOptions o;
    o.argv = {"wine", "--version"};
    return platform::run_captured(o, std::chrono::seconds(30)).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Reply> answer(const RecordedRequest& r) {
  const std::string& p = r.path;
  if (p == "/get") return Reply::error(200, "hello 你好", "text/plain").header("X-Test", "yes");
  if (p == "/post") return Reply::json({{"ok", true}, {"n", 3}}, 201);
  if (p == "/busy") return Reply::error(503, "busy", "text/plain");
  if (p == "/sse")
    return Reply::stream().raw("data: one\n\n").pause(0.3).raw("data: two\n\n").pause(0.1).raw("data: [DONE]\n\n");
  if (p == "/pieces") return Reply::stream().raw("a\r").pause(0.05).raw("\nb\rc\n").pause(0.05).raw("\n").raw("tail");
  if (p == "/redirect") return Reply::error(302, "").header("Location", "/final");
  if (p == "/final") return Reply::error(200, "final", "text/plain");
  if (p == "/redirect-file") return Reply::error(302, "").header("Location", "file:///etc/passwd");
  if (p == "/loop") return Reply::error(302, "").header("Location", "/loop");
  if (p == "/drop") return Reply::stream().raw("data: a\n\n").drop();
  // wine's WinHTTP hands a chunk of a chunked body over only once the next chunk's size line is in:
  // a second chunk lets the first line through before the silence.
  if (p == "/stall") return Reply::stream().raw("data: a\n").raw(": waiting\n").stall(60);
  if (p == "/late") return Reply::text("late").first_byte_delay(60);
  if (p == "/pinned") return Reply::error(200, "pinned", "text/plain");
  if (p.find("via-proxy") != std::string::npos) return Reply::error(200, "proxied", "text/plain");
  return std::nullopt;
}

int closed_port() {
  ChatServer probe;
  int port = probe.port();
  probe.stop();
  return port;
}

}  // namespace

TEST(NetWindowsHalf, EveryCaseUnderWine) {
  std::string exe = client_program();
  if (exe.empty()) GTEST_SKIP() << "NIMBRA_NET_CLIENT_EXE does not name the cross-built net_client.exe";
  if (!has_wine()) GTEST_SKIP() << "wine is not installed";

  int closed = closed_port();
  ChatServer fake;
  fake.set_handler(answer);
  platform::SpawnOptions o;
  o.argv = {"wine", exe, fake.origin(), std::to_string(closed)};
  o.env["WINEDEBUG"] = "-all";
  auto got = platform::run_captured(o, std::chrono::seconds(240));
  fake.release_stalls();
  ASSERT_FALSE(got.timed_out) << got.out;

  std::map<std::string, std::string> results;
  std::istringstream in(got.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ok ", 0) == 0) results[line.substr(3)] = "";
    if (line.rfind("fail ", 0) == 0) {
      auto colon = line.find(':');
      results[line.substr(5, colon - 5)] = line.substr(colon + 1);
    }
  }
  // ("broken_body" is not required: wine's WinHTTP ends a chunked body that breaks off as if it were complete.)
  for (const char* name : {"get", "post_json", "error_status", "sse_lines", "split_line_ends", "read_some", "redirects",
                           "connect_refused", "read_timeout", "cancel", "connect_to", "proxy", "too_large"}) {
    ASSERT_TRUE(results.count(name)) << name << " did not run:\n" << got.out;
    EXPECT_EQ(results[name], "") << name;
  }

  // What reached the fake: the JSON body and its headers, the redirect turned into a GET without the
  // body, the Host of the pinned request.
  auto reqs = fake.requests();
  auto find = [&](const std::string& path) -> const RecordedRequest* {
    for (const auto& r : reqs)
      if (r.path == path) return &r;
    return nullptr;
  };
  const RecordedRequest* post = find("/post");
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->header("content-type"), "application/json");
  EXPECT_EQ(post->header("authorization"), "Bearer k");
  EXPECT_EQ(post->header("expect"), "");
  EXPECT_EQ(post->header("user-agent"), "Nimbra");
  EXPECT_EQ(post->json["名字"], "值");
  const RecordedRequest* get = find("/get");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->header("cookie"), "");
  const RecordedRequest* final_hop = find("/final");
  ASSERT_NE(final_hop, nullptr);
  EXPECT_EQ(final_hop->method, "GET");
  EXPECT_EQ(final_hop->body, "");
  EXPECT_EQ(final_hop->header("authorization"), "Bearer k");  // same host and port: kept
  const RecordedRequest* pinned = find("/pinned");
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->header("host"), "pinned.invalid:" + std::to_string(fake.port()));
  // Asked of the proxy: the whole address in the request line, the target in Host.
  auto proxied =
      std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.header("host") == "proxied.invalid"; });
  ASSERT_NE(proxied, reqs.end());
  EXPECT_NE(proxied->path.find("via-proxy"), std::string::npos) << proxied->path;
}
