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
      {"evil", "null", "", "/", "invalid host"},       // Host is checked first
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard_decision(c.host, c.origin, c.fetch_site, c.path, 8000), c.expected)
        << c.host << " | " << c.origin << " | " << c.fetch_site;
}

TEST(Guard, ContentTypes) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}
