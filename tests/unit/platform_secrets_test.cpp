// Secrets at rest: round trip, plain secrets of earlier versions, damaged or foreign texts, the key
// file's place and modes, and a key created by several processes at once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secrets.h"

namespace fs = std::filesystem;
namespace platform = nimbra::platform;

namespace {

// A fresh configuration folder per test; the previous one is restored afterwards.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbra-secrets-test-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    use_config(dir / "config");
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Tests may switch folders halfway, so the code under test has to look the variable up on each
  // call instead of remembering the first folder.
  static void use_config(const fs::path& p) { setenv("XDG_CONFIG_HOME", p.c_str(), 1); }
  fs::path dir;
};

// Permission bits alone; the mask drops the file type. A failed stat is reported and gives 0,
// since st starts zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(Secrets, RoundTripKeepsEveryByteAndHidesThePlainText) {
  std::string with_nul("a\0b", 3);
  const std::vector<std::string> plains = {"sk-abcdefghijklmnopqrstuvwxyz012345", "密钥🙂", std::string(10000, 'k'),
                                           with_nul, "x"};
  for (const std::string& plain : plains) {
    std::string stored = platform::protect(plain);
    EXPECT_TRUE(platform::is_protected(stored));
    EXPECT_EQ(stored.rfind("nmbr1:", 0), 0u);
    // A one-letter plain such as "x" could turn up in the stored text by chance, so just the
    // plains over 8 bytes are searched for; "密钥🙂" has 10 (3 + 3 + 4).
    if (plain.size() > 8) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    EXPECT_EQ(platform::unprotect(stored), plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(platform::protect("same"), platform::protect("same"));
  EXPECT_EQ(platform::protect(""), "");
  EXPECT_EQ(platform::unprotect(""), "");
}

TEST_F(Secrets, PlainTextOfEarlierVersionsReadsUnchanged) {
  for (const char* plain : {"sk-plain-key", "nmbr1", "NMBR1:abc", " nmbr1:x"}) {
    EXPECT_FALSE(platform::is_protected(plain)) << plain;
    EXPECT_EQ(platform::unprotect(plain), plain);
  }
}

TEST_F(Secrets, DamagedOrForeignTextsReadEmpty) {
  std::string stored = platform::protect("sk-secret-value");
  std::string flipped = stored;
  // Index 10 lies four characters into the body, behind the six of "nmbr1:", so the marker stays
  // whole. Choosing between A and B makes sure the character really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::vector<std::string> damaged = {
      flipped,      stored.substr(0, stored.size() - 4), "nmbr1:", "nmbr1:!!!!",
      "nmbr1:QUJD", "nmbr1:" + stored.substr(6, 7),
  };
  for (const std::string& d : damaged) EXPECT_EQ(platform::unprotect(d), "") << d;

  // Another user's key (another configuration folder) cannot read it.
  use_config(dir / "other-user");
  EXPECT_EQ(platform::unprotect(stored), "");
  // Going back shows that the failed read under the other folder left the first key untouched.
  use_config(dir / "config");
  EXPECT_EQ(platform::unprotect(stored), "sk-secret-value");
}

TEST_F(Secrets, KeyFileIsPrivateAndOutsideTheDataFolder) {
  platform::protect("x");
  fs::path key = platform::secret_key_path();
  EXPECT_EQ(key, dir / "config" / "nimbra" / "secret.key");
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // Nothing but the key is left in its folder.
  size_t entries = 0;
  // A temporary file left behind by creating the key would be a second entry.
  for (auto& e : fs::directory_iterator(key.parent_path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

// The folder is new, so every child may find no key and make one. The parent reads each text back
// with the key left on disk: had a child used a different one, its text would come back empty.
TEST_F(Secrets, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  use_config(dir / "race");
  constexpr int CHILDREN = 6;
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < CHILDREN; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::string out;
      try {
        out = platform::protect("child-" + std::to_string(i));
      } catch (const std::exception& e) {
        fprintf(stderr, "child: %s\n", e.what());
        // _exit skips the exit handlers and stdio buffers inherited from the parent. Code 2 means
        // protect threw, 3 a short write.
        _exit(2);
      }
      ssize_t n = write(fds[1], out.data(), out.size());
      _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    // With the parent's write end open, read would never reach the end of the text. Closing it
    // before the next fork also keeps it out of later children.
    close(fds[1]);
    kids.emplace_back(pid, fds[0]);
  }
  for (int i = 0; i < CHILDREN; ++i) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(kids[i].second, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(kids[i].second);
    int status = 0;
    waitpid(kids[i].first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(platform::unprotect(text), "child-" + std::to_string(i));
  }
}
