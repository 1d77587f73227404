/*
 * Carries out the `trust` command line. trust_main sorts the arguments into options and positional
 * words, settles the store's path and passes both to one function per command, whose result is the
 * exit code: 0 for success, 1 through fail, 2 for a command line that cannot be understood.
 * Listing and showing only load the store. Adding and revoking take the store's lock first, then
 * load, change and save while holding it, and skip the save when nothing changed.
 */
#include "cli/trust_commands.h"

#include <optional>
#include <unistd.h>

#include "base/text_file.h"
#include "admission/trust_store.h"
#include "base/diagnostics.h"
#include "base/text.h"
#include "cli/usage_text.h"
#include "base/json.h"

namespace velmora::cli {
namespace fs = std::filesystem;
using admission::get_json_string_field;
using json::Json;

namespace {

// The first positional word is the command itself, so operands start at index 1 and the commands
// that need one test for a size of at least 2. An option given twice keeps its last value.
struct TrustArguments {
  std::optional<std::string> store;
  std::optional<std::string> owner;
  std::optional<std::string> public_key;
  std::vector<std::string> positional;
};

// For a command that was understood but could not be done; usage_error is the counterpart for
// wrong arguments and gives 2.
int fail(std::string_view command, std::string_view message) {
  diag::stderr_line(fmt::format("trust {}: {}", command, message));
  return 1;
}

int trust_list(const fs::path& path) {
  auto store = admission::load_trust_store(path);
  if (!store) return fail("list", store.error());
  // Warnings go to standard error, which keeps the listing on standard output free of them.
  for (const auto& w : store->warnings) diag::stderr_line("warning: " + w);
  std::string out = fmt::format("trust store: {}\n", path.string());
  for (const Json& entry : store->entries) {
    std::string status = get_json_string_field(entry, "status").value_or("");
    // An entry with no status, or an empty one, is listed as active.
    if (status.empty()) status = "active";
    // The status is padded to eight characters, so "active" gets two extra spaces and the key ids
    // line up; a longer status is not cut.
    out += fmt::format("{:<8} {}  {}\n", status, get_json_string_field(entry, "keyId").value_or(""),
                       get_json_string_field(entry, "owner").value_or(""));
  }
  // An empty store is not a failure: the note is printed and the exit code is still 0.
  if (store->entries.empty()) out += "(no valid key)\n";
  diag::stdout_text(out);
  return 0;
}

int trust_show(const fs::path& path, const TrustArguments& a) {
  if (a.positional.size() < 2) return usage_error("trust show: give the keyId");
  auto store = admission::load_trust_store(path);
  if (!store) return fail("show", store.error());
  // The pointer leads into the loaded entries and is valid only while store lives.
  const Json* entry = admission::find_trust_entry(store->entries, a.positional[1]);
  if (entry == nullptr) return fail("show", fmt::format("key '{}' not present (or invalid entry)", a.positional[1]));
  diag::stdout_line(json::to_indented(*entry));
  return 0;
}

// The two optional fields can be filled only from an entry file; a key given by --public-key comes
// without them.
struct KeyToAdd {
  std::string public_key;
  std::optional<std::string> declared_key_id;
  std::optional<std::string> entry_owner;
};

// The key from --public-key, or from the entry file ("-" for standard input); an exit code
// when it cannot be had.
std::variant<KeyToAdd, int> key_to_add(const TrustArguments& a) {
  // --public-key takes precedence: when it is present, an entry file named as well is not read.
  if (a.public_key) return KeyToAdd{*a.public_key, std::nullopt, std::nullopt};
  if (a.positional.size() < 2) return usage_error("trust add: give the entry file (or - for stdin) or --public-key");
  const std::string& source = a.positional[1];
  files::TextFile file = source == "-" ? files::read_text_fd(STDIN_FILENO) : files::read_text_file(source);
  if (file.status != files::TextFile::Status::Read)
    return fail("add", fmt::format("lettura di {}: {}", source, file.error));
  auto doc = json::parse(file.text);
  if (!doc) return fail("add", fmt::format("{} is not valid JSON: {}", source, doc.error()));
  KeyToAdd key;
  // "publicKey" is preferred, and "public" is looked at only when the first gives no text.
  if (auto pk = get_json_string_field(*doc, "publicKey"))
    key.public_key = *pk;
  else if (auto pub = get_json_string_field(*doc, "public"))
    key.public_key = *pub;
  else
    return fail("add", fmt::format("{} contains no public key (publicKey)", source));
  key.declared_key_id = get_json_string_field(*doc, "keyId");
  // A blank owner counts as none, so trust_add sees either a usable name or nothing.
  if (auto owner = get_json_string_field(*doc, "owner"); owner && !text::is_blank(*owner)) key.entry_owner = owner;
  return key;
}

int trust_add(const fs::path& path, const TrustArguments& a) {
  // The key is read before the lock is taken, so waiting for standard input does not hold up other
  // users of the store.
  auto key = key_to_add(a);
  if (const int* code = std::get_if<int>(&key)) return *code;
  KeyToAdd& k = std::get<KeyToAdd>(key);
  // --owner overrides the entry's owner. With neither, an empty text goes to add_trust_entry,
  // which has the say over it.
  std::string owner = a.owner ? *a.owner : k.entry_owner.value_or("");

  // The lock object lives until the function returns and so spans load, change and save. Without
  // it, two concurrent additions could start from the same content and the later save would drop
  // the earlier key.
  auto lock = admission::lock_trust_store(path, true);
  if (!lock) return fail("add", lock.error());
  auto store = admission::load_trust_store_for_cli(path, false);
  if (!store) return fail("add", store.error());
  // Only a view of the text inside key, which stays alive for the rest of the function.
  std::optional<std::string_view> declared;
  if (k.declared_key_id) declared = *k.declared_key_id;
  auto added = admission::add_trust_entry(*store, k.public_key, declared, owner);
  if (!added) return fail("add", added.error());
  if (added->already_present) {
    diag::stdout_line(fmt::format("already authorised: {} (no change)", added->key_id));
    return 0;
  }
  auto saved = admission::save_trust_store(*store, path);
  if (!saved) return fail("add", saved.error());
  diag::stdout_text(fmt::format(
      "key authorised\n"
      "  keyId (fingerprint): {}\n"
      "  owner:               {}\n"
      "  trust store:         {}\n"
      "Check the fingerprint with the key's owner on a trusted channel\n"
      "(in person, by phone): it is the only step that binds the key to a person.\n",
      added->key_id, text::trim(owner), path.string()));
  return 0;
}

int trust_revoke(const fs::path& path, const TrustArguments& a) {
  if (a.positional.size() < 2) return usage_error("trust revoke: give the keyId");
  const std::string& key_id = a.positional[1];
  // Held to the end for the same reason as in trust_add: the store saved must be based on the one
  // loaded here.
  auto lock = admission::lock_trust_store(path, false);
  if (!lock) return fail("revoke", lock.error());
  auto store = admission::load_trust_store_for_cli(path, true);
  if (!store) return fail("revoke", store.error());
  auto changed = admission::revoke_trust_entry(*store, key_id);
  if (!changed) return fail("revoke", changed.error());
  // A result holding false is a success that changed nothing, unlike the error tested above, so
  // the exit code is 0 and the file is left alone.
  if (!*changed) {
    diag::stdout_line(fmt::format("already revoked: {} (no change)", key_id));
    return 0;
  }
  auto saved = admission::save_trust_store(*store, path);
  if (!saved) return fail("revoke", saved.error());
  diag::stdout_line(fmt::format("key revoked: {} (effective from the next run)", key_id));
  return 0;
}

}  // namespace

int trust_main(const std::vector<std::string>& args) {
  TrustArguments a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends the command as soon as it is reached, though an unknown option before it is
    // reported first. In "--owner --help" the second word is taken as the owner and never tested
    // here.
    if (arg == "-h" || arg == "--help") {
      diag::stdout_line(usage_text());
      return 0;
    }
    // Points at the field the option fills; null means the word is not an option that takes a
    // value.
    std::optional<std::string>* option = arg == "--store"        ? &a.store
                                         : arg == "--owner"      ? &a.owner
                                         : arg == "--public-key" ? &a.public_key
                                                                 : nullptr;
    if (option != nullptr) {
      if (i + 1 >= args.size()) {
        diag::stderr_line(fmt::format("trust: {} needs a value", arg));
        return 2;
      }
      *option = args[++i];
    } else if (arg.starts_with("--")) {
      return usage_error(fmt::format("trust: unknown option {}", arg));
    } else {
      // Only words starting with "--" are rejected as unknown, so the "-" that stands for standard
      // input arrives here as an operand.
      a.positional.push_back(arg);
    }
  }
  // With no positional word the command is empty, matches none of the names below and ends in the
  // usage text with exit code 2.
  const std::string command = a.positional.empty() ? "" : a.positional[0];
  fs::path path = a.store ? fs::path(*a.store) : admission::trust_store_path();
  if (command == "list") return trust_list(path);
  if (command == "show") return trust_show(path, a);
  if (command == "add") return trust_add(path, a);
  if (command == "revoke") return trust_revoke(path, a);
  diag::stderr_line(usage_text());
  return 2;
}

}  // namespace velmora::cli
