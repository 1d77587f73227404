#include "base/secrets.h"

#include <atomic>
#include <mutex>

#include "base/credential_store.h"
#include "base/environment.h"
#include "base/references.h"
#include "base/text.h"

namespace velmora::secrets {
namespace {

// Installed once before the run's threads exist and only read afterwards; the atomic
// pointer gives readers a lock-free, properly published view.
std::atomic<const std::set<std::string>*> g_declared_names{nullptr};

struct MaskList {
  std::mutex lock;
  std::vector<std::string> values;  // longest first, equal lengths in registration order
};

MaskList& mask_list() {
  static MaskList list;
  return list;
}

// Set once the first value is registered and never cleared: until then every event and
// message of the run can skip the list's lock altogether.
std::atomic<bool> g_any_registered{false};

}  // namespace

void install_declared_secret_names(std::set<std::string> names) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives until the process ends: readers on runtime threads may hold the pointer.
    g_declared_names.store(new std::set<std::string>(std::move(names)), std::memory_order_release);
  });
}

bool secret_name_allowed(std::string_view name) {
  const std::set<std::string>* declared = g_declared_names.load(std::memory_order_acquire);
  return declared == nullptr || declared->count(std::string(name)) > 0;
}

std::string resolve_secret_placeholders(std::string_view text) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  return text::replace_references(text, [](std::string_view name) -> std::optional<std::string> {
    if (!secret_name_allowed(name)) return std::nullopt;
    std::optional<std::string> value;
    if (auto env = env::env_text(name); env && !env->empty())
      value = std::move(env);
    else
      value = CredentialStore::lookup(name);
    if (value) register_secret(*value);
    return value;
  });
}

void register_secret(std::string_view value) {
  if (text::count_scalars(value) < 4) return;
  MaskList& list = mask_list();
  std::lock_guard guard(list.lock);
  for (const auto& existing : list.values)
    if (existing == value) return;
  list.values.emplace_back(value);
  std::stable_sort(list.values.begin(), list.values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  g_any_registered.store(true, std::memory_order_release);
}

bool any_secret_registered() { return g_any_registered.load(std::memory_order_acquire); }

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  if (!any_secret_registered()) return out;
  MaskList& list = mask_list();
  std::lock_guard guard(list.lock);
  for (const auto& secret : list.values) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return out;
}

std::vector<std::string> registered_secrets() {
  MaskList& list = mask_list();
  std::lock_guard guard(list.lock);
  return list.values;
}

}  // namespace velmora::secrets
