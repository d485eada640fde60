#include "common/sha256.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>

namespace valdry {
namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

struct Case {
  std::string input;
  std::string digest;
};

// FIPS 180-2's examples (one block, two blocks, a million bytes), the empty input, and
// bytes after a NUL: the whole view is hashed, not a C string.
const Case kKnown[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
};

TEST(Sha256, KnownDigests) {
  for (const auto& c : kKnown) {
    auto digest = Sha256(c.input);
    ASSERT_TRUE(digest.ok()) << digest.error().Text();
    EXPECT_EQ(Hex(*digest), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

// The same digests from pieces that cut the input anywhere: inside a block, at block ends,
// one byte at a time, and with empty pieces between.
TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{128 * 1024}}) {
    for (const auto& c : kKnown) {
      if (piece == 1 && c.input.size() > 1000) continue;  // a million calls prove nothing more
      Sha256Stream stream;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        ASSERT_TRUE(stream.Add(std::string_view(c.input).substr(at, piece)).ok());
        ASSERT_TRUE(stream.Add({}).ok());
      }
      auto digest = stream.Finish();
      ASSERT_TRUE(digest.ok()) << digest.error().Text();
      EXPECT_EQ(Hex(*digest), c.digest) << c.input.size() << " bytes in pieces of " << piece;
      // Spent: nothing more is taken, and no second digest of nothing is made.
      EXPECT_FALSE(stream.Add("x").ok());
      EXPECT_FALSE(stream.Finish().ok());
    }
  }
}

}  // namespace
}  // namespace valdry
