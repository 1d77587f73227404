/*
 * Checks Ed25519 signature verification and public key validation against fixed byte strings
 * written in hex. Published vectors show that good input is accepted, and each is then altered in
 * one respect to show that it is refused. The remaining tests cover input that simple arithmetic
 * could let through: a scalar outside its range, encodings that are not canonical, and points of
 * small order.
 */
#include <gtest/gtest.h>

#include "admission/ed25519.h"

namespace velmora::admission {
namespace {

// Turns each pair of digits into one byte. A last unpaired digit is dropped without notice, and
// std::stoi throws if a pair does not begin with a hex digit, so the constants must be well
// formed.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
constexpr std::string_view kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr std::string_view kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Ed25519, VerifiesTheReferenceVectorsAndRefusesAnyChange) {
  EXPECT_TRUE(ed25519_verify(from_hex(kKey1), from_hex(kSig1), ""));
  // The first vector signs the empty message and the second signs the single byte 0x72. The calls
  // after this change the message, the key and the signature length in turn.
  EXPECT_TRUE(ed25519_verify(from_hex(kKey2), from_hex(kSig2), from_hex("72")));
  EXPECT_FALSE(ed25519_verify(from_hex(kKey2), from_hex(kSig2), from_hex("73")));
  EXPECT_FALSE(ed25519_verify(from_hex(kKey1), from_hex(kSig2), from_hex("72")));
  std::string truncated = from_hex(kSig1).substr(0, 63);
  EXPECT_FALSE(ed25519_verify(from_hex(kKey1), truncated, ""));
}

// S + L still satisfies the group equation; only the range check on S refuses it.
TEST(Ed25519, RefusesANonCanonicalScalar) {
  const std::string l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string sig = from_hex(kSig1);
  unsigned carry = 0;
  // S is the second half of the signature, bytes 32 to 63, with the lowest byte first, so the
  // carry moves towards higher indexes. For the first byte, 0x5f + 0xed = 0x14c, which stores 0x4c
  // and carries 1. The casts to unsigned char keep bytes above 0x7f from being added as negative
  // numbers where char is signed.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // A carry left over would mean that the sum did not fit in 32 bytes, and the signature would no
  // longer hold S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(from_hex(kKey1), sig, ""));
}

TEST(Ed25519, PublicKeyDecoding) {
  struct Case {
    std::string_view hex;
    bool valid;
    const char* why;
  };
  // A key encodes y with the lowest byte first, and the top bit of the last byte is the sign of x.
  // That is why several rows differ only in their ending, such as 7a and fa. Points of small order
  // do lie on the curve, so they need a refusal of their own beyond decoding.
  const Case cases[] = {
      {kKey1, true, "reference key"},
      {kKey2, true, "reference key"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "y with no square root"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p (not canonical)"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y above p"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = 0 with the sign bit"},
      // The eight points of small order.
      {"0100000000000000000000000000000000000000000000000000000000000000", false, "neutral element"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "order 2"},
      {"0000000000000000000000000000000000000000000000000000000000000000", false, "order 4"},
      {"0000000000000000000000000000000000000000000000000000000000000080", false, "order 4"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false, "order 8"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false, "order 8"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false, "order 8"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false, "order 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_ed25519_public_key(from_hex(c.hex)), c.valid) << c.hex << " " << c.why;
  EXPECT_FALSE(is_valid_ed25519_public_key(from_hex(kKey1).substr(0, 31)));
}

}  // namespace
}  // namespace velmora::admission
