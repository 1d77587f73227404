/*
 * Turns a union node's config into settings, refusing the first wrong value with an error. One
 * generic record reader handles both the outer config and each entry of its field list, accepting
 * an object or a positional array. It passes each value with its position to a member function,
 * which checks the type and stores it. Positions therefore tie the name tables, the array form and
 * the member functions together. Strings such as the mode are checked here for type only, not for
 * known words.
 */
#include "nodes/union/union_settings.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace velmora::nodes::union_ {

namespace {

using json::Json;

Result<std::string> union_read_text(const Json& v) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  return v.get<std::string>();
}

// Every value must be text; one that is not refuses the whole map.
Result<plan::NameMap<std::string>> union_read_text_map(const Json& v) {
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), "a map"));
  plan::NameMap<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto text = union_read_text(it.value());
    if (!text) return std::move(text).take_error();
    out[it.key()] = std::move(*text);
  }
  return out;
}

// Members by position for the array form; the object form looks them up by name. `pointer`
// is where the record sits in the envelope, for the repeated-member record.
template <class T, std::size_t N>
Result<T> union_read_record(const plan::NodeSpec& spec, const Json& v, const std::string& pointer,
                            std::string_view struct_name, const std::array<std::string_view, N>& names,
                            std::size_t required,
                            Result<void> (*read)(const plan::NodeSpec& spec, std::size_t i, const Json& v, T& out)) {
  // Members not given keep the defaults of T. Only the first `required` names must be present, so
  // required members have to lead the table. For a field entry, where one is required, ["id"] is
  // accepted with an empty mapping and [] is refused.
  T out{};
  if (v.is_array()) {
    // An array that is too long is refused before any element is read, while one that is too short
    // is refused only after its elements were read, so a wrong type is reported first.
    if (v.size() > N) return make_error(json::invalid_length(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = read(spec, i, v[i], out); !r) return std::move(r).take_error();
    }
    if (v.size() < required) {
      return make_error(json::invalid_length(v.size(), std::string(struct_name) + " with " + std::to_string(N) + " elements"));
    }
    return out;
  }
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), struct_name));
  // Walks the name table, not the object, so errors come in table order and unknown members are
  // never looked at.
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    // Repetition is asked of the spec by path, for example "/config/fields/0/name", and comes
    // before the lookup so that a repeated member is refused whatever its value.
    if (spec.member_repeated(pointer + "/" + std::string(name))) return make_error(json::duplicate_field(name));
    auto it = v.find(name);
    if (it == v.end()) {
      if (i < required) return make_error(json::missing_field(name));
      continue;
    }
    if (auto r = read(spec, i, *it, out); !r) return std::move(r).take_error();
  }
  return out;
}

// The order is part of the format: it gives the meaning of each array position and the indexes the
// member functions test. Reordering a table means changing those functions too.
constexpr std::array<std::string_view, 2> kUnionFieldMembers = {"name", "from"};
constexpr std::array<std::string_view, 7> kUnionConfigMembers = {
    "mode", "fields", "missing_field", "add_source_field", "source_field_name", "zip_mismatch", "handle_labels"};

Result<void> union_read_field_member(const plan::NodeSpec&, std::size_t i, const Json& v, UnionField& out) {
  if (i == 0) {
    auto t = union_read_text(v);
    if (!t) return std::move(t).take_error();
    out.name = std::move(*t);
    return {};
  }
  auto m = union_read_text_map(v);
  if (!m) return std::move(m).take_error();
  out.from = std::move(*m);
  return {};
}

Result<void> union_read_config_member(const plan::NodeSpec& spec, std::size_t i, const Json& v, UnionSettings& out) {
  switch (i) {
    case 1: {
      if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
      for (std::size_t k = 0; k < v.size(); ++k) {
        // The entry's index extends the path, so repeated members are found inside the right
        // entry.
        auto f = union_read_record<UnionField>(spec, v[k], "/config/fields/" + std::to_string(k),
                                               "struct UnionField", kUnionFieldMembers, 1, union_read_field_member);
        if (!f) return std::move(f).take_error();
        out.fields.push_back(std::move(*f));
      }
      return {};
    }
    case 3:
      if (!v.is_boolean()) return make_error(json::invalid_type(json::describe(v), "a boolean"));
      out.add_source_field = v.get<bool>();
      return {};
    case 6: {
      auto m = union_read_text_map(v);
      if (!m) return std::move(m).take_error();
      out.handle_labels = std::move(*m);
      return {};
    }
    default: {
      auto t = union_read_text(v);
      if (!t) return std::move(t).take_error();
      // Positions 0, 2, 4 and 5 are the text members; 1, 3 and 6 have their own cases above. A new
      // member would land on `zip_mismatch` unless it gets a branch.
      std::string* target = i == 0 ? &out.mode : i == 2 ? &out.missing_field : i == 4 ? &out.source_field_name : &out.zip_mismatch;
      *target = std::move(*t);
      return {};
    }
  }
}

}  // namespace

// No member is required, so an empty object or array yields the defaults.
Result<UnionSettings> read_union_settings(const plan::NodeSpec& spec) {
  return union_read_record<UnionSettings>(spec, spec.config(), "/config", "struct UnionConfig", kUnionConfigMembers, 0,
                                          union_read_config_member);
}

// Returns a reference into one of the two arguments, so both must outlive its use; a temporary
// handle must not be passed if the result is kept.
const std::string& union_handle_label(const UnionSettings& settings, const std::string& handle) {
  auto it = settings.handle_labels.find(handle);
  return it == settings.handle_labels.end() ? handle : it->second;
}

}  // namespace velmora::nodes::union_
