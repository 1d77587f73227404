#include "formats/xml_scanner.h"

#include "base/numbers.h"
#include "base/text.h"
#include "formats/xml_reader.h"

namespace velmora::formats {

namespace {

bool is_name_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>' || c == '='; }

}  // namespace

std::string decode_xml_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out.push_back(raw[i++]);
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(raw[i++]);
      continue;
    }
    std::string_view body = raw.substr(i + 1, semi - i - 1);
    if (auto resolved = resolve_xml_reference(body)) out += *resolved;
    else out.append(raw.substr(i, semi - i + 1));
    i = semi + 1;
  }
  return out;
}

const std::string* XmlScanner::attribute(std::string_view local_name) const {
  for (const auto& [name, value] : attributes_)
    if (xml_local_name(name) == local_name) return &value;
  return nullptr;
}

Result<XmlScanner::Event> XmlScanner::next() {
  if (pending_end_) {
    pending_end_ = false;
    attributes_.clear();
    return Event::End;
  }
  for (;;) {
    if (pos_ >= text_.size()) return Event::Done;
    if (text_[pos_] != '<') {
      std::size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) lt = text_.size();
      text_value_ = decode_xml_entities(text_.substr(pos_, lt - pos_));
      pos_ = lt;
      return Event::Text;
    }
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("<!--")) {
      std::size_t end = text_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return make_error("unterminated XML comment");
      pos_ = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      std::size_t end = text_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return make_error("unterminated XML CDATA section");
      text_value_.assign(text_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      return Event::Text;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      std::size_t end = text_.find('>', pos_);
      if (end == std::string_view::npos) return make_error("unterminated XML declaration");
      pos_ = end + 1;
      continue;
    }
    break;
  }
  // A tag: find its end outside quoted attribute values.
  std::size_t i = pos_ + 1;
  bool closing = i < text_.size() && text_[i] == '/';
  if (closing) ++i;
  std::size_t name_start = i;
  while (i < text_.size() && !is_name_end(text_[i])) ++i;
  name_ = xml_local_name(text_.substr(name_start, i - name_start));
  attributes_.clear();
  for (;;) {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    if (i >= text_.size()) return make_error("unterminated XML tag");
    if (text_[i] == '>') {
      pos_ = i + 1;
      return closing ? Event::End : Event::Start;
    }
    if (text_[i] == '/') {
      if (i + 1 >= text_.size() || text_[i + 1] != '>') return make_error("malformed XML tag");
      pos_ = i + 2;
      pending_end_ = true;
      return Event::Start;
    }
    std::size_t attr_start = i;
    while (i < text_.size() && !is_name_end(text_[i])) ++i;
    std::string_view attr_name = text_.substr(attr_start, i - attr_start);
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    if (i >= text_.size() || text_[i] != '=') {
      if (attr_name.empty()) return make_error("malformed XML tag");
      attributes_.emplace_back(attr_name, std::string());
      continue;
    }
    ++i;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) return make_error("malformed XML attribute");
    char quote = text_[i];
    std::size_t close = text_.find(quote, i + 1);
    if (close == std::string_view::npos) return make_error("unterminated XML attribute");
    attributes_.emplace_back(attr_name, decode_xml_entities(text_.substr(i + 1, close - i - 1)));
    i = close + 1;
  }
}

Result<std::string> XmlScanner::element_text() {
  std::string out;
  for (int depth = 1; depth > 0;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    switch (*event) {
      case Event::Start: ++depth; break;
      case Event::End: --depth; break;
      case Event::Text: out += text_value_; break;
      case Event::Done: return make_error("unexpected end of XML");
    }
  }
  return out;
}

Result<void> XmlScanner::skip_element() {
  for (int depth = 1; depth > 0;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    if (*event == Event::Start) ++depth;
    else if (*event == Event::End) --depth;
    else if (*event == Event::Done) return make_error("unexpected end of XML");
  }
  return {};
}

Result<void> XmlScanner::each_start(const std::function<Result<bool>()>& on_start) {
  for (;;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    if (*event == Event::Done) return {};
    if (*event != Event::Start) continue;
    auto go_on = on_start();
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
}

Result<void> XmlScanner::walk_content(const std::function<Result<bool>()>& on_start, std::string_view truncated) {
  for (int depth = 1; depth > 0;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    if (*event == Event::Done) return make_error(std::string(truncated));
    if (*event == Event::End) {
      --depth;
    } else if (*event == Event::Start) {
      auto consumed = on_start();
      if (!consumed) return std::move(consumed).take_error();
      if (!*consumed) ++depth;
    }
  }
  return {};
}

}  // namespace velmora::formats
