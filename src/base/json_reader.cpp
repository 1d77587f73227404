// The DOM reader: whole documents built on the pull reader's tokenizer.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace velmora::json {
namespace {

using GatheredMembers = std::vector<std::pair<std::string, Json>>;

// The lists objects gather their members in: one per nesting depth and thread, kept from one
// object to the next, so that reading a small object per line allocates no list of its own.
GatheredMembers& gathered_members_at(int depth) {
  thread_local std::array<GatheredMembers, kMaxDepth + 1> by_depth;
  return by_depth[static_cast<std::size_t>(depth)];
}

// Objects keep their members in text order; a repeated key keeps its first position and
// takes the last value. Large objects get an index so reading stays linear. The members are
// gathered apart and moved into the object once at its end: the object's own members have
// constant keys, so growing it would copy every member read so far, values and all.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(GatheredMembers& members) : members_(members) { members_.clear(); }

  // False when the key was already there (its value is replaced).
  bool set(std::string key, Json value) {
    if (auto* existing = find(key)) {
      *existing = std::move(value);
      return false;
    }
    if (!index_.empty() || members_.size() >= kIndexFrom) {
      if (index_.empty())
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
      index_.emplace(key, members_.size());
    }
    members_.emplace_back(std::move(key), std::move(value));
    return true;
  }

  Json finish() {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(members_.size());
    for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
    members_.clear();
    // A very large object does not keep its room for the rest of the thread's life.
    if (members_.capacity() > kKeptRoom) GatheredMembers().swap(members_);
    return object;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kKeptRoom = 256;

  Json* find(const std::string& key) {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : &members_[it->second].second;
    }
    for (auto& m : members_)
      if (m.first == key) return &m.second;
    return nullptr;
  }

  GatheredMembers& members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// "/"-separated path steps with "~" written "~0" and "/" written "~1".
void append_pointer_step(std::string& pointer, std::string_view step) {
  pointer += '/';
  for (char c : step) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

}  // namespace

Result<Json> PullReader::read_value() { return read_value(nullptr); }

Result<Json> PullReader::read_value(std::vector<std::string>* repeated_members) {
  std::string pointer;
  return read_value_at(pointer, repeated_members);
}

Result<Json> PullReader::read_value_at(std::string& pointer, std::vector<std::string>* repeated_members) {
  auto token = peek();
  if (!token) return std::move(token).take_error();
  switch (*token) {
    case Token::Null:
      if (auto r = scan_literal("null"); !r) return std::move(r).take_error();
      return Json(nullptr);
    case Token::True:
    case Token::False: {
      auto b = read_bool();
      if (!b) return std::move(b).take_error();
      return Json(*b);
    }
    case Token::Number: return scan_number();
    case Token::String: {
      auto s = scan_string();
      if (!s) return std::move(s).take_error();
      return Json(std::move(*s));
    }
    case Token::BeginArray: {
      if (auto r = begin_array(); !r) return std::move(r).take_error();
      Json array = Json::array();
      auto& items = array.get_ref<Json::array_t&>();
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).take_error();
        if (!*more) return array;
        const std::size_t mark = pointer.size();
        if (repeated_members) append_pointer_step(pointer, std::to_string(items.size()));
        auto item = read_value_at(pointer, repeated_members);
        pointer.resize(mark);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case Token::BeginObject: {
      if (auto r = begin_object(); !r) return std::move(r).take_error();
      ObjectBuilder builder(gathered_members_at(depth_));
      for (;;) {
        auto key = next_key();
        if (!key) return std::move(key).take_error();
        if (!*key) return builder.finish();
        const std::size_t mark = pointer.size();
        if (repeated_members) append_pointer_step(pointer, **key);
        auto value = read_value_at(pointer, repeated_members);
        if (!value) return value;
        if (!builder.set(std::move(**key), std::move(*value)) && repeated_members &&
            std::find(repeated_members->begin(), repeated_members->end(), pointer) == repeated_members->end()) {
          repeated_members->push_back(pointer);
        }
        pointer.resize(mark);
      }
    }
    case Token::EndArray:
    case Token::EndObject: return peek_error("expected value");
    case Token::End: break;
  }
  return error("EOF while parsing a value");
}

Result<Json> parse(std::string_view text) { return parse(text, nullptr); }

Result<Json> parse(std::string_view text, std::vector<std::string>* repeated_members) {
  PullReader reader(text);
  auto value = reader.read_value(repeated_members);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::move(end).take_error();
  return value;
}

}  // namespace velmora::json
