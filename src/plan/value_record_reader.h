#pragma once
// Reads a record from a JSON value already parsed (a node's config), in either of its forms:
// an object (members walked in their order, unknown ones skipped, required ones missing
// reported in member order) or a positional array of the member values in member order.
// The first failure is the one message; no position is reported, since the value carries
// none. Messages are worded as every typed reader words them (json::invalid_type ...).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora::plan {

template <class T>
struct ValueMember {
  std::string_view name;
  bool required;  // absent (or cut from the end of the array form) is an error
  Result<void> (*read)(const json::Json& value, T& out);
};

// The array form must hold at least `array_min` elements (optional members included) and at
// least every required one; a shorter array gives "invalid length" once the elements it has
// were read.
template <class T>
Result<T> read_value_record(const json::Json& value, std::string_view record_name, std::string_view length_text,
                            std::span<const ValueMember<T>> members, std::size_t array_min = 0) {
  T out{};
  if (value.is_array()) {
    const std::size_t found = value.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i >= found) {
        if (found < array_min) return make_error(json::invalid_length(found, length_text));
        for (std::size_t j = i; j < members.size(); ++j) {
          if (members[j].required) return make_error(json::invalid_length(found, length_text));
        }
        return out;
      }
      if (auto r = members[i].read(value[i], out); !r) return std::move(r).take_error();
    }
    if (found > members.size()) return make_error(json::invalid_length(found, "fewer elements in array"));
    return out;
  }
  if (!value.is_object()) return make_error(json::invalid_type(json::describe(value), record_name));
  std::vector<bool> seen(members.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != it.key()) continue;
      if (seen[i]) return make_error(json::duplicate_field(members[i].name));
      seen[i] = true;
      if (auto r = members[i].read(it.value(), out); !r) return std::move(r).take_error();
      break;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen[i]) return make_error(json::missing_field(members[i].name));
  }
  return out;
}

// Member readers for the common kinds: `{"name", true, value_text<T, &T::name>}`.
template <class T, std::string T::*M>
Result<void> value_text(const json::Json& v, T& out) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  out.*M = v.get_ref<const std::string&>();
  return {};
}

// A string, or null for absent.
template <class T, std::optional<std::string> T::*M>
Result<void> value_optional_text(const json::Json& v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  out.*M = v.get_ref<const std::string&>();
  return {};
}

template <class T, bool T::*M>
Result<void> value_bool(const json::Json& v, T& out) {
  if (!v.is_boolean()) return make_error(json::invalid_type(json::describe(v), "a boolean"));
  out.*M = v.get<bool>();
  return {};
}

// A JSON array whose elements are each read by `read_one`; anything else is "expected a
// sequence".
template <class E, class ReadOne>
Result<std::vector<E>> read_value_list(const json::Json& v, ReadOne read_one) {
  if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<E> out;
  out.reserve(v.size());
  for (const json::Json& element : v) {
    Result<E> e = read_one(element);
    if (!e) return std::move(e).take_error();
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace velmora::plan
