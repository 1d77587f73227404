// The DOM reader: whole documents built on the pull reader's tokenizer.
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace velmora::json {
namespace {

// Objects keep their members in text order; a repeated key keeps its first position and
// takes the last value. Large objects get an index so reading stays linear.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Json& object)
      : members_(static_cast<Members&>(object.get_ref<Json::object_t&>())) {}

  void set(std::string key, Json value) {
    if (auto* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    if (!index_.empty() || members_.size() >= kIndexFrom) {
      if (index_.empty())
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
      index_.emplace(key, members_.size());
    }
    members_.emplace_back(std::move(key), std::move(value));
  }

 private:
  using Members = std::vector<Json::object_t::value_type>;
  static constexpr std::size_t kIndexFrom = 16;

  Json* find(const std::string& key) {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : &members_[it->second].second;
    }
    for (auto& m : members_)
      if (m.first == key) return &m.second;
    return nullptr;
  }

  Members& members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

Result<Json> PullReader::read_value() {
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
        auto item = read_value();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case Token::BeginObject: {
      if (auto r = begin_object(); !r) return std::move(r).take_error();
      Json object = Json::object();
      ObjectBuilder builder(object);
      for (;;) {
        auto key = next_key();
        if (!key) return std::move(key).take_error();
        if (!*key) return object;
        auto value = read_value();
        if (!value) return value;
        builder.set(std::move(**key), std::move(*value));
      }
    }
    case Token::EndArray:
    case Token::EndObject: return peek_error("expected value");
    case Token::End: break;
  }
  return error("EOF while parsing a value");
}

Result<Json> parse(std::string_view text) {
  PullReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::move(end).take_error();
  return value;
}

}  // namespace velmora::json
