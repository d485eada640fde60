/*
 * Checks VerifySignature against fixed keys, a fixed message and signatures made beforehand;
 * nothing is signed here. The constants belong together: a change to kMessage or to key A makes
 * all of kSignatures false. One test accepts each signature, the other varies one input at a time
 * and expects a particular error.
 */
#include "common/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "signing_keys.h"

namespace valdry {
namespace {

using testing::FromHex;
constexpr std::string_view kKeyA = testing::kSigningKeyA;
constexpr std::string_view kKeyB = testing::kSigningKeyB;
// A readable PEM key on another curve, so it gets past the PEM check and is refused for its curve.
constexpr std::string_view kKeyP384 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE/k/vXMS0o0DWNU2jxMmZ/AqCsNA16IRz\n"
    "Q9vKJ2kb8G9Ueglw41ASAbTnINWluJM1Sgh8MVUKrz7qKgqyz4QfFQP19a0yPUAG\n"
    "ZwiyUMyGdIsPDmrQLr3mgfcC5N6RFMW3\n"
    "-----END PUBLIC KEY-----\n";
// The newline at the end is part of the signed bytes.
constexpr std::string_view kMessage = "{\"version\":\"2.0.10\"}\n";

// Signatures of kMessage by key A. DER integers carry no leading zero byte unless the next
// byte's top bit is set, so r and s come as 31, 32 or 33 bytes: each length is here.
const std::string kSignatures[] = {
    // 69 bytes: s of 31 bytes
    FromHex("3043022077e089e08a62218e8e75ffc1edb3c5a56a474b0de747e3160f4ec764226cd60b021f6da6"
            "089b9e86ad716d5efc8ff29798ce003f4dd31bd6e667f3c33080bf6885"),
    // 70 bytes: both of 32
    FromHex("304402207d14dbb9433e4311e70d78c94c0a398314e478e09da326353d430fd7e416ab5002204499"
            "400d0db50bd848f18a6ffa7250f8ac879a0108bfa9df581496476f8aae63"),
    // 72 bytes: both of 33, a zero byte first
    FromHex("304602210086230608d35de4317303cb225eaf792f3353acd5a25cd9fa8e0d2bd126c7cbbe022100"
            "b16a28693ed9ac78ff85beb811a0be1be89f2ff90a579b8337db432afaea00d7"),
};

TEST(Signature, AcceptsTheKeysSignaturesOfTheExactBytes) {
  for (const std::string& signature : kSignatures) {
    const auto verified = VerifySignature(kMessage, signature, kKeyA);
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(verified.ok()) << signature.size() << ": " << verified.error().Text();
  }
}

TEST(Signature, RefusesEveryOtherCombination) {
  std::string changed_message(kMessage);
  // Counting from 0, the version's text starts at index 12, so index 17 is its last digit.
  changed_message[17] = '1';  // "2.0.10" -> "2.0.11"
  std::string changed_signature = kSignatures[1];
  // In this 70-byte signature r fills bytes 4 to 35 and s bytes 38 to 69. Byte 40 lies inside s,
  // so the DER form stays valid and the failure comes from the verification, not from parsing.
  changed_signature[40] = static_cast<char>(changed_signature[40] ^ 0x01);
  const struct {
    const char* what;
    std::string message;
    std::string signature;
    std::string_view key;
    std::string error;
  } cases[] = {
      {"one byte of the message", changed_message, kSignatures[1], kKeyA,
       "signature does not match"},
      {"another key", std::string(kMessage), kSignatures[1], kKeyB, "signature does not match"},
      {"one bit of the signature", std::string(kMessage), changed_signature, kKeyA,
       "signature does not match"},
      {"an empty signature", std::string(kMessage), "", kKeyA,
       "signature: not a DER ECDSA signature"},
      {"a signature with bytes after it", std::string(kMessage), kSignatures[1] + "x", kKeyA,
       "signature: not a DER ECDSA signature"},
      {"a signature in text", std::string(kMessage), "MEUCIQ==", kKeyA,
       "signature: not a DER ECDSA signature"},
      {"a key of another curve", std::string(kMessage), kSignatures[1], kKeyP384,
       "public key: not an ECDSA P-256 key"},
      {"not a key", std::string(kMessage), kSignatures[1], "hello",
       "public key: not a PEM public key"},
  };
  for (const auto& c : cases) {
    const auto verified = VerifySignature(c.message, c.signature, c.key);
    ASSERT_FALSE(verified.ok()) << c.what;
    EXPECT_EQ(verified.error().Text(), c.error) << c.what;
    // The mismatch kind must be set for a well-formed signature that is false and for nothing
    // else, so that a caller can tell it from a broken key or broken signature bytes.
    EXPECT_EQ(verified.error().Is(kErrSignatureMismatch), c.error == "signature does not match")
        << c.what;
  }
}

}  // namespace
}  // namespace valdry
