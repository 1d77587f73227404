/*
 * Loads, edits and saves the JSON file of public keys whose signatures are accepted.
 * load_trust_store sorts each element of "keys" into valid entries or warnings; a run can continue
 * with the valid ones, while load_trust_store_for_cli refuses a store with invalid ones. An
 * editing command takes the lock, loads through that stricter function, changes the entries in
 * memory with add_trust_entry or revoke_trust_entry, and calls save_trust_store before letting the
 * lock go.
 */
#include "admission/trust_store.h"

#include "base/digest.h"
#include "base/directory_lock.h"
#include "base/file_replace.h"
#include "base/wall_clock.h"
#include "admission/ed25519.h"
#include "base/environment.h"
#include "base/text_file.h"
#include "base/base64.h"
#include "base/diagnostics.h"
#include "base/text.h"

namespace velmora::admission {
namespace fs = std::filesystem;
using json::Json;

namespace {

std::string entry_warning(std::string_view id, std::string_view problem) {
  return fmt::format("entry '{}': {} — entry IGNORED", id, problem);
}

fs::path parent_folder(const fs::path& store_path) {
  fs::path parent = store_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_error(fmt::format("creating folder {}: {}", folder.string(), files::system_error_text(ec.value())));
  return {};
}

// The store path with its extension replaced by "json.tmp", then a unique suffix.
files::TemporaryName temporary_name(const fs::path& store_path) {
  fs::path tmp = store_path;
  // "trust-store.json" becomes "trust-store.json.tmp", in the same folder so that the later rename
  // stays on one file system.
  tmp.replace_extension("json.tmp");
  return {tmp.string() + ".", ""};
}

}  // namespace

fs::path trust_store_path() { return env::velmora_home_file("trust-store.json"); }

// A non-object, a missing member and a member that is not text all give the same empty result, so
// any array element can be passed in unchecked.
std::optional<std::string> get_json_string_field(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool trust_status_is_active(const Json& entry) {
  auto status = get_json_string_field(entry, "status");
  return !status || *status == "active";
}

Result<ValidatedKey> validate_public_key(std::string_view text) {
  auto bytes = base64::decode_strict(text::trim(text));
  if (!bytes) return make_error("public key: not valid base64");
  if (bytes->size() != 32) return make_error("public key: must be 32 bytes (Ed25519)");
  if (!is_valid_ed25519_public_key(*bytes)) return make_error("public key: not a valid Ed25519 key");
  // Hashed before bytes is moved out below. The id comes from the decoded bytes, so white space
  // around the base64 text does not change it.
  std::string key_id = "ed25519:" + digest::sha256_hex(*bytes);
  return ValidatedKey{std::move(*bytes), std::move(key_id)};
}

Result<TrustStore> load_trust_store(const fs::path& path) {
  files::TextFile file = files::read_text_file(path);
  if (file.status == files::TextFile::Status::Absent)
    return make_error(fmt::format("trust store missing ({}): no key is authorised on this runtime", path.string()));
  if (file.status == files::TextFile::Status::Failed)
    return make_error(fmt::format("trust store illeggibile ({}): {}", path.string(), file.error));
  auto doc = json::parse(file.text);
  if (!doc) return make_error(fmt::format("trust store not valid ({}): invalid JSON: {}", path.string(), doc.error()));
  const Json& root = *doc;
  if (!root.is_object() || !root.contains("keys") || !root["keys"].is_array())
    return make_error(fmt::format("trust store not valid ({}): the \"keys\" array is missing", path.string()));

  TrustStore store;
  for (const Json& element : root["keys"]) {
    // A missing keyId becomes "", which can never equal a derived "ed25519:" id, so the entry ends
    // up as a warning.
    std::string id = get_json_string_field(element, "keyId").value_or("");
    std::optional<std::string> warning;
    if (auto public_key = get_json_string_field(element, "publicKey")) {
      auto key = validate_public_key(*public_key);
      if (!key)
        warning = entry_warning(id, key.error());
      else if (key->key_id != id)
        warning = entry_warning(id, fmt::format("the keyId does not match the public key (expected {})", key->key_id));
    } else {
      warning = entry_warning(id, "publicKey missing");
    }
    if (warning) {
      store.warnings.push_back(std::move(*warning));
      ++store.invalid_count;
    } else {
      // Status is not examined here: revoked entries are kept too, so whoever uses a key must also
      // ask trust_status_is_active.
      store.entries.push_back(element);
    }
  }
  return store;
}

Result<TrustStore> load_trust_store_for_cli(const fs::path& path, bool must_exist) {
  // Tested first because load_trust_store treats an absent file as an error, whereas a first add
  // has to start from an empty store.
  if (files::path_is_absent(path)) {
    if (must_exist) return make_error(fmt::format("trust store assente ({})", path.string()));
    return TrustStore{};
  }
  auto store = load_trust_store(path);
  if (!store) return store;
  // Saving writes only entries, so going on would delete the invalid ones from the file.
  if (store->invalid_count > 0) {
    for (const auto& w : store->warnings) diag::stderr_line("warning: " + w);
    return make_error(fmt::format(
        "the trust store contains {} invalid entries: fix them by hand before changing it (the file is left untouched)",
        store->invalid_count));
  }
  return store;
}

// Returns the first match. An entry without a text keyId yields an empty optional, which equals no
// key_id, not even "".
const Json* find_trust_entry(const std::vector<Json>& entries, std::string_view key_id) {
  for (const Json& e : entries)
    if (get_json_string_field(e, "keyId") == key_id) return &e;
  return nullptr;
}

Json* find_trust_entry(std::vector<Json>& entries, std::string_view key_id) {
  // as_const selects the const overload and keeps this one from calling itself. Dropping const is
  // valid since the vector passed in is not const; the pointer lasts only until entries grows.
  return const_cast<Json*>(find_trust_entry(std::as_const(entries), key_id));
}

Result<AddedKey> add_trust_entry(TrustStore& store, std::string_view public_key,
                                 std::optional<std::string_view> declared_key_id, std::string_view owner) {
  std::string_view trimmed_owner = text::trim(owner);
  if (trimmed_owner.empty()) return make_error("owner required: say whose key this is (--owner)");
  auto key = validate_public_key(public_key);
  if (!key) return std::move(key).take_error();
  if (declared_key_id) {
    std::string_view declared = text::trim(*declared_key_id);
    // A blank declared id counts as not given.
    if (!declared.empty() && declared != key->key_id)
      return make_error(fmt::format("the declared keyId ({}) does not match the public key ({}): entry refused",
                                    declared, key->key_id));
  }
  // An active key is reported as already present and left as it is, including its owner; one with
  // another status is refused, so adding a revoked key cannot bring it back.
  if (const Json* existing = find_trust_entry(store.entries, key->key_id)) {
    if (trust_status_is_active(*existing)) return AddedKey{true, key->key_id};
    return make_error(fmt::format(
        "la chiave {} è presente con stato '{}': non viene riattivata. Se è davvero voluto, modifica a mano il trust "
        "store.",
        key->key_id, get_json_string_field(*existing, "status").value_or("")));
  }
  Json entry = Json::object();
  entry["keyId"] = key->key_id;
  entry["publicKey"] = std::string(text::trim(public_key));
  entry["owner"] = std::string(trimmed_owner);
  entry["status"] = "active";
  entry["addedAt"] = wall_clock::rfc3339_utc_now();
  store.entries.push_back(std::move(entry));
  return AddedKey{false, key->key_id};
}

Result<bool> revoke_trust_entry(TrustStore& store, std::string_view key_id) {
  Json* entry = find_trust_entry(store.entries, key_id);
  if (entry == nullptr) return make_error(fmt::format("key '{}' is not in the trust store", key_id));
  // Returning early keeps the first revokedAt. The entry is marked and not removed, because
  // add_trust_entry needs to find it to refuse the key later.
  if (get_json_string_field(*entry, "status") == "revoked") return false;
  (*entry)["status"] = "revoked";
  (*entry)["revokedAt"] = wall_clock::rfc3339_utc_now();
  return true;
}

Result<void> save_trust_store(const TrustStore& store, const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty() && files::path_is_absent(parent)) {
    auto created = create_folders(parent);
    if (!created) return created;
  }
  Json document = Json::object();
  document["keys"] = Json::array();
  for (const Json& e : store.entries) document["keys"].push_back(e);
  std::string text = json::to_indented(document);

  std::optional<files::ReplaceFailure> failed = files::replace_file(path, text, temporary_name(path));
  if (!failed) return {};
  if (failed->step == files::ReplaceFailure::Step::rename)
    return make_error(fmt::format("writing the trust store ({}): {}", path.string(), files::system_error_text(failed->error)));
  return make_error(fmt::format("scrittura {}: {}", failed->path, files::system_error_text(failed->error)));
}

Result<TrustStoreLock> lock_trust_store(const fs::path& store_path, bool create_folder) {
  fs::path folder = parent_folder(store_path);
  if (files::path_is_absent(folder)) {
    // This is a success that holds no lock, so a good result alone does not prove that a lock is
    // held.
    if (!create_folder) return TrustStoreLock();
    auto created = create_folders(folder);
    if (!created) return std::move(created).take_error();
  }
  // The folder is locked and not the file because each save renames a new file over the store, and
  // a lock on the old file would not hold back a command that opens the new one.
  return files::DirectoryLock::acquire(folder);
}

}  // namespace velmora::admission
