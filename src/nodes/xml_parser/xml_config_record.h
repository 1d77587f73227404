#pragma once
// The strict reading of the XML nodes' settings records from a node's `config`: members by
// name (unknown ones ignored) or, where a record allows it, by position; a member given twice
// in the artifact's text is refused (the spec envelope lists such members, since the parsed
// document keeps only one); texts must be strings and flags booleans.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::nodes::xml_parser {

// Reads one member: its index in the record, its value and its pointer in the envelope.
template <class T>
using ConfigMemberReader = Result<void> (*)(const plan::NodeSpec& spec, std::size_t i, const json::Json& value,
                                            const std::string& pointer, T& out);

// `pointer` is where the record sits in the envelope ("/config", "/config/flows/0").
// `array_form` allows the positional form (at most N elements, missing ones keep defaults).
template <class T, std::size_t N>
Result<T> read_config_record(const plan::NodeSpec& spec, const json::Json& v, const std::string& pointer,
                             std::string_view struct_name, const std::array<std::string_view, N>& names,
                             bool array_form, ConfigMemberReader<T> read, T out = T{}) {
  if (array_form && v.is_array()) {
    if (v.size() > N) return make_error(json::invalid_length(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = read(spec, i, v[i], pointer + "/" + std::to_string(i), out); !r) return std::move(r).take_error();
    }
    return out;
  }
  if (!v.is_object()) return make_error(json::invalid_type(json::describe(v), struct_name));
  for (std::size_t i = 0; i < N; ++i) {
    const std::string member_pointer = pointer + "/" + std::string(names[i]);
    if (spec.member_repeated(member_pointer)) return make_error(json::duplicate_field(names[i]));
    auto it = v.find(names[i]);
    if (it == v.end()) continue;
    if (auto r = read(spec, i, *it, member_pointer, out); !r) return std::move(r).take_error();
  }
  return out;
}

inline Result<void> read_config_text(const json::Json& v, std::string& out) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  out = v.get<std::string>();
  return {};
}

inline Result<void> read_config_flag(const json::Json& v, bool& out) {
  if (!v.is_boolean()) return make_error(json::invalid_type(json::describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

inline Result<void> require_config_list(const json::Json& v) {
  if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
  return {};
}

// A JSON array of records, each read by `read_one` with its pointer.
template <class E>
using ElementReader = Result<E> (*)(const plan::NodeSpec& spec, const json::Json& v, const std::string& pointer);

template <class E>
Result<void> read_config_elements(const plan::NodeSpec& spec, const json::Json& v, const std::string& pointer,
                                  ElementReader<E> read_one, std::vector<E>& out) {
  if (auto r = require_config_list(v); !r) return r;
  out.clear();
  for (std::size_t k = 0; k < v.size(); ++k) {
    auto e = read_one(spec, v[k], pointer + "/" + std::to_string(k));
    if (!e) return std::move(e).take_error();
    out.push_back(std::move(*e));
  }
  return {};
}

}  // namespace velmora::nodes::xml_parser
