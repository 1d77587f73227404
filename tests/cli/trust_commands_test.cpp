/*
 * Drives the trust subcommands add, list, show and revoke through the real binary and pins their
 * exit codes, their messages and the store file they produce. Tests go through the fixture's run,
 * which supplies a temporary HOME, and compare the output with text built from freshly generated
 * keys. Steps inside a test share one store, so their order matters: a key has to be added before
 * it can be shown or revoked. The tests of refused additions and of invalid stores also check that
 * the file stays absent or unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "cli/runner_fixture.h"
#include "cli/usage_text.h"

namespace velmora::test {
namespace {

// The suite is named after what it tests; the fixture is shared.
using TrustCommands = RunnerTest;

using json::Json;

// Holds just the three fields an owner hands over; status and addedAt are filled in by the add
// command.
Json entry_file(const SigningKey& key) {
  return Json{{"keyId", key.key_id}, {"publicKey", key.public_b64}, {"owner", "Studio Owner"}};
}

// The full success output of add, compared byte for byte, so the column padding and the final line
// feed count too.
std::string authorised_text(const std::string& key_id, const std::string& owner, const std::string& store) {
  return "key authorised\n  keyId (fingerprint): " + key_id + "\n  owner:               " + owner +
         "\n  trust store:         " + store +
         "\nCheck the fingerprint with the key's owner on a trusted channel\n"
         "(in person, by phone): it is the only step that binds the key to a person.\n";
}

TEST_F(TrustCommands, TrustAddListShowRevoke) {
  // Adding to a missing store creates the folder and the file.
  std::string entry = dir.write("entry.json", json::to_indented(entry_file(key)));
  auto r = run({"trust", "add", entry});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, authorised_text(key.key_id, "Studio Owner", store_path()));
  Json stored = json::parse(read_store()).value();
  ASSERT_EQ(stored["keys"].size(), 1u);
  const Json& added = stored["keys"][0];
  // Both sides are rebuilt from the same four fields, which leaves out addedAt because its value
  // differs on every run.
  EXPECT_EQ(json::to_compact(Json{{"keyId", added["keyId"]}, {"publicKey", added["publicKey"]}, {"owner", added["owner"]},
                                  {"status", added["status"]}}),
            json::to_compact(Json{{"keyId", key.key_id}, {"publicKey", key.public_b64}, {"owner", "Studio Owner"},
                                  {"status", "active"}}));
  // The time must carry the offset +00:00, and its fraction is either absent or exactly 3, 6 or 9
  // digits long.
  EXPECT_TRUE(std::regex_match(added["addedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(read_store().back(), '}');  // no final line feed
  struct stat st;
  ASSERT_EQ(::stat(store_path().c_str(), &st), 0);
  // Only the owner may read or write the store; the mask drops the file type bits that st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same key again changes nothing, whatever the owner.
  std::string before = read_store();
  r = run({"trust", "add", "--public-key", key.public_b64, "--owner", "Someone Else"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "already authorised: " + key.key_id + " (no change)\n");
  EXPECT_EQ(read_store(), before);

  // A second key through standard input and --owner, options after the positional.
  SigningKey second = generate_signing_key();
  // The key may also come under "public" instead of "publicKey". The spaces around keyId must be
  // trimmed before it is compared with the key, or this add would be refused as a mismatch; the
  // owner is trimmed as well.
  Json only_public{{"public", second.public_b64}, {"keyId", "  " + second.key_id + " "}};
  r = run({"trust", "add", "-", "--owner", "  Night Ops "}, {}, json::to_compact(only_public));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, authorised_text(second.key_id, "Night Ops", store_path()));

  r = run({"trust", "list"});
  EXPECT_EQ(r.exit_code, 0);
  // The status is padded to a fixed width: "active" plus 3 spaces and "revoked" plus 2 both take 9
  // characters, so the key ids line up.
  EXPECT_EQ(r.out, "trust store: " + store_path() + "\nactive   " + key.key_id + "  Studio Owner\nactive   " +
                       second.key_id + "  Night Ops\n");

  r = run({"trust", "show", second.key_id});
  EXPECT_EQ(r.exit_code, 0);
  Json shown = json::parse(r.out).value();
  // Serialising the parsed output again must give the same bytes, which proves that show prints
  // indented JSON and one line feed without pinning every field.
  EXPECT_EQ(r.out, json::to_indented(shown) + "\n");
  EXPECT_EQ(shown["owner"], "Night Ops");

  // Unlike add, revoke takes the id exactly as given, so a trailing space makes it an unknown key.
  r = run({"trust", "revoke", second.key_id + " "});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "trust revoke: key '" + second.key_id + " ' is not in the trust store\n");

  r = run({"trust", "revoke", second.key_id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "key revoked: " + second.key_id + " (effective from the next run)\n");
  stored = json::parse(read_store()).value();
  // Entries keep the order in which they were added, so the second key is at index 1.
  EXPECT_EQ(stored["keys"][1]["status"], "revoked");
  EXPECT_TRUE(stored["keys"][1].contains("revokedAt"));

  // Revoking twice is a success without a change, so scripts can repeat the command.
  r = run({"trust", "revoke", second.key_id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "already revoked: " + second.key_id + " (no change)\n");

  r = run({"trust", "list"});
  // The leading line feed ties the match to the start of a line, and the rest to the whole line.
  EXPECT_NE(r.out.find("\nrevoked  " + second.key_id + "  Night Ops\n"), std::string::npos) << r.out;

  // A revoked key is never re-activated by a command.
  r = run({"trust", "add", "--public-key", second.public_b64, "--owner", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "trust add: la chiave " + second.key_id +
                       " è presente con stato 'revoked': non viene riattivata. Se è davvero voluto, modifica a mano il "
                       "trust store.\n");

  // No temporary file is left next to the store.
  int files = 0;
  // Counts regular files only; any extra file left in this folder, whatever its name, makes the
  // count differ from 1.
  for (const auto& e : std::filesystem::directory_iterator(home() + "/.velmora")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// An empty status is listed as active, yet it is written back as the empty string together with
// unknown entry fields such as comment. Unknown fields at the top level do not survive a save.
TEST_F(TrustCommands, TrustEntriesAreKeptWhole) {
  Json entry = trust_entry(key, "Ops");
  entry["status"] = "";
  entry["comment"] = "kept";
  Json doc = trust_store_document({entry});
  doc["note"] = "dropped on save";
  write_store(doc);

  auto r = run({"trust", "list"});
  EXPECT_EQ(r.out, "trust store: " + store_path() + "\nactive   " + key.key_id + "  Ops\n");

  SigningKey second = generate_signing_key();
  // Adding an unrelated key forces the store to be rewritten, which is what puts the first entry
  // at risk.
  r = run({"trust", "add", "--public-key", second.public_b64, "--owner", "B"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json stored = json::parse(read_store()).value();
  EXPECT_FALSE(stored.contains("note"));
  EXPECT_EQ(stored["keys"][0]["comment"], "kept");
  EXPECT_EQ(stored["keys"][0]["status"], "");
}

TEST_F(TrustCommands, TrustStoreWithInvalidEntries) {
  Json upper = trust_entry(key, "Upper");
  std::string id = key.key_id;
  // Starts at 8 to skip the prefix "ed25519:", which is 8 characters long, and changes only the
  // case of the rest. The id then no longer equals the one derived from the key, since ids are
  // compared case-sensitively.
  for (std::size_t i = 8; i < id.size(); ++i) id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
  upper["keyId"] = id;
  SigningKey good = generate_signing_key();
  // The valid entry comes last, so the commands must carry on past both bad ones to reach it.
  write_store(trust_store_document({upper, Json{{"keyId", "k2"}}, trust_entry(good, "Good")}));
  std::string before = read_store();
  // Warnings follow the order of the store, and the expected id is the one computed from the
  // entry's own public key.
  const std::string warning1 = "warning: entry '" + id + "': the keyId does not match the public key (expected " +
                               key.key_id + ") — entry IGNORED\n";
  const std::string warning2 = "warning: entry 'k2': publicKey missing — entry IGNORED\n";

  auto r = run({"trust", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, warning1 + warning2);
  EXPECT_EQ(r.out, "trust store: " + store_path() + "\nactive   " + good.key_id + "  Good\n");

  r = run({"trust", "show", good.key_id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");  // show prints no warnings
  // An entry with a wrong id cannot be reached even by the id written in the store.
  r = run({"trust", "show", id});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "trust show: key '" + id + "' not present (or invalid entry)\n");

  // One refusal text serves add and revoke. Both stop on any invalid entry, even when the key they
  // were asked about is fine, and the comparison with before shows that nothing was written.
  const std::string refusal =
      "the trust store contains 2 invalid entries: fix them by hand before changing it (the file is left untouched)\n";
  r = run({"trust", "add", "--public-key", generate_signing_key().public_b64, "--owner", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, warning1 + warning2 + "trust add: " + refusal);
  r = run({"trust", "revoke", good.key_id});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, warning1 + warning2 + "trust revoke: " + refusal);
  EXPECT_EQ(read_store(), before);
}

TEST_F(TrustCommands, TrustAddRefusals) {
  const std::string usage = std::string(cli::usage_text());
  std::string no_key = dir.write("nokey.json", R"({"owner": "x"})");
  std::string not_json = dir.write("notjson.json", "{");
  // The public key itself is good here, so only the declared id can cause the refusal.
  Json mismatched = entry_file(key);
  mismatched["keyId"] = "ed25519:0000";
  std::string mismatch = dir.write("mismatch.json", json::to_compact(mismatched));
  // Decodes and has the right length, so it gets past those two checks and is refused by the check
  // of the key itself.
  std::string small_order = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // the neutral point
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 2 with the usage text means the command line is incomplete; 1 means the input was
  // understood but refused. The three bad keys fail at successive checks: "abc" is not base64,
  // "AAAA" decodes to 3 bytes instead of 32, and the last is no usable key.
  const Case cases[] = {
      {{"trust", "add"}, 2, "trust add: give the entry file (or - for stdin) or --public-key\n" + usage + "\n"},
      {{"trust", "add", "--public-key", key.public_b64, "--owner", "   "}, 1,
       "trust add: owner required: say whose key this is (--owner)\n"},
      {{"trust", "add", "--public-key", key.public_b64}, 1, "trust add: owner required: say whose key this is (--owner)\n"},
      {{"trust", "add", "--public-key", "abc", "--owner", "x"}, 1, "trust add: public key: not valid base64\n"},
      {{"trust", "add", "--public-key", "AAAA", "--owner", "x"}, 1, "trust add: public key: must be 32 bytes (Ed25519)\n"},
      {{"trust", "add", "--public-key", small_order, "--owner", "x"}, 1,
       "trust add: public key: not a valid Ed25519 key\n"},
      {{"trust", "add", no_key}, 1, "trust add: " + no_key + " contains no public key (publicKey)\n"},
      {{"trust", "add", mismatch}, 1,
       "trust add: the declared keyId (ed25519:0000) does not match the public key (" + key.key_id +
           "): entry refused\n"},
      {{"trust", "add", dir.str() + "/absent.json"}, 1, "trust add: lettura di " + dir.str() + "/absent.json: "},
      {{"trust", "add", not_json}, 1, "trust add: " + not_json + " is not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
    // Only the start is compared, because the last two messages end in the system's or the
    // parser's own wording.
    EXPECT_TRUE(r.err.starts_with(c.err)) << ::testing::PrintToString(c.args) << "\n" << r.err;
  }
  // One check after the loop covers every case, since a single wrongly accepted key would have
  // created the store.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(TrustCommands, TrustCommandLine) {
  const std::string usage = std::string(cli::usage_text()) + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // A bare "--" does not end the options but is reported as unknown. Help goes to standard output
  // with code 0, while usage errors go to standard error with code 2. An option's value may itself
  // begin with dashes, as --other.json shows. The cases that expect a missing store rely on no
  // earlier case creating one.
  const Case cases[] = {
      {{"trust"}, 2, "", usage},
      {{"trust", "-x", "list"}, 2, "", usage},
      {{"trust", "frob"}, 2, "", usage},
      {{"trust", "--store"}, 2, "", "trust: --store needs a value\n"},
      {{"trust", "list", "--owner"}, 2, "", "trust: --owner needs a value\n"},
      {{"trust", "--", "list"}, 2, "", "trust: unknown option --\n" + usage},
      {{"trust", "list", "--json"}, 2, "", "trust: unknown option --json\n" + usage},
      {{"trust", "list", "--help"}, 0, usage, ""},
      {{"trust", "show"}, 2, "", "trust show: give the keyId\n" + usage},
      {{"trust", "revoke"}, 2, "", "trust revoke: give the keyId\n" + usage},
      {{"trust", "list"}, 1, "",
       "trust list: trust store missing (" + store_path() + "): no key is authorised on this runtime\n"},
      {{"trust", "revoke", "k"}, 1, "", "trust revoke: trust store assente (" + store_path() + ")\n"},
      {{"trust", "--store", "--other.json", "list"}, 1, "",
       "trust list: trust store missing (--other.json): no key is authorised on this runtime\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(TrustCommands, TrustStoreFollowsTheHomeDirectory) {
  // With HOME empty the store is relative to the current directory.
  auto r = run({"trust", "add", "--public-key", key.public_b64, "--owner", "x"}, {{"HOME", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".velmora" / "trust-store.json"));
  EXPECT_NE(r.out.find("  trust store:         .velmora/trust-store.json\n"), std::string::npos) << r.out;

  // Without HOME, USERPROFILE is the home.
  std::string other = dir.str() + "/profile-home";
  // Calls run_runner directly because the fixture's run would put HOME back.
  r = run_runner({{"trust", "add", "--public-key", key.public_b64, "--owner", "x"}, {{"USERPROFILE", other}}, "", dir.str()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(other + "/.velmora/trust-store.json"));

  // --store overrides both.
  r = run({"trust", "--store", dir.str() + "/elsewhere/store.json", "add", "--public-key", key.public_b64, "--owner", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/elsewhere/store.json"));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// Commands changing the store at the same time must not lose each other's entry.
TEST_F(TrustCommands, ConcurrentAddsKeepEveryEntry) {
  std::vector<SigningKey> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(generate_signing_key());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock; -1 marks
  // a command that never reported a code.
  std::vector<int> codes(keys.size(), -1);
  // Each thread starts a separate process, so the store must be guarded between processes and not
  // just between threads. The index is captured by copy because the loop goes on changing it.
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { codes[i] = run({"trust", "add", "--public-key", keys[i].public_b64, "--owner", "o"}).exit_code; });
  for (auto& t : threads) t.join();
  for (int code : codes) EXPECT_EQ(code, 0);
  Json stored = json::parse(read_store()).value();
  // If two commands read the same old store and both wrote it back, one entry would vanish and the
  // count would fall below 6.
  EXPECT_EQ(stored["keys"].size(), keys.size());
}

}  // namespace
}  // namespace velmora::test
