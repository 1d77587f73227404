/*
 * Turns a node's JSON envelope into a NodeSpec and reads typed settings out of it. read_node_spec
 * keeps the members whose shape fits. The prop getters go through get_prop, which records the name
 * under a mutex before the lookup, and unused_props_line later compares the recorded names with
 * the props received. The resource getters read the resource object directly and record nothing.
 */
#include "plan/node_spec.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/diagnostics.h"
#include "base/numbers.h"
#include "base/text.h"

namespace velmora::plan {

namespace {

constexpr std::array<std::string_view, 11> kSecretProps = {
    "token",       "password",      "smtpPass",          "authValue",          "hmacSecret",         "bearerToken",
    "apiKeyValue", "keyPassphrase", "oauth2AccessToken", "oauth2ClientSecret", "oauth2RefreshToken",
};

}  // namespace

// The new spec gets a mutex of its own, since a mutex cannot be copied. The source's lock covers
// read_props_ alone, because get_prop adds to that set even through a const reference; the other
// members do not change that way.
NodeSpec::NodeSpec(const NodeSpec& other)
    : props_(other.props_),
      config_(other.config_),
      resource_(other.resource_),
      resource_id_(other.resource_id_),
      repeated_members_(other.repeated_members_) {
  std::lock_guard lock(other.read_mutex_);
  read_props_ = other.read_props_;
}

NodeSpec& NodeSpec::operator=(const NodeSpec& other) {
  if (this == &other) return *this;
  props_ = other.props_;
  config_ = other.config_;
  resource_ = other.resource_;
  resource_id_ = other.resource_id_;
  repeated_members_ = other.repeated_members_;
  // The names pass through a local set so that the two mutexes are never held together. Holding
  // both would let a = b on one thread and b = a on another block each other for good.
  NameSet read;
  {
    std::lock_guard lock(other.read_mutex_);
    read = other.read_props_;
  }
  std::lock_guard lock(read_mutex_);
  read_props_ = std::move(read);
  return *this;
}

// The text comes back untrimmed and with placeholders unresolved, and a number gives nullptr where
// read_prop_text would turn it into text. The pointer leads into `spec`, so it must not outlive
// that document.
const std::string* envelope_prop_text(const json::Json& spec, std::string_view name) {
  if (!spec.is_object()) return nullptr;
  auto props = spec.find("props");
  if (props == spec.end() || !props->is_object()) return nullptr;
  auto it = props->find(std::string(name));
  if (it == props->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool envelope_prop_is(const json::Json& spec, std::string_view name, std::string_view expected) {
  const std::string* text = envelope_prop_text(spec, name);
  return text && *text == expected;
}

const json::Json* envelope_advanced_options(const json::Json& config, const json::Json& spec) {
  if (spec.is_object()) {
    auto spec_config = spec.find("config");
    if (spec_config != spec.end() && spec_config->is_object()) {
      auto advanced = spec_config->find("advanced");
      // Once the envelope has an `advanced` member the search ends here: a null there hides the
      // plan node's own options.
      if (advanced != spec_config->end()) return advanced->is_object() ? &*advanced : nullptr;
    }
  }
  if (config.is_object()) {
    auto advanced = config.find("advanced");
    if (advanced != config.end() && advanced->is_object()) return &*advanced;
  }
  return nullptr;
}

Result<NodeSpec> read_node_spec(const json::Json& spec) {
  if (spec.is_null())
    return make_error(
        "spec missing in the plan: the studio must emit the spec envelope for every node (see docs/node-spec.md §2)");
  NodeSpec out;
  if (!spec.is_object()) return out;
  // props_ keeps its default empty object unless the envelope brings another object, so get_prop
  // can search it without checking the type. config_ and resource_ are taken whatever their type,
  // which is why the resource getters test is_object() first.
  if (auto it = spec.find("props"); it != spec.end() && it->is_object()) out.props_ = *it;
  if (auto it = spec.find("config"); it != spec.end()) out.config_ = *it;
  if (auto it = spec.find("resource"); it != spec.end()) out.resource_ = *it;
  if (auto it = spec.find("resourceId"); it != spec.end() && it->is_string()) out.resource_id_ = it->get<std::string>();
  if (auto it = spec.find(kRepeatedMembersKey); it != spec.end() && it->is_array()) {
    for (const json::Json& pointer : *it)
      if (pointer.is_string()) out.repeated_members_.push_back(pointer.get<std::string>());
  }
  return out;
}

// Pointers are compared as whole texts: "/props/fields" does not match a recorded
// "/props/fields/0/name".
bool NodeSpec::member_repeated(std::string_view pointer) const {
  return std::find(repeated_members_.begin(), repeated_members_.end(), pointer) != repeated_members_.end();
}

const json::Json* get_prop(const NodeSpec& spec, std::string_view name) {
  {
    std::lock_guard lock(spec.read_mutex_);
    // The search by string_view comes first so that a name already recorded costs no new
    // std::string; only the first read of a name allocates one.
    if (spec.read_props_.find(name) == spec.read_props_.end()) spec.read_props_.emplace(name);
  }
  // The lookup needs no lock because props_ changes only when the spec is assigned to. The
  // returned pointer leads into props_ and is good until then, or until the spec is destroyed.
  auto it = spec.props_.find(name);
  return it == spec.props_.end() ? nullptr : &*it;
}

std::optional<std::string> json_value_to_text(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case json::Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    // Unsigned numbers have a case of their own because one above INT64_MAX would come out
    // negative through int64_t: 18446744073709551615 would print as -1.
    case json::Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::Json::value_t::number_float: {
      std::string out;
      json::write_double(v.get<double>(), out);
      return out;
    }
    case json::Json::value_t::string:
      return v.get<std::string>();
    default:
      return std::nullopt;
  }
}

// A float matches none of the branches, so 5.0 gives nullopt just as -1 does, and the getters
// built on this then use their fallback. The text " 42 " is trimmed and gives 42.
std::optional<std::uint64_t> json_as_unsigned(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_string()) return numbers::parse_u64(text::trim(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// The name must match an entry exactly, case included: "smtpPass" is on the list, "smtppass" is
// not.
bool is_secret_prop(std::string_view name) {
  return std::find(kSecretProps.begin(), kSecretProps.end(), name) != kSecretProps.end();
}

std::string resolve_secret_prop(std::string_view name, std::string text) {
  if (!is_secret_prop(name)) return text;
  std::string resolved = secrets::resolve_secret_placeholders(text);
  // A secret written in the clear is as secret as one that came through a reference.
  secrets::register_secret(resolved);
  return resolved;
}

std::string read_prop_text(const NodeSpec& spec, std::string_view name, std::string_view fallback) {
  const json::Json* v = get_prop(spec, name);
  if (!v) return std::string(fallback);
  auto t = json_value_to_text(*v);
  if (!t) return std::string(fallback);
  std::string_view trimmed = text::trim(*t);
  // Blankness is tested before placeholders are resolved, so whatever the resolution gives is
  // returned without a second look at the fallback. The fallback itself is neither trimmed nor
  // resolved.
  if (trimmed.empty()) return std::string(fallback);
  return resolve_secret_prop(name, std::string(trimmed));
}

std::uint64_t read_prop_unsigned(const NodeSpec& spec, std::string_view name, std::uint64_t fallback) {
  const json::Json* v = get_prop(spec, name);
  if (!v) return fallback;
  return json_as_unsigned(*v).value_or(fallback);
}

bool read_prop_bool(const NodeSpec& spec, std::string_view name, bool fallback) {
  const json::Json* v = get_prop(spec, name);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // is_number_integer() also holds for unsigned documents: look at those first.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : u != 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_string()) {
    std::string word = text::ascii_lower(text::trim(v->get_ref<const std::string&>()));
    if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  }
  return fallback;
}

// A JSON array has no text form here, so it gives the same empty list as an absent prop, while the
// number 7 gives the single item "7".
std::vector<std::string> read_prop_list(const NodeSpec& spec, std::string_view name) {
  return text::split_comma_list(read_prop_text(spec, name, ""));
}

// Numbers and booleans count as table names through their text, so 12 gives "12". Null, arrays,
// objects and blank texts all end in the same error as an absent prop.
Result<std::string> read_table_prop(const NodeSpec& spec) {
  const json::Json* v = get_prop(spec, "table");
  if (v) {
    if (auto t = json_value_to_text(*v)) {
      std::string_view trimmed = text::trim(*t);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return make_error(fmt::format("required field '{}' missing or empty", "table"));
}

std::string read_resource_text(const NodeSpec& spec, std::string_view name, std::string_view fallback) {
  if (!spec.resource().is_object()) return std::string(fallback);
  auto it = spec.resource().find(name);
  if (it == spec.resource().end()) return std::string(fallback);
  auto t = json_value_to_text(*it);
  if (!t) return std::string(fallback);
  std::string_view trimmed = text::trim(*t);
  if (trimmed.empty()) return std::string(fallback);
  // Placeholders are resolved for every resource member, unlike props, where only secret-bearing
  // names are. Here the name decides just whether the result is registered for masking.
  std::string resolved = secrets::resolve_secret_placeholders(trimmed);
  if (is_secret_prop(name)) secrets::register_secret(resolved);
  return resolved;
}

std::uint64_t read_resource_connect_timeout(const NodeSpec& spec, std::uint64_t fallback) {
  if (!spec.resource().is_object()) return fallback;
  auto it = spec.resource().find("connectTimeout");
  if (it == spec.resource().end()) return fallback;
  return json_as_unsigned(*it).value_or(fallback);
}

std::string unused_props_line(const NodeSpec& spec, std::string_view kind, std::string_view node_id) {
  // The set is copied so that the lock is not held while the line is built; a name read after this
  // point may still be listed as unused.
  NameSet read;
  {
    std::lock_guard lock(spec.read_mutex_);
    read = spec.read_props_;
  }
  std::vector<std::string_view> unused;
  // Only received props are walked, so a name that was asked for but absent does not show up:
  // props a, b, c with a and d read give "3 props received, unused: b, c".
  for (const auto& [name, value] : spec.props_.items())
    if (read.find(name) == read.end()) unused.push_back(name);
  std::size_t count = spec.props_.size();
  if (unused.empty()) return fmt::format("[spec][{}] {}: {} props received, all used", kind, node_id, count);
  std::sort(unused.begin(), unused.end());  // string_view compares bytes as unsigned char
  return fmt::format("[spec][{}] {}: {} props received, unused: {}", kind, node_id, count, fmt::join(unused, ", "));
}

void report_unused_props(const NodeSpec& spec, std::string_view kind, std::string_view node_id) {
  diag::stderr_line(unused_props_line(spec, kind, node_id));
}

}  // namespace velmora::plan
