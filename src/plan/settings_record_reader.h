#pragma once
// Strict reading of a settings record held whole in a node's config: the object form (members
// in any order, unknown ones skipped, a member given twice refused) or the positional array
// form (members in declared order, trailing ones may be cut, more than declared refused).
// Every member is optional with the record's default; JSON types are strict.
//
// The config document keeps only the last value of a repeated member, so a repeat is learned
// from the envelope's record of repeated members: each reader knows where it stands in the
// envelope (a JSON Pointer) and asks the spec there.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::plan {

// Where a value sits in the settings envelope; `spec` may be null (no repeats known).
struct SettingsAt {
  const NodeSpec* spec = nullptr;
  std::string pointer;  // "/config/flows/0"

  SettingsAt child(std::string_view token) const {
    SettingsAt at{spec, pointer};
    at.pointer += '/';
    for (char c : token) {
      if (c == '~') {
        at.pointer += "~0";
      } else if (c == '/') {
        at.pointer += "~1";
      } else {
        at.pointer += c;
      }
    }
    return at;
  }
  SettingsAt child(std::size_t index) const { return child(std::to_string(index)); }
  bool repeated(std::string_view member) const { return spec && spec->member_repeated(child(member).pointer); }
};

template <class T>
struct SettingsMember {
  std::string_view name;
  Result<void> (*read)(const SettingsAt& at, const json::Json& value, T& out);
};

template <class T>
Result<T> read_settings_record(const SettingsAt& at, const json::Json& value, std::string_view record_name,
                               std::span<const SettingsMember<T>> members) {
  T out{};
  if (value.is_array()) {
    if (value.size() > members.size()) return make_error(json::invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = members[i].read(at.child(i), value[i], out); !r) return std::move(r).take_error();
    }
    return out;
  }
  if (!value.is_object()) return make_error(json::invalid_type(json::describe(value), record_name));
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (const SettingsMember<T>& m : members) {
      if (m.name != it.key()) continue;
      if (at.repeated(m.name)) return make_error(json::duplicate_field(m.name));
      if (auto r = m.read(at.child(m.name), it.value(), out); !r) return std::move(r).take_error();
      break;
    }
  }
  return out;
}

// Member readers for the common kinds.
template <class T, std::string T::*M>
Result<void> settings_text(const SettingsAt&, const json::Json& v, T& out) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  out.*M = v.template get_ref<const std::string&>();
  return {};
}

// A text or null; null gives none.
template <class T, std::optional<std::string> T::*M>
Result<void> settings_optional_text(const SettingsAt&, const json::Json& v, T& out) {
  if (v.is_null()) {
    (out.*M).reset();
    return {};
  }
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  out.*M = v.template get_ref<const std::string&>();
  return {};
}

template <class T, bool T::*M>
Result<void> settings_bool(const SettingsAt&, const json::Json& v, T& out) {
  if (!v.is_boolean()) return make_error(json::invalid_type(json::describe(v), "a boolean"));
  out.*M = v.template get<bool>();
  return {};
}

// A JSON array whose elements are each read by `read_one(at_of_element, element)`.
template <class E, class ReadOne>
Result<std::vector<E>> read_settings_list(const SettingsAt& at, const json::Json& v, ReadOne read_one) {
  if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<E> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Result<E> e = read_one(at.child(i), v[i]);
    if (!e) return std::move(e).take_error();
    out.push_back(std::move(*e));
  }
  return out;
}

// A member holding a list of records, each read by ReadOne.
template <class T, class E, std::vector<E> T::*M, Result<E> (*ReadOne)(const SettingsAt&, const json::Json&)>
Result<void> settings_list(const SettingsAt& at, const json::Json& v, T& out) {
  auto list = read_settings_list<E>(at, v, ReadOne);
  if (!list) return std::move(list).take_error();
  out.*M = std::move(*list);
  return {};
}

// One text of a list of texts.
inline Result<std::string> read_settings_string(const SettingsAt&, const json::Json& v) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  return v.get<std::string>();
}

}  // namespace velmora::plan
