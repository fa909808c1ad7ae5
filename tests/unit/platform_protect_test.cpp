// Secrets at rest as each system stores them: a round trip under this system's marker, damaged texts
// read as empty, and a text protected on the other system read as a key without its key (protected,
// but nothing to read) instead of a failure. Runs on POSIX and on Windows.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crt.h"
#include "platform/secrets.h"
#include "platform/system.h"
#include "unit/support/temp_dir.h"

namespace platform = nimbra::platform;

namespace {

// A per-user key of its own (POSIX keeps it in the configuration folder; Windows has none to move).
class Protect : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_environment("XDG_CONFIG_HOME", (tmp.path / "config").string()); }
  nimbra::test::TempDir tmp{"nimbra-protect-test"};
};

}  // namespace

TEST_F(Protect, RoundTripUnderThisSystemsMarker) {
  std::string with_nul("a\0b", 3);
  for (const std::string& plain : {std::string("sk-abcdefghijklmnopqrstuvwxyz012345"), std::string("密钥🙂"),
                                   std::string(5000, 'k'), with_nul}) {
    std::string stored = platform::protect(plain);
    EXPECT_EQ(stored.rfind(platform::SECRET_MARKER, 0), 0u);
    EXPECT_TRUE(platform::is_protected(stored));
    EXPECT_EQ(stored.find(plain), std::string::npos);
    EXPECT_EQ(platform::unprotect(stored), plain);
    EXPECT_EQ(platform::try_unprotect(stored), plain);
  }
  EXPECT_EQ(platform::protect(""), "");
  std::string stored = platform::protect("sk-secret-value");
  std::string flipped = stored;
  flipped[platform::SECRET_MARKER.size() + 12] ^= 1;
  for (const std::string& damaged : {flipped, stored.substr(0, stored.size() - 4), std::string(platform::SECRET_MARKER),
                                     std::string(platform::SECRET_MARKER) + "!!!!"}) {
    EXPECT_EQ(platform::try_unprotect(damaged), std::nullopt) << damaged;
    EXPECT_EQ(platform::unprotect(damaged), "") << damaged;
  }
}

TEST_F(Protect, TextsOfTheOtherSystemReadAsKeysWithoutTheirKey) {
  const std::string_view other = platform::IS_WINDOWS ? platform::POSIX_SECRET_MARKER : platform::WINDOWS_SECRET_MARKER;
  std::string own_body = platform::protect("sk-secret").substr(platform::SECRET_MARKER.size());
  for (const std::string& text :
       {std::string(other) + "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA", std::string(other), std::string(other) + own_body}) {
    EXPECT_TRUE(platform::is_protected(text)) << text;  // never taken for a plain key of an earlier version
    EXPECT_EQ(platform::try_unprotect(text), std::nullopt) << text;
    EXPECT_EQ(platform::unprotect(text), "") << text;
  }
  for (const char* plain : {"sk-plain", "nmbrw1", "NMBRW1:abc", " nmbr1:x"}) {
    EXPECT_FALSE(platform::is_protected(plain)) << plain;
    EXPECT_EQ(platform::unprotect(plain), plain);
  }
}
