// The front end's files are served under a strict content policy and may not be framed; the lab's
// files and the API are not under that policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/harness.h"

using namespace nimbra::test;
namespace fs = std::filesystem;

namespace {

const char* POLICY =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

TEST(WebHeaders, FrontPageAndAssetsCarryPolicyAndFrameRefusal) {
  Service svc;
  // The front page, a file under /assets, a conditional request answered 304, and a missing asset.
  struct Case {
    std::string path;
    Headers headers;
    int status;
  };
  HttpResult first = svc.get("/");
  ASSERT_EQ(first.status, 200);
  std::string etag = first.header("ETag");
  ASSERT_FALSE(etag.empty());
  std::vector<Case> cases = {
      {"/", {}, 200},
      {"/assets/index.html", {}, 200},
      {"/", {{"If-None-Match", etag}}, 304},
      {"/assets/no-such-file.js", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResult r = svc.get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Security-Policy"), POLICY);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    // The guard's own headers stay.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(WebHeaders, ApiAndLabFilesAreNotUnderThePolicy) {
  Service svc;
  fs::create_directories(fs::path(svc.data_dir()) / "lab" / "demo");
  write_file(svc.data_dir() + "/lab/demo/index.html", "<p>lab page</p>");
  for (const std::string path : {"/api/health", "/lab-files/demo/index.html"}) {
    SCOPED_TRACE(path);
    HttpResult r = svc.get(path);
    EXPECT_EQ(r.status, 200);
    // Lab pages carry a policy of their own: sandboxed, with an opaque origin.
    EXPECT_EQ(
        r.header("Content-Security-Policy"),
        path == "/api/health" ? "" : "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads");
    EXPECT_EQ(r.header("X-Frame-Options"), "");
  }
}

TEST(WebHeaders, PageReferencesOnlyItsOwnScriptAndStyle) {
  // The page the policy guards must not depend on inline script or style, which the policy refuses.
  Service svc;
  HttpResult r = svc.get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<style"), std::string::npos);
  EXPECT_EQ(r.body.find(" style="), std::string::npos);
  EXPECT_FALSE(std::regex_search(r.body, std::regex(R"(\son[a-z]+\s*=)"))) << "no inline event handler attributes";
  size_t pos = 0;
  while ((pos = r.body.find("<script", pos)) != std::string::npos) {
    size_t end = r.body.find('>', pos);
    ASSERT_NE(end, std::string::npos);
    std::string tag = r.body.substr(pos, end - pos);
    EXPECT_NE(tag.find("src=\"/assets/"), std::string::npos) << tag;
    EXPECT_EQ(r.body.substr(end + 1, 9), "</script>") << "a script element holds no inline code";
    pos = end;
  }
}

}  // namespace
