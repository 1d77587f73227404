#pragma once
// The local trust store: the Ed25519 public keys whose artifact signatures this runner
// accepts. Entries are kept as whole JSON objects so members we do not know survive a save.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/directory_lock.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora::admission {

struct TrustStore {
  std::vector<json::Json> entries;    // the valid entries, in file order
  std::vector<std::string> warnings;  // one per invalid entry, in file order
  std::size_t invalid_count = 0;
};

struct ValidatedKey {
  std::string bytes;   // the 32 raw key bytes
  std::string key_id;  // "ed25519:" + SHA-256 hex of the bytes
};

struct AddedKey {
  bool already_present = false;
  std::string key_id;
};

// home/.velmora/trust-store.json (relative to the current directory without a home).
std::filesystem::path trust_store_path();

// The store a run consults. Invalid entries are left out and reported as warnings.
Result<TrustStore> load_trust_store(const std::filesystem::path& path);
// The store a command changes: refused while it has invalid entries (their warnings are
// printed); a missing file is an empty store unless must_exist.
Result<TrustStore> load_trust_store_for_cli(const std::filesystem::path& path, bool must_exist);

Result<ValidatedKey> validate_public_key(std::string_view text);

Result<AddedKey> add_trust_entry(TrustStore& store, std::string_view public_key,
                                 std::optional<std::string_view> declared_key_id, std::string_view owner);
// true when the entry changed; false when it was already revoked.
Result<bool> revoke_trust_entry(TrustStore& store, std::string_view key_id);

// Writes {"keys": [...]} indented, through a fresh temporary file in the same folder that
// is synced and renamed over the store. Callers that read, change and save hold a
// TrustStoreLock for the whole sequence.
Result<void> save_trust_store(const TrustStore& store, const std::filesystem::path& path);

const json::Json* find_trust_entry(const std::vector<json::Json>& entries, std::string_view key_id);
json::Json* find_trust_entry(std::vector<json::Json>& entries, std::string_view key_id);
std::optional<std::string> get_json_string_field(const json::Json& object, std::string_view name);

// Whether an entry's status lets its key sign: "active", or no text status at all.
bool trust_status_is_active(const json::Json& entry);

// Exclusive advisory lock (flock on the store's folder) held from loading to saving, so
// that two commands changing the store at once cannot lose each other's change.
using TrustStoreLock = files::DirectoryLock;
// With create_folder, a missing folder is created first ("creating folder {}: {}" on
// failure); without it, a missing folder means there is nothing to lock.
Result<TrustStoreLock> lock_trust_store(const std::filesystem::path& store_path, bool create_folder);

}  // namespace velmora::admission
