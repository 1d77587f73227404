/*
 * Drives the runner from the command line and pins down what happens before a plan starts: the
 * artifact is read and parsed, its signature is checked against the trust store, and the runtime
 * profile and the configuration values are applied. A typical test writes a trust store, signs an
 * artifact, runs the command and compares the exit code and both output streams. Exit code 2
 * stands for an artifact that cannot be read or parsed, 3 for a refusal and 1 for a run that fails
 * to start. Much of the expected text is exact, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/base64.h"
#include "cli/runner_fixture.h"

namespace velmora::test {
namespace {

// The suite is named after what it tests; the fixture is shared.
using Admission = RunnerTest;

using json::Json;

// Lets a test state the text that was hashed, such as "{}" for a configuration without values,
// instead of a hex constant.
std::string sha256_tag(std::string_view text) { return "sha256:" + digest::sha256_hex(text); }

TEST_F(Admission, AdmitOnlyPrintsTheSummary) {
  authorise(key, "Ops Team");
  Json artifact = sample_artifact();
  auto r = run({"--admit-only", write_artifact(artifact)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The summary is compared as text, so the order of its members counts as well as their values.
  // Without configuration the source and profile are null and the hash is that of an empty object.
  EXPECT_EQ(r.out, R"({"admitted":true,"keyId":")" + key.key_id + R"(","owner":"Ops Team","planHash":")" +
                       artifact["manifest"]["planHash"].get<std::string>() +
                       R"(","planName":"Nightly","nodeTypes":["log"],"configuration":{"source":null,"profile":null,"hash":")" +
                       sha256_tag("{}") + R"(","overridden":[]}})" + "\n");
  EXPECT_EQ(r.err, "signature OK: artifact signed by Ops Team (" + key.key_id + ")\n");
}

// Each refusal of verification, in the order the checks run: every case but the one it
// names would pass.
TEST_F(Admission, VerificationRefusalsInOrder) {
  // Of these five keys only this one stays out of the trust store. The others have entries that
  // differ from a good one in a single respect.
  SigningKey other = generate_signing_key();
  SigningKey revoked = generate_signing_key();
  SigningKey capital = generate_signing_key();
  SigningKey no_status = generate_signing_key();
  SigningKey spaced = generate_signing_key();
  Json revoked_entry = trust_entry(revoked, "old");
  revoked_entry["status"] = "revoked";
  Json revoked_again = trust_entry(revoked, "old");  // a later active duplicate is not consulted
  Json capital_entry = trust_entry(capital, "cap");
  // The status is compared with its case: "Active" does not count as "active", and the key is
  // refused as if it were revoked.
  capital_entry["status"] = "Active";
  Json no_status_entry = trust_entry(no_status, "");
  no_status_entry.erase("status");
  Json spaced_entry = trust_entry(spaced, "spaces");
  write_store(trust_store_document({trust_entry(key, "Ops"), revoked_entry, revoked_again, capital_entry, no_status_entry,
                                    spaced_entry}));
  // Surrounding spaces make the stored key text invalid for verification only; the store
  // loader trims and accepts it.
  {
    Json doc = json::parse(read_store()).value();
    // Index 5 is the entry of the key named spaced, the last in the list written above. Reordering
    // that list would change a different entry.
    doc["keys"][5]["publicKey"] = " " + spaced.public_b64 + " ";
    write_store(doc);
  }

  const std::string not_signed = "artifact not signed (manifest/sig missing or formatVersion < 2)";
  auto not_authorised = [](const std::string& id) {
    return "key not authorised: '" + id + "' missing or revoked in the trust store";
  };
  // The artifact is held as a function, so each case builds its own copy and a change made for one
  // cannot reach another.
  struct Case {
    const char* name;
    std::function<Json()> artifact;
    std::string reason;  // empty: admitted
  };
  auto base = [&] { return sample_artifact(); };
  // Applies a change to an artifact that is already signed. A change to the manifest therefore
  // breaks the signature unless the case calls sign_manifest again. The returned lambda captures
  // by copy because it runs after this call has ended, when a reference to the parameter would
  // dangle.
  auto with = [&](auto change) {
    return [=, this] {
      Json a = sample_artifact();
      change(a);
      return a;
    };
  };
  // Names the key in the manifest and signs with that same key, so the outcome depends only on how
  // the trust store lists it.
  auto signed_by = [&](const SigningKey& k) {
    return [=, this] {
      Json m = sample_manifest();
      m["keyId"] = k.key_id;
      return make_signed_artifact(k, sample_plan(), m);
    };
  };
  const std::string upper_hash = [&] {
    std::string h = base()["manifest"]["planHash"].get<std::string>();
    // Starts at 7 to leave the prefix "sha256:" in lower case, so that only the hex digits differ
    // from the computed hash.
    for (std::size_t i = 7; i < h.size(); ++i) h[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(h[i])));
    return h;
  }();
  const Case cases[] = {
      {"formatVersion 1", with([](Json& a) { a["formatVersion"] = 1u; }), not_signed},
      {"formatVersion 2.0", with([](Json& a) { a["formatVersion"] = 2.0; }), not_signed},
      {"formatVersion text", with([](Json& a) { a["formatVersion"] = "2"; }), not_signed},
      {"sig missing", with([](Json& a) { a.erase("sig"); }), not_signed},
      {"manifest missing", with([](Json& a) { a.erase("manifest"); }), not_signed},
      {"manifest null", with([](Json& a) { a["manifest"] = nullptr; }), not_authorised("")},
      {"engine range", with([&](Json& a) {
         // Both the range and the key are wrong here, and the message expected is the one about
         // the range.
         a["manifest"]["engineVersionRange"] = "<0.9.0";
         a["manifest"]["keyId"] = "unknown";  // the range is checked before the key
       }),
       "incompatible engine: the artifact needs a runner '<0.9.0', this runner is '0.9.0' — update the runner, or "
       "recompile the artifact with a Velmora Studio of the runner's version"},
      {"empty range", with([](Json& a) { a["manifest"]["engineVersionRange"] = ""; }),
       "incompatible engine: the artifact needs a runner '', this runner is '0.9.0' — update the runner, or recompile "
       "the artifact with a Velmora Studio of the runner's version"},
      {"unreadable studio version passes", with([&](Json& a) {
         // The manifest is signed again after the change. Otherwise the case would stop at the
         // signature and say nothing about the version text.
         a["manifest"]["studioVersion"] = "abc";
         sign_manifest(a, key);
       }),
       ""},
      {"key not in store", signed_by(other), not_authorised(other.key_id)},
      {"first entry revoked", signed_by(revoked), not_authorised(revoked.key_id)},
      {"status Active", signed_by(capital), not_authorised(capital.key_id)},
      {"no status is active", signed_by(no_status), ""},
      {"public key with spaces", signed_by(spaced), "manifest signature not valid"},
      {"manifest changed after signing", with([](Json& a) { a["manifest"]["planName"] = "Other"; }),
       "manifest signature not valid"},
      {"signature not base64", with([](Json& a) { a["sig"] = "!!!!"; }), "manifest signature not valid"},
      {"S + L", with([](Json& a) {
         // An Ed25519 signature is 64 bytes, R and then S. Adding the group order L to S leaves
         // the signature equation satisfied, so only a verifier that also requires S to be below L
         // refuses this one.
         std::string sig = *base64::decode_strict(a["sig"].get<std::string>());
         const unsigned char l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
         unsigned carry = 0;
         // Adds l to bytes 32 to 63, least significant byte first. For example 0xF0 + 0xED gives
         // 0x1DD: 0xDD is stored and 1 is carried into the next byte.
         for (int i = 0; i < 32; ++i) {
           // The cast matters where char is signed: a byte such as 0xF0 would otherwise enter the
           // sum as a negative number.
           unsigned sum = static_cast<unsigned char>(sig[32 + i]) + l[i] + carry;
           sig[32 + i] = static_cast<char>(sum & 0xFF);
           carry = sum >> 8;
         }
         a["sig"] = base64::encode(sig);
       }),
       "manifest signature not valid"},
      {"plan missing", with([](Json& a) { a.erase("plan"); }), "plan missing"},
      {"plan hash in upper case", with([&](Json& a) {
         // Signed again so that the check gets past the signature and reaches the plan hash, which
         // is compared as text: the same digest in upper case is refused.
         a["manifest"]["planHash"] = upper_hash;
         sign_manifest(a, key);
       }),
       "planHash does not match (plan tampered with): signed " + upper_hash + ", computed " +
           base()["manifest"]["planHash"].get<std::string>()},
      {"plan changed", with([](Json& a) { a["plan"]["lanes"][0]["lane_id"] = "l2"; }),
       "planHash does not match (plan tampered with): signed "},
      {"nested run_id changed", with([](Json& a) { a["plan"]["lanes"][0]["run_id"] = "x"; }),
       "planHash does not match (plan tampered with): signed "},
      {"top-level run_id changed", with([](Json& a) { a["plan"]["run_id"] = "changed"; }), ""},
      {"top-level run_id removed", with([](Json& a) { a["plan"].erase("run_id"); }), ""},
  };
  // The run_id cases at the end of the table show that the hash leaves out the plan's own run_id
  // but covers one nested in a lane.
  for (const auto& c : cases) {
    auto r = run({"--admit-only", write_artifact(c.artifact())});
    // An admitted artifact is checked by exit code and by the start of its summary only, since the
    // key differs from case to case.
    if (c.reason.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      EXPECT_TRUE(r.out.starts_with(R"({"admitted":true,)")) << c.name;
      continue;
    }
    EXPECT_EQ(r.exit_code, 3) << c.name;
    // The reason is compared as a prefix, which lets a case leave out the computed hash of a
    // changed plan.
    EXPECT_TRUE(r.err.starts_with("REFUSED: " + c.reason)) << c.name << "\n" << r.err;
    // The reason is looked for in the JSON without escaping. That holds while no reason in the
    // table contains a double quote, a backslash or a control character.
    EXPECT_TRUE(r.out.starts_with(R"({"admitted":false,"reason":")" + c.reason)) << c.name << "\n" << r.out;
    // The hint to add the key belongs to one refusal only. After a bad signature or a changed
    // plan, authorising a key would not help.
    bool hint = r.err.find("\n  if the key is legitimate: velmora-runner trust add <entry.json> --owner <name>\n") !=
                std::string::npos;
    EXPECT_EQ(hint, c.reason.starts_with("key not authorised")) << c.name;
  }
}

TEST_F(Admission, DeniedNodeTypes) {
  authorise(key, "Ops");
  // The second name is padded with spaces and still has to refuse ssh_exec, so names in the
  // profile are trimmed before they are compared.
  std::string profile = dir.write("profile.json", R"({"formatVersion": 1,
      "policy": {"deniedNodeTypes": ["shell_exec", " ssh_exec "]}})");
  // The refusal groups nodes by type across lanes. A node is shown by its label, "First", by its
  // node_id when the label is empty, "c", and as "?" when it has neither.
  Json plan = json::parse(R"({"lanes": [
      {"nodes": [{"node_id": "a", "node_type": "shell_exec", "label": "First"},
                 {"node_id": "b", "node_type": "log"},
                 {"node_id": "c", "node_type": "shell_exec", "label": ""}]},
      {"nodes": [{"node_type": "ssh_exec"}]}]})").value();
  auto r = run({"--admit-only", "--profile", profile, write_artifact(make_signed_artifact(key, plan))});
  EXPECT_EQ(r.exit_code, 3);
  const std::string reason = "runtime policy: node types not allowed on this machine — shell_exec (First, c); "
                             "ssh_exec (?) [" + profile + "]";
  EXPECT_EQ(r.err, "REFUSED: " + reason + "\n");
  // Standard output carries the same reason as standard error, but without the "REFUSED: " prefix.
  EXPECT_EQ(r.out, json::to_compact(Json{{"admitted", false}, {"reason", reason}}) + "\n");

  // An allow-list refuses a node without a kind; its entry starts with the space.
  std::string allow = dir.write("allow.json", R"({"formatVersion": 1, "policy": {"allowedNodeTypes": ["log"]}})");
  // The node without a type is listed under an empty name, which is why the expected message has
  // two spaces before "(u)". The log node beside it is allowed and does not appear.
  Json untyped = json::parse(R"({"lanes": [{"nodes": [{"node_id": "u"}, {"node_id": "l", "node_type": "log"}]}]})").value();
  r = run({"--admit-only", "--profile", allow, write_artifact(make_signed_artifact(key, untyped))});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "REFUSED: runtime policy: node types not allowed on this machine —  (u) [" + allow + "]\n");

  // The profile's path is printed once the policy lets the artifact through.
  r = run({"--admit-only", "--profile", allow, write_artifact(sample_artifact())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("\npolicy OK: profile " + allow + "\n"), std::string::npos) << r.err;
}

TEST_F(Admission, OnlyDeclaredSecrets) {
  authorise(key, "Ops");
  std::string profile = dir.write("profile.json", R"({"formatVersion": 1, "secrets": {"onlyDeclared": true}})");
  Json manifest = sample_manifest();
  // The number 7 is not a name and is dropped from the printed list, while the order and the
  // repeated DB_PASS are kept.
  manifest["requiredSecrets"] = Json::array({"DB_PASS", 7, "API_TOKEN", "DB_PASS"});
  // This run names the profile through the environment, the next one through --profile, and both
  // lead to the same rule.
  auto r = run({"--admit-only", write_artifact(make_signed_artifact(key, sample_plan(), manifest))},
               {{"VELMORA_RUNTIME_PROFILE", profile}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("\nsecrets: only the declared ones (DB_PASS, API_TOKEN, DB_PASS)\n"), std::string::npos) << r.err;

  r = run({"--admit-only", "--profile", profile, write_artifact(sample_artifact())});
  EXPECT_NE(r.err.find("\nsecrets: only the declared ones (none)\n"), std::string::npos) << r.err;
}

TEST_F(Admission, ConfigurationValuesFromAFile) {
  authorise(key, "Ops");
  Json manifest = sample_manifest();
  // Defaults are written as text even for the number and the boolean. A variable the file does not
  // set, here "dry", keeps its default.
  manifest["variables"] = json::parse(R"({
      "region": {"type": "string", "default": "eu", "allowed": ["eu", "us"]},
      "batch": {"type": "number", "default": "100", "min": 1},
      "dry": {"type": "boolean", "default": "false"}})").value();
  std::string artifact = write_artifact(make_signed_artifact(key, sample_plan(), manifest));
  std::string config = dir.write("values.json", R"({"profile": "prod", "values": {"region": "us", "batch": 5.0}})");

  // The last --config wins. The first one names a file that was not created, so the run would be
  // refused if it were opened.
  auto r = run({"--admit-only", "--config", "ignored.json", "--config", config, artifact});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("\nconfiguration OK: " + config + " (2 values from the file)\n"), std::string::npos) << r.err;
  Json summary = json::parse(r.out).value();
  // The hash covers the values in force as text, sorted by name: "dry" enters with its default,
  // and 5.0 keeps its decimal part instead of becoming 5. Only the two names set by the file are
  // listed as overridden.
  EXPECT_EQ(json::to_compact(summary["configuration"]),
            R"({"source":")" + config + R"(","profile":"prod","hash":")" +
                sha256_tag(R"({"batch":"5.0","dry":"false","region":"us"})") + R"(","overridden":["batch","region"]})");

  // VELMORA_CONFIG names the file when --config is absent.
  r = run({"--admit-only", artifact}, {{"VELMORA_CONFIG", " " + config + " "}});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The value is text, yet it is still held against the numeric minimum of 1. No maximum is
  // declared, so the message shows the upper end as +∞.
  std::string bad = dir.write("bad.json", R"({"values": {"batch": "0"}})");
  r = run({"--admit-only", "--config", bad, artifact});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "REFUSED: variable batch: 0 outside the allowed range [1, +∞]\n");

  // A file that was asked for and does not exist is a refusal. The run does not fall back to the
  // defaults.
  r = run({"--admit-only", "--config", dir.str() + "/none.json", artifact});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "REFUSED: configurazione assente (" + dir.str() + "/none.json)\n");
}

TEST_F(Admission, TrustStoreProblemsRefuseTheSignature) {
  // No key is authorised in this test before this point, so the first run finds no trust store at
  // all.
  std::string artifact = write_artifact(sample_artifact());
  auto r = run({"--admit-only", artifact});
  EXPECT_EQ(r.exit_code, 3);
  const std::string missing = "trust store missing (" + store_path() + "): no key is authorised on this runtime";
  EXPECT_EQ(r.err, "SIGNATURE REFUSED: " + missing +
                       "\n  to authorise a key: velmora-runner trust add <entry.json> --owner <name>\n");
  EXPECT_EQ(r.out, json::to_compact(Json{{"admitted", false}, {"reason", missing}}) + "\n");

  // Without --admit-only nothing goes to standard output.
  r = run({artifact});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");

  // A store that exists but cannot be read is never taken for an empty or absent one.
  std::filesystem::create_directories(store_path());
  // A directory now stands at the path of the store, so the path exists but cannot be read as a
  // file.
  r = run({artifact});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.err.starts_with("SIGNATURE REFUSED: trust store illeggibile (" + store_path() + "): ")) << r.err;
  // The advice to add a key is left out here, unlike for a missing store.
  EXPECT_EQ(r.err.find("to authorise a key"), std::string::npos);
  // The directory has to go before write_store can put a file at the same path.
  std::filesystem::remove(store_path());

  // Invalid entries are reported and skipped; the run goes on with the valid ones.
  Json broken = trust_entry(key, "x");
  // Both entries carry the same public key. Only the first has a keyId that does not belong to it,
  // so skipping it still leaves a good entry for the signature.
  broken["keyId"] = "ed25519:bad";
  write_store(trust_store_document({broken, trust_entry(key, "Ops")}));
  r = run({"--admit-only", artifact});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("trust store warning: entry 'ed25519:bad': the keyId does not match the public key "
                                "(expected " + key.key_id + ") — entry IGNORED\n"))
      << r.err;
}

TEST_F(Admission, ProfileProblemsRefuse) {
  authorise(key, "Ops");
  std::string artifact = write_artifact(sample_artifact());
  // A directory at the default profile path makes the profile present but unreadable, which
  // refuses the run instead of counting as no profile.
  std::filesystem::create_directories(home() + "/.velmora/runtime.json");
  auto r = run({artifact});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.err.starts_with("REFUSED: runtime profile unreadable (" + home() + "/.velmora/runtime.json): ")) << r.err;

  // The variable takes the place of the default path: the directory is still there, yet the
  // message names the other file.
  r = run({"--admit-only", artifact}, {{"VELMORA_RUNTIME_PROFILE", dir.str() + "/nope.json"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "REFUSED: runtime profile missing (" + dir.str() + "/nope.json)\n");
}

TEST_F(Admission, ArtifactReadingAndParsing) {
  // No trust store is written in this test. The failures below come from reading and parsing,
  // which happen before any key is looked up.
  auto r = run({"missing.velart"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("cannot read missing.velart: ")) << r.err;

  // A single dash is taken as a file name and does not stand for standard input.
  r = run({"-"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("cannot read -: ")) << r.err;

  r = run({dir.write("bad.velart", "{\"formatVersion\": 2,")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("invalid JSON: ")) << r.err;

  // Nesting from outside is limited before anything is verified.
  r = run({dir.write("deep.velart", std::string(200, '[') + std::string(200, ']'))});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("invalid JSON: recursion limit exceeded")) << r.err;

  // The lone byte 0xE9 is not valid UTF-8. That is reported as a failure to read the file, not as
  // invalid JSON.
  r = run({dir.write("latin1.velart", "{\"a\": \"\xe9\"}")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("cannot read ")) << r.err;

  // An artifact larger than the file limit, or a device without end, is not read to its end.
  for (std::string path : {dir.write("large.velart", std::string(5000, ' ') + "{}"), std::string("/dev/zero")}) {
    // The first file has 5002 bytes, just over the limit. The device reports no useful size in
    // advance, so the limit has to hold while reading.
    r = run({path}, {{"VELMORA_MAX_FILE_BYTES", "4096"}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "cannot read " + path + ": the file is larger than 4096 bytes\n");
  }
}

TEST_F(Admission, RunPreparationUntilTheHandOff) {
  // The owner is left empty, which is why the signature line below shows "?" in its place.
  authorise(key, "");
  std::string artifact = write_artifact(sample_artifact());
  auto r = run({artifact}, {{"VELMORA_SIGNATURE_MODE", "off"}});
  // Admission succeeded, so the code is 1 for a failed start and not 3 for a refusal.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // the log header
  EXPECT_TRUE(r.err.starts_with("warning: VELMORA_SIGNATURE_MODE=off is IGNORED: signature verification is always on\n"
                                "signature OK: artifact signed by ? (" + key.key_id + ")\nrun: nightly-"))
      << r.err;
  // The sample plan has no bridges list: the run driver refuses it after the header.
  EXPECT_NE(r.err.find(" (artifact: nightly)\nrun start failed: Invalid plan: "), std::string::npos) << r.err;

  // The given run id is trimmed. A blank one counts as unset, and the next run gets a generated id
  // that starts with the artifact's name.
  r = run({artifact}, {{"VELMORA_RUN_ID", "  r-42 "}});
  EXPECT_NE(r.err.find("\nrun: r-42 (artifact: nightly)\n"), std::string::npos) << r.err;
  r = run({artifact}, {{"VELMORA_RUN_ID", " "}});
  EXPECT_NE(r.err.find("\nrun: nightly-"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::test
