#pragma once
// Reading of a typed settings record held whole in a node's config (or in any JSON value
// already parsed): the object form (members by name, unknown ones skipped) or the positional
// array form (members in declared order, trailing ones may be cut, more than declared
// refused). JSON types are strict; the first failure is the one message, worded as every
// typed reader words it (json::invalid_type ...), with no position since the value carries
// none.
//
// The document keeps only the last value of a repeated member, so a repeat is learned from
// the envelope's record of repeated members: each reader knows where it stands in the
// envelope (a JSON Pointer) and asks the spec there. Without a spec no repeat is known.
//
// The records of the node kinds differ only in the rules of SettingsRecord: which members
// are required, how short the array form may be, whether an array is a form at all, and in
// which order members and repeats are looked at (which decides the message when a record
// has more than one fault).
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
    // Without a spec the pointer is never asked for: values read per row skip building it.
    if (!spec) return {};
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
  SettingsAt child(std::size_t index) const { return spec ? child(std::to_string(index)) : SettingsAt{}; }
  bool repeated(std::string_view member) const { return spec && spec->member_repeated(child(member).pointer); }
};

template <class T>
struct SettingsMember {
  std::string_view name;
  Result<void> (*read)(const SettingsAt& at, const json::Json& value, T& out);
  bool required = false;  // absent (or cut from the end of the array form) is an error
};

// The order the object form is looked at in.
enum class MemberWalk {
  document,      // the document's members in its order; a repeat is refused as its member is met
  declared,      // the record's members in declared order; a repeat is refused as its member is met
  repeats_first  // every repeat refused first (declared order), then the document's members in its order
};

struct SettingsRecord {
  std::string_view name;        // "struct X": what any other JSON type was expected to be
  std::string_view short_text;  // "struct X with N elements": what a too short array was expected to be
  // The array form holds at least this many elements (optional members included) and at
  // least every required one; a shorter array is refused once the elements it has were read.
  std::size_t array_min = 0;
  bool array_form = true;  // otherwise an array is of the wrong type
  // An array longer than the record is refused before its elements are read; otherwise
  // after the record's elements were read.
  bool long_array_first = true;
  MemberWalk walk = MemberWalk::document;
};

// The rules of the records a plan's values are made of: the array form's elements are read
// before a longer array is refused, and `array_min` (with the required members) bounds a
// shorter one.
constexpr SettingsRecord value_record(std::string_view name, std::string_view short_text, std::size_t array_min = 0,
                                      MemberWalk walk = MemberWalk::document) {
  return {.name = name, .short_text = short_text, .array_min = array_min, .long_array_first = false, .walk = walk};
}

template <class T>
Result<T> read_settings_record(const SettingsAt& at, const json::Json& value, const SettingsRecord& record,
                               std::span<const SettingsMember<T>> members) {
  T out{};
  const std::size_t n = members.size();
  if (record.array_form && value.is_array()) {
    const std::size_t found = value.size();
    const auto too_long = [&] { return make_error(json::invalid_length(found, "fewer elements in array")); };
    if (record.long_array_first && found > n) return too_long();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= found) {
        if (found < record.array_min) return make_error(json::invalid_length(found, record.short_text));
        for (std::size_t j = i; j < n; ++j) {
          if (members[j].required) return make_error(json::invalid_length(found, record.short_text));
        }
        return out;
      }
      if (auto r = members[i].read(at.child(i), value[i], out); !r) return std::move(r).take_error();
    }
    if (found > n) return too_long();
    return out;
  }
  if (!value.is_object()) return make_error(json::invalid_type(json::describe(value), record.name));
  std::vector<bool> seen(n, false);
  const auto refuse_repeat = [&](std::size_t i) -> Result<void> {
    if (at.repeated(members[i].name)) return make_error(json::duplicate_field(members[i].name));
    return {};
  };
  const auto read_member = [&](std::size_t i, const json::Json& v) -> Result<void> {
    seen[i] = true;
    return members[i].read(at.child(members[i].name), v, out);
  };
  if (record.walk == MemberWalk::declared) {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = refuse_repeat(i); !r) return std::move(r).take_error();
      auto it = value.find(members[i].name);
      if (it == value.end()) continue;
      if (auto r = read_member(i, *it); !r) return std::move(r).take_error();
    }
  } else {
    if (record.walk == MemberWalk::repeats_first) {
      for (std::size_t i = 0; i < n; ++i) {
        if (auto r = refuse_repeat(i); !r) return std::move(r).take_error();
      }
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < n; ++i) {
        if (members[i].name != it.key()) continue;
        if (record.walk == MemberWalk::document) {
          if (auto r = refuse_repeat(i); !r) return std::move(r).take_error();
        }
        if (auto r = read_member(i, it.value()); !r) return std::move(r).take_error();
        break;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (members[i].required && !seen[i]) return make_error(json::missing_field(members[i].name));
  }
  return out;
}

// Member readers for the common kinds: `{"name", settings_text<T, &T::name>}`.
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

// Any JSON number, integers taken as the same floating-point value.
template <class T, double T::*M>
Result<void> settings_number(const SettingsAt&, const json::Json& v, T& out) {
  if (!v.is_number()) return make_error(json::invalid_type(json::describe(v), "f64"));
  out.*M = v.template get<double>();
  return {};
}

// Any JSON value kept as it is; null gives none.
template <class T, std::optional<json::Json> T::*M>
Result<void> settings_optional_json(const SettingsAt&, const json::Json& v, T& out) {
  if (v.is_null()) {
    (out.*M).reset();
  } else {
    out.*M = v;
  }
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
template <class T, class E, auto M, Result<E> (*ReadOne)(const SettingsAt&, const json::Json&)>
Result<void> settings_list(const SettingsAt& at, const json::Json& v, T& out) {
  auto list = read_settings_list<E>(at, v, ReadOne);
  if (!list) return std::move(list).take_error();
  out.*M = std::move(*list);
  return {};
}

// The same where null stands for none (an empty list, or no list at all).
template <class T, class E, auto M, Result<E> (*ReadOne)(const SettingsAt&, const json::Json&)>
Result<void> settings_nullable_list(const SettingsAt& at, const json::Json& v, T& out) {
  if (v.is_null()) {
    out.*M = {};
    return {};
  }
  return settings_list<T, E, M, ReadOne>(at, v, out);
}

// One text of a list of texts.
inline Result<std::string> read_settings_string(const SettingsAt&, const json::Json& v) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  return v.get<std::string>();
}

// A JSON object whose members are each a record read by `read_one`, into a map by key. With
// `refuse_repeated_keys`, a key given twice is refused as a member of a record would be.
template <class Map, class ReadOne>
Result<void> read_settings_map(const SettingsAt& at, const json::Json& v, ReadOne read_one, bool refuse_repeated_keys,
                               Map& out) {
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), "a map"));
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (refuse_repeated_keys && at.repeated(it.key())) return make_error(json::duplicate_field(it.key()));
    auto e = read_one(at.child(it.key()), it.value());
    if (!e) return std::move(e).take_error();
    out[it.key()] = std::move(*e);
  }
  return {};
}

}  // namespace velmora::plan
