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

TEST(Sha256, KnownDigests) {
  // FIPS 180-2's examples (one block, two blocks, a million bytes), the empty input, and
  // bytes after a NUL: the whole view is hashed, not a C string.
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    auto digest = Sha256(c.input);
    ASSERT_TRUE(digest.ok()) << digest.error().Text();
    EXPECT_EQ(Hex(*digest), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace valdry
