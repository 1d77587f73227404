#pragma once
// Pieces shared by the readers of tagged records in the plan (expressions, script statements):
// the kind tag, the list of accepted names in error texts, the array-form length texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "base/json.h"

namespace velmora::expr {

// "1 element in sequence", "{} elements in sequence".
std::string elements_in_sequence(std::size_t n);

// Reads a kind tag. `names` lists every accepted name, `names_per_kind` consecutive names per
// kind (kind i owns names[i * names_per_kind ...]); matching is exact. A nested tag may also be
// the kind's number. Gives the kind number, or the reader's error text.
Result<std::size_t> read_kind_tag(const json::Json& tag, bool nested, std::span<const std::string_view> names,
                                  std::size_t names_per_kind);

// One member of a record kind and the type its reader reads it as.
template <class Type>
struct RecordMember {
  std::string_view name;
  Type type;
};

// The members of one kind (the first `count` of `members`) and its array-form length text.
template <class Type, std::size_t N>
struct RecordKind {
  std::array<RecordMember<Type>, N> members;
  std::size_t count;
  std::string_view length_text;
};

// Reads one record of a tagged enum: a JSON object whose member "kind" is the tag (other
// members in any order, unknown ones ignored) or an array [tag, members in declared order].
// `kinds[k]` is the RecordKind of kind k. `read_member(member, json)` reads one member of the
// kind found and gives a Result of what slots[m] (an array of optionals) takes; `may_be_absent(member, array_form)` tells whether it may
// be missing. The first failure ends the reading. A missing member fails with "missing field"
// in the object form and, in the array form, with "invalid length" holding the position of
// the first member that may not be absent. Gives the kind number.
template <class KindSpecs, class Slots, class ReadMember, class MayBeAbsent>
Result<std::size_t> read_tagged_record(const json::Json& value, bool nested, std::span<const std::string_view> names,
                                       std::size_t names_per_kind, std::string_view enum_name, const KindSpecs& kinds,
                                       Slots& slots, ReadMember read_member, MayBeAbsent may_be_absent) {
  if (value.is_object()) {
    auto tag_it = value.find("kind");
    if (tag_it == value.end()) return make_error(json::missing_field("kind"));
    auto tag = read_kind_tag(*tag_it, nested, names, names_per_kind);
    if (!tag) return tag;
    const auto& spec = kinds[*tag];
    std::uint32_t present = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& name = it.key();
      if (name == "kind") continue;
      for (std::size_t m = 0; m < spec.count; ++m) {
        if (spec.members[m].name != name) continue;
        auto read = read_member(spec.members[m], it.value());
        if (!read) return std::move(read).take_error();
        slots[m].emplace(std::move(read).value());
        present |= 1u << m;
        break;
      }
    }
    for (std::size_t m = 0; m < spec.count; ++m) {
      if (!(present & (1u << m)) && !may_be_absent(spec.members[m], false)) {
        return make_error(json::missing_field(spec.members[m].name));
      }
    }
    return tag;
  }
  if (value.is_array()) {
    if (value.empty()) return make_error(json::missing_field("kind"));
    auto tag = read_kind_tag(value[0], nested, names, names_per_kind);
    if (!tag) return tag;
    const auto& spec = kinds[*tag];
    const std::size_t given = value.size() - 1;
    for (std::size_t m = 0; m < spec.count && m < given; ++m) {
      auto read = read_member(spec.members[m], value[m + 1]);
      if (!read) return std::move(read).take_error();
      slots[m].emplace(std::move(read).value());
    }
    for (std::size_t m = given; m < spec.count; ++m) {
      if (!may_be_absent(spec.members[m], true)) return make_error(json::invalid_length(m, spec.length_text));
    }
    if (given > spec.count) return make_error(json::invalid_length(given, elements_in_sequence(spec.count)));
    return tag;
  }
  return make_error(json::invalid_type(json::describe(value), fmt::format("internally tagged enum {}", enum_name)));
}

}  // namespace velmora::expr
