// The Host / Origin / Sec-Fetch-Site guard and content types, as tables.
#include <gtest/gtest.h>

#include "server/service.h"

using nimbra::server::content_type_for;
using nimbra::server::guard_decision;

TEST(Guard, DecisionTable) {
  struct Case {
    const char* host;
    const char* origin;
    const char* fetch_site;
    const char* path;
    const char* expected;
  } cases[] = {
      {"", "", "", "/api/health", ""},
      {"127.0.0.1:8000", "", "", "/api/health", ""},
      {"localhost", "", "", "/", ""},
      {"localhost:9", "", "", "/", ""},
      {"127.0.0.1.example", "", "", "/", "invalid host"},
      {"localhost.example", "", "", "/", "invalid host"},
      {"evil.example:8000", "", "", "/api/health", "invalid host"},
      {"[::1]:8000", "", "", "/api/health", "invalid host"},
      {"", "http://127.0.0.1:8000", "", "/api/health", ""},
      {"", "http://localhost:8000", "", "/api/health", ""},
      {"", "http://localhost:8001", "", "/api/health", "invalid origin"},
      {"", "http://localhost", "", "/api/health", "invalid origin"},
      {"", "https://localhost:8000", "", "/api/health", "invalid origin"},
      {"", "null", "", "/api/health", "invalid origin"},
      {"", "http://127.0.0.1:8000.evil", "", "/api/health", "invalid origin"},
      {"", "", "cross-site", "/api/health", "invalid origin"},
      {"", "", "same-site", "/api/events", "invalid origin"},
      {"", "", "same-origin", "/api/health", ""},
      {"", "", "none", "/api/health", ""},
      {"", "", "cross-site", "/assets/app.js", ""},  // a page may still load our static files
      {"evil", "null", "", "/", "invalid host"},     // Host is checked first
  };
  // The method argument is left at its default here; the table in the next test varies it.
  for (const auto& c : cases)
    EXPECT_EQ(guard_decision(c.host, c.origin, c.fetch_site, c.path, 8000), c.expected)
        << c.host << " | " << c.origin << " | " << c.fetch_site;
}

// Sandboxed lab pages have an opaque origin: "null" passes for reads of the lab mount and nowhere else.
TEST(Guard, NullOriginOnlyForLabReads) {
  // The last letters decide these rows: "/lab-files" and "/lab-filesx" are refused, so the slash
  // after the mount name is part of the match, and "get" is refused because methods compare by
  // exact case. The evil.example row shows that the Host check still comes before the exemption.
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    const char* expected;
  } cases[] = {
      {"GET", "/lab-files/sess-1/index.html", "", ""},
      {"HEAD", "/lab-files/sess-1/app.js", "", ""},
      {"GET", "/lab-files/sess-1/", "127.0.0.1:8000", ""},
      {"POST", "/lab-files/sess-1/index.html", "", "invalid origin"},
      {"PUT", "/lab-files/sess-1/index.html", "", "invalid origin"},
      {"", "/lab-files/sess-1/index.html", "", "invalid origin"},
      {"get", "/lab-files/sess-1/index.html", "", "invalid origin"},
      {"GET", "/lab-files", "", "invalid origin"},
      {"GET", "/lab-filesx/a.html", "", "invalid origin"},
      {"GET", "/api/health", "", "invalid origin"},
      {"POST", "/api/settings", "", "invalid origin"},
      {"GET", "/api/events", "", "invalid origin"},
      {"GET", "/", "", "invalid origin"},
      {"GET", "/assets/app.js", "", "invalid origin"},
      {"GET", "/lab-files/sess-1/index.html", "evil.example", "invalid host"},
  };
  // Sec-Fetch-Site stays empty, so a refusal can come only from the Host or from the "null"
  // origin.
  for (const auto& c : cases)
    EXPECT_EQ(guard_decision(c.host, "null", "", c.path, 8000, c.method), c.expected) << c.method << " " << c.path;
  // Any other origin on the lab mount is still checked.
  EXPECT_EQ(guard_decision("", "http://evil.example", "", "/lab-files/a/index.html", 8000, "GET"), "invalid origin");
  // The exemption adds to the ordinary rule: the server's own origin still passes on the lab
  // mount.
  EXPECT_EQ(guard_decision("", "http://127.0.0.1:8000", "", "/lab-files/a/index.html", 8000, "GET"), "");
}

// The extension is matched without regard to case, and a name without one falls back to plain
// bytes.
TEST(Guard, ContentTypes) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}
