#pragma once
// A node's settings envelope and the getters node bodies read it through. Getters never
// fail on a wrong JSON type: they fall back to the caller's default. Every prop asked for is
// remembered, so a node can report the props it received but never read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/json.h"
#include "plan/name_map.h"

namespace velmora::plan {

class NodeSpec {
 public:
  NodeSpec() = default;
  NodeSpec(const NodeSpec& other);
  NodeSpec& operator=(const NodeSpec& other);

  const json::Json& props() const { return props_; }  // always an object
  const json::Json& config() const { return config_; }
  const json::Json& resource() const { return resource_; }
  const std::string& resource_id() const { return resource_id_; }
  // Members the artifact's text gave more than once inside this envelope, by their JSON
  // Pointers from the envelope ("/props/fields/0/name"): the document keeps only their last
  // value, so the run preparation records them in the envelope's kRepeatedMembersKey.
  const std::vector<std::string>& repeated_members() const { return repeated_members_; }
  bool member_repeated(std::string_view pointer) const;

 private:
  friend Result<NodeSpec> read_node_spec(const json::Json& spec);

  friend const json::Json* get_prop(const NodeSpec& spec, std::string_view name);
  friend std::string unused_props_line(const NodeSpec& spec, std::string_view kind, std::string_view node_id);

  json::Json props_ = json::Json::object();
  json::Json config_;
  json::Json resource_;
  std::string resource_id_;
  std::vector<std::string> repeated_members_;
  mutable std::mutex read_mutex_;
  mutable NameSet read_props_;
};

// The envelope member that lists repeated members (an array of JSON Pointer texts).
inline constexpr std::string_view kRepeatedMembersKey = "repeatedMembers";

// Fails only on a null envelope; an envelope that is not an object gives an empty spec.
Result<NodeSpec> read_node_spec(const json::Json& spec);

// A text member of the envelope's props, when it is a JSON string; reads no NodeSpec, so
// nothing is marked read. For looking at a node before it runs.
const std::string* envelope_prop_text(const json::Json& spec, std::string_view name);
// Whether that text is exactly `expected`.
bool envelope_prop_is(const json::Json& spec, std::string_view name, std::string_view expected);
// A node's run options ("advanced"): the envelope's config.advanced when present (an object,
// else no options at all), otherwise the plan node's config.advanced when it is an object;
// nullptr when there is none.
const json::Json* envelope_advanced_options(const json::Json& config, const json::Json& spec);

// Marks the name read (present or not) and returns props[name].
const json::Json* get_prop(const NodeSpec& spec, std::string_view name);
// Text of the prop, trimmed (Unicode white space); secret-bearing names resolved. Absent,
// null, array, object or blank give the default exactly as given.
std::string read_prop_text(const NodeSpec& spec, std::string_view name, std::string_view fallback);
std::uint64_t read_prop_unsigned(const NodeSpec& spec, std::string_view name, std::uint64_t fallback);
// bool as is; integers != 0 (beyond i64 and floats: default); texts 1/true/yes/on and
// 0/false/no/off in any ASCII case, blank text false; anything else the default.
bool read_prop_bool(const NodeSpec& spec, std::string_view name, bool fallback);
// The prop's text split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> read_prop_list(const NodeSpec& spec, std::string_view name);
// The prop `table`, trimmed; "required field 'table' missing or empty" otherwise.
Result<std::string> read_table_prop(const NodeSpec& spec);
// A member of the resource object, trimmed and secret-resolved; not marked read.
std::string read_resource_text(const NodeSpec& spec, std::string_view name, std::string_view fallback);
std::uint64_t read_resource_connect_timeout(const NodeSpec& spec, std::uint64_t fallback);

// "[spec][{kind}] {id}: {n} props received, all used" or "..., unused: {sorted names}".
std::string unused_props_line(const NodeSpec& spec, std::string_view kind, std::string_view node_id);
// Writes that line to standard error in one piece.
void report_unused_props(const NodeSpec& spec, std::string_view kind, std::string_view node_id);

// bool "true"/"false", numbers as the JSON writer prints them, strings as they are;
// nullopt for null, arrays and objects.
std::optional<std::string> json_value_to_text(const json::Json& v);
// A non-negative integer number, or a text that trimmed is an optional "+" and digits that
// fit 64 bits.
std::optional<std::uint64_t> json_as_unsigned(const json::Json& v);

bool is_secret_prop(std::string_view name);
// For a secret-bearing name: ${NAME} references resolved and the result registered for
// masking; any other name: the text unchanged.
std::string resolve_secret_prop(std::string_view name, std::string text);

}  // namespace velmora::plan
