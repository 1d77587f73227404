/*
 * Checks three parts of artifact trust: decoding a public key from base64, saving the trust store,
 * and computing the hash of a plan. The key test begins with a freshly generated key, so it relies
 * on properties true of any key. The hash test compares against fixed digests, so a change to the
 * canonical text breaks it.
 */
#include <gtest/gtest.h>

#include "admission/artifact_signing.h"
#include "admission/artifact_verification.h"
#include "admission/trust_store.h"
#include "support/temp_dir.h"

namespace velmora::admission {
namespace {

using json::Json;

TEST(TrustStore, ValidatingPublicKeys) {
  auto key = generate_signing_key();
  auto valid = validate_public_key("  " + key.public_b64 + "\n");
  ASSERT_TRUE(valid.ok()) << valid.error();
  EXPECT_EQ(valid->key_id, key.key_id);
  EXPECT_EQ(valid->bytes, key.public_raw);
  // Spare bits of the last symbol must be zero (strict base64).
  std::string loose = key.public_b64;
  // 32 bytes take 43 symbols and one "=", so index 42 is the last symbol, with four data bits and
  // two spare ones. The change is made to the character code: E becomes D, for example, whose
  // spare bits are not zero.
  loose[42] = static_cast<char>(loose[42] ^ 1);
  EXPECT_EQ(validate_public_key(loose).error(), "public key: not valid base64");
  EXPECT_EQ(validate_public_key("AAAA").error(), "public key: must be 32 bytes (Ed25519)");
  // This text is strict base64 of the right length, so it gets past both earlier checks and fails
  // only as a key.
  EXPECT_EQ(validate_public_key("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").error(),
            "public key: not a valid Ed25519 key");
}

TEST(TrustStore, FailedRenameLeavesNoTemporaryFile) {
  test::TempDir dir;
  // The target is a folder with something in it, so a file cannot be renamed over it and the save
  // fails at its last step.
  std::filesystem::create_directories(dir.path() / "store.json" / "occupied");
  TrustStore store;
  auto saved = save_trust_store(store, dir.path() / "store.json");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("writing the trust store (" + (dir.path() / "store.json").string() + "): "))
      << saved.error();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The listing is not recursive, so the one entry is the store.json folder itself; a leftover
  // temporary file would make it two.
  EXPECT_EQ(entries, 1);
}

TEST(PlanHash, IgnoresOnlyTheTopLevelRunId) {
  Json plan = json::parse(R"({"b": 1, "a": {"run_id": "x"}, "run_id": "r"})").value();
  std::string hash = compute_plan_hash(plan);
  EXPECT_EQ(hash.size(), 7u + 64u);
  EXPECT_TRUE(hash.starts_with("sha256:"));
  // The keys are in another order and the outer run_id is absent, yet the hash must not change.
  Json reordered = json::parse(R"({"a": {"run_id": "x"}, "b": 1})").value();
  EXPECT_EQ(compute_plan_hash(reordered), hash);
  Json nested = json::parse(R"({"a": {"run_id": "y"}, "b": 1})").value();
  EXPECT_NE(compute_plan_hash(nested), hash);
  // SHA-256 of the canonical text {"a":{"run_id":"x"},"b":1}.
  EXPECT_EQ(hash, "sha256:6017873e51bd5c2f9d617e6b7e8ff0c7a3317a9ea4dc2621d8c36bd4878309dc");
  // A plan that is not an object has no run_id to leave out and is still hashed.
  EXPECT_EQ(compute_plan_hash(Json::array({1})), "sha256:080a9ed428559ef602668b4c00f114f1a11c3f6b02a435f0bdc154578e4d7f22");
}

}  // namespace
}  // namespace velmora::admission
