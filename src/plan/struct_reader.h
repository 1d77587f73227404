#pragma once
// Reads a record from a PullReader in either of its JSON forms: an object (members in any
// order, unknown members skipped, a repeated member refused, missing required members
// reported in member order) or a positional array of the member values in member order
// (a short array is "invalid length", a long one "trailing characters"). Members without
// `required` keep the record's default when absent.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/json.h"

namespace velmora::plan {

template <class T>
struct MemberReader {
  std::string_view name;
  bool required;
  Result<void> (*read)(json::PullReader& reader, T& out);
};

struct RecordNames {
  std::string_view name;         // "struct LanePlan"
  std::string_view length_text;  // "struct LanePlan with 8 elements"
};

template <class T>
Result<T> read_record(json::PullReader& reader, const RecordNames& names, std::span<const MemberReader<T>> members) {
  T out{};
  auto token = reader.peek();
  if (!token) return std::move(token).take_error();

  if (*token == json::PullReader::Token::BeginArray) {
    if (auto r = reader.begin_array(); !r) return std::move(r).take_error();
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto more = reader.next_element();
      if (!more) return std::move(more).take_error();
      if (!*more) {
        for (std::size_t j = i; j < members.size(); ++j)
          if (members[j].required) return reader.error(json::invalid_length(i, names.length_text));
        return out;
      }
      if (auto r = members[i].read(reader, out); !r) return std::move(r).take_error();
    }
    if (auto r = reader.end_array(); !r) return std::move(r).take_error();
    return out;
  }

  if (*token != json::PullReader::Token::BeginObject) return reader.unexpected_type(names.name);
  if (auto r = reader.begin_object(); !r) return std::move(r).take_error();
  std::vector<bool> seen(members.size(), false);
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::move(key).take_error();
    if (!*key) break;
    std::size_t i = 0;
    while (i < members.size() && members[i].name != **key) ++i;
    if (i == members.size()) {
      if (auto r = reader.skip_value(); !r) return std::move(r).take_error();
      continue;
    }
    if (seen[i]) return reader.error(json::duplicate_field(members[i].name));
    seen[i] = true;
    if (auto r = members[i].read(reader, out); !r) return std::move(r).take_error();
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].required && !seen[i]) return reader.error(json::missing_field(members[i].name));
  return out;
}

// Member readers for the common member kinds: `{"name", false, text_member<T, &T::name>}`.
template <class T, std::string T::*M>
Result<void> text_member(json::PullReader& r, T& out) {
  auto s = r.read_string();
  if (!s) return std::move(s).take_error();
  out.*M = std::move(*s);
  return {};
}

template <class T, bool T::*M>
Result<void> bool_member(json::PullReader& r, T& out) {
  auto b = r.read_bool();
  if (!b) return std::move(b).take_error();
  out.*M = *b;
  return {};
}

// A JSON array of records, each read by ReadOne; anything else is "expected a sequence".
template <class E, Result<E> (*ReadOne)(json::PullReader&)>
Result<std::vector<E>> read_list(json::PullReader& r) {
  auto t = r.peek();
  if (!t) return std::move(t).take_error();
  if (*t != json::PullReader::Token::BeginArray) return r.unexpected_type("a sequence");
  if (auto b = r.begin_array(); !b) return std::move(b).take_error();
  std::vector<E> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).take_error();
    if (!*more) return out;
    auto e = ReadOne(r);
    if (!e) return std::move(e).take_error();
    out.push_back(std::move(*e));
  }
}

}  // namespace velmora::plan
