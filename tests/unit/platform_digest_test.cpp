// SHA-256 through the system's cryptography: published test vectors, whole and in pieces of every
// size, so a streamed download gives the digest of the whole file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/posix/crypto_api.h"

namespace platform = nimbra::platform;

TEST(Sha256, GivesThePublishedDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes outside ASCII, NUL included, count like any other.
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(platform::sha256_hex(cases[i].input), cases[i].hex) << i;
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 131) & 0xFF);
  const std::string whole = platform::sha256_hex(data);
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u, 4999u}) {
    platform::Sha256 digest;
    for (size_t at = 0; at < data.size(); at += piece) digest.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(digest.hex(), whole) << piece;
  }
  platform::Sha256 empty_pieces;
  empty_pieces.update("");
  empty_pieces.update("abc");
  empty_pieces.update("");
  EXPECT_EQ(empty_pieces.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, ALibcryptoThatCannotServeSaysWhy) {
  platform::detail::CryptoApi api;
  // Missing files, then a library that lacks the functions: each named in the one message.
  std::string why = platform::detail::load_crypto_api(api, {"libnimbra-missing.so.9", "libc.so.6"});
  EXPECT_NE(why.find("libnimbra-missing.so.9"), std::string::npos) << why;
  EXPECT_NE(why.find("libc.so.6 lacks RAND_bytes"), std::string::npos) << why;
  EXPECT_EQ(api.rand_bytes, nullptr);
  EXPECT_EQ(api.library, nullptr);
  // The usual names load and fill the whole table.
  EXPECT_EQ(platform::detail::load_crypto_api(api, platform::detail::CRYPTO_LIBRARY_NAMES), "");
  EXPECT_NE(api.encrypt_init, nullptr);
  EXPECT_NE(api.digest_final, nullptr);
}
