/*
 * Splits an XML text into events without copying it: next() looks at the character under pos_,
 * takes a text run or reference itself and hands everything starting with '<' to read_markup,
 * which picks the routine for that construct. Each routine sets name_, attributes_ or content_ and
 * moves pos_ past what it took. Names and contents are views into the caller's text, which must
 * outlive the reader; only attribute values and the error message are owned. open_ carries the
 * names of open elements from read_tag to read_end_tag. Failures go through fail(), after which
 * the reader yields nothing but Error.
 */
#include "formats/xml_reader.h"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::formats {

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up count as name characters, so a multi-byte character passes byte by byte
// without being decoded. That relies on the constructor having checked the UTF-8 of the whole
// text.
bool xml_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

bool xml_name_char(char c) { return xml_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The end of the name starting at i (i itself when there is none).
std::size_t xml_name_end(std::string_view s, std::size_t i) {
  if (i >= s.size() || !xml_name_start(s[i])) return i;
  ++i;
  while (i < s.size() && xml_name_char(s[i])) ++i;
  return i;
}

// Leaves out the surrogates 0xD800 to 0xDFFF, 0xFFFE, 0xFFFF and the control characters other than
// tab, line feed and carriage return.
bool xml_char_allowed(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A reference's body is a name or "#" and digits; the ";" must come soon.
constexpr std::size_t kMaxReferenceLength = 64;

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = text::utf8_sequence_length(s, i);
    // A length of 0 marks a bad sequence; without this return the loop would also stand still on
    // it.
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

}  // namespace

std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns plain text that callers append as it is and never scan again, so "&amp;lt;" ends up as
// the four characters "&lt;".
std::optional<std::string> resolve_xml_reference(std::string_view reference) {
  if (reference == "amp") return std::string("&");
  if (reference == "lt") return std::string("<");
  if (reference == "gt") return std::string(">");
  if (reference == "quot") return std::string("\"");
  if (reference == "apos") return std::string("'");
  if (reference.size() < 2 || reference[0] != '#') return std::nullopt;
  const bool hex = reference[1] == 'x';
  std::string_view digits = reference.substr(hex ? 2 : 1);
  // Eight digits are the most that cannot overflow 32 bits: 0xFFFFFFFF in hexadecimal, 99999999 in
  // decimal. Leading zeros count towards the eight.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    // Stays -1 for anything that is no digit in the chosen base, so "#6A" gives none. For "#x42"
    // the value goes 4, then 4 * 16 + 2 = 66, which is "B".
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (!xml_char_allowed(value)) return std::nullopt;
  std::string out;
  text::append_utf8(out, static_cast<char32_t>(value));
  return out;
}

XmlReader::XmlReader(std::string_view document, std::size_t max_bytes) : doc_(document) {
  // Size comes first, so an oversized text is refused without being scanned. A constructor has no
  // event to return, so the failure is stored and the first next() reports it.
  if (doc_.size() > max_bytes) {
    fail(0, fmt::format("document larger than {} bytes", max_bytes));
  } else if (auto bad = first_invalid_utf8(doc_)) {
    fail(*bad, "invalid UTF-8");
  }
}

// Returns Error so that a caller can record the failure and leave in one statement.
XmlReader::Event XmlReader::fail(std::size_t at, std::string message) {
  failed_ = true;
  error_offset_ = at;
  error_ = std::move(message);
  return Event::Error;
}

XmlReader::Event XmlReader::next() {
  if (failed_) return Event::Error;
  // End only means that the text ran out. Elements may still be open here, so a caller that needs
  // them closed has to count tags or look at depth().
  if (done_ || pos_ >= doc_.size()) {
    done_ = true;
    return Event::End;
  }
  const char c = doc_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') {
    const std::size_t semi = doc_.find(';', pos_ + 1);
    // The distance includes the '&', so the body can be at most 63 bytes long.
    if (semi == std::string_view::npos || semi - pos_ > kMaxReferenceLength)
      return fail(pos_, "'&' that starts no reference");
    std::string_view body = doc_.substr(pos_ + 1, semi - pos_ - 1);
    bool ok = !body.empty();
    // Only the shape is checked: "#zz" passes and becomes a Reference event, and
    // resolve_xml_reference later gives none for it. The cast is needed because isalnum is
    // undefined for negative values.
    if (ok && body[0] == '#') {
      ok = body.size() > 1;
      for (std::size_t k = 1; ok && k < body.size(); ++k) ok = std::isalnum(static_cast<unsigned char>(body[k])) != 0;
    } else if (ok) {
      ok = xml_name_end(body, 0) == body.size();
    }
    if (!ok) return fail(pos_, "'&' that starts no reference");
    content_ = body;
    pos_ = semi + 1;
    return Event::Reference;
  }
  // The run holds at least one character, since '<' and '&' were handled above, so every Text
  // event moves pos_ on.
  std::size_t end = doc_.find_first_of("<&", pos_);
  if (end == std::string_view::npos) end = doc_.size();
  content_ = doc_.substr(pos_, end - pos_);
  pos_ = end;
  return Event::Text;
}

// The specific "<!" forms must be tested before the bare "<!" that rejects the rest, and read_tag
// comes last because it takes any other '<'.
XmlReader::Event XmlReader::read_markup() {
  std::string_view rest = doc_.substr(pos_);
  if (rest.starts_with("<!--")) {
    // The search starts past the opening mark, so the dashes of "<!-->" cannot close the comment
    // they open.
    const std::size_t end = doc_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail(pos_, "comment not closed");
    content_ = doc_.substr(pos_ + 4, end - pos_ - 4);
    pos_ = end + 3;
    return Event::Comment;
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = doc_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail(pos_, "CDATA section not closed");
    content_ = doc_.substr(pos_ + 9, end - pos_ - 9);
    pos_ = end + 3;
    return Event::CData;
  }
  if (rest.starts_with("<!DOCTYPE")) return read_doctype();
  if (rest.starts_with("<?")) {
    const std::size_t end = doc_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail(pos_, "processing instruction not closed");
    // '?' is no name character, so the target cannot run past the "?>" found above.
    const std::size_t target_end = xml_name_end(doc_, pos_ + 2);
    if (target_end == pos_ + 2) return fail(pos_ + 2, "processing instruction without a target");
    const std::string_view target = doc_.substr(pos_ + 2, target_end - pos_ - 2);
    content_ = doc_.substr(pos_ + 2, end - pos_ - 2);
    pos_ = end + 2;
    return target == "xml" ? Event::Declaration : Event::ProcessingInstruction;
  }
  if (rest.starts_with("<!")) return fail(pos_, "unknown markup after '<!'");
  if (rest.starts_with("</")) return read_end_tag();
  return read_tag();
}

XmlReader::Event XmlReader::read_doctype() {
  // Skipped whole: quoted literals, the internal subset with its declarations, comments and
  // literals. Nothing in it is kept.
  std::size_t i = pos_ + 9;
  // Inside the brackets a '>' ends one inner declaration, not the whole. In <!DOCTYPE a [<!ENTITY
  // b "x>y">]> the first '>' is jumped with its literal, the second is passed over because subset
  // is set, and the third, after ']', ends the declaration.
  bool subset = false;
  while (i < doc_.size()) {
    const char c = doc_[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = doc_.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (subset && doc_.substr(i).starts_with("<!--")) {
      const std::size_t close = doc_.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
    } else if (c == '[' && !subset) {
      subset = true;
      ++i;
    } else if (c == ']' && subset) {
      subset = false;
      ++i;
    } else if (c == '>' && !subset) {
      // Starts after "<!", so the content begins with the word DOCTYPE.
      content_ = doc_.substr(pos_ + 2, i - pos_ - 2);
      pos_ = i + 1;
      return Event::Doctype;
    } else {
      ++i;
    }
  }
  return fail(pos_, "document type declaration not closed");
}

XmlReader::Event XmlReader::read_end_tag() {
  const std::size_t start = pos_;
  const std::size_t name_start = pos_ + 2;
  const std::size_t name_end = xml_name_end(doc_, name_start);
  if (name_end == name_start) return fail(name_start, "end tag without a name");
  std::size_t i = name_end;
  while (i < doc_.size() && xml_space(doc_[i])) ++i;
  if (i >= doc_.size()) return fail(start, "end tag not closed");
  if (doc_[i] != '>') return fail(i, "unexpected character in an end tag");
  name_ = doc_.substr(name_start, name_end - name_start);
  if (open_.empty()) return fail(start, fmt::format("end tag </{}> without an open element", name_));
  // Names are compared as written, prefix included: </b:x> does not close <a:x> even if both
  // prefixes stand for the same namespace.
  if (open_.back() != name_) return fail(start, fmt::format("end tag </{}> does not close <{}>", name_, open_.back()));
  open_.pop_back();
  attributes_.clear();
  pos_ = i + 1;
  return Event::EndTag;
}

XmlReader::Event XmlReader::read_tag() {
  const std::size_t start = pos_;
  const std::size_t name_start = pos_ + 1;
  const std::size_t name_end = xml_name_end(doc_, name_start);
  if (name_end == name_start) return fail(name_start, "'<' that starts no tag");
  name_ = doc_.substr(name_start, name_end - name_start);
  attributes_.clear();
  std::size_t i = name_end;
  for (;;) {
    // Remembered to tell whether white space was skipped. In a="1"b="2" nothing separates the
    // value from b, so i has not moved and the tag fails; '>' and '/' are tested first because
    // they need no space before them.
    const std::size_t before_space = i;
    while (i < doc_.size() && xml_space(doc_[i])) ++i;
    if (i >= doc_.size()) return fail(start, fmt::format("tag <{}> not closed", name_));
    if (doc_[i] == '>' || doc_[i] == '/') {
      const bool empty = doc_[i] == '/';
      if (empty && (i + 1 >= doc_.size() || doc_[i + 1] != '>')) return fail(i, "'/' not followed by '>' in a tag");
      pos_ = i + (empty ? 2 : 1);
      // An empty tag never enters open_: no EndTag event follows it, and it does not count towards
      // the nesting limit.
      if (empty) return Event::EmptyTag;
      if (open_.size() >= kMaxXmlDepth)
        return fail(start, fmt::format("elements nested deeper than {} levels", kMaxXmlDepth));
      open_.push_back(name_);
      return Event::StartTag;
    }
    if (i == before_space) return fail(i, "attributes must be separated by white space");
    const std::size_t attr_end = xml_name_end(doc_, i);
    if (attr_end == i) return fail(i, "unexpected character in a tag");
    XmlAttribute attribute{doc_.substr(i, attr_end - i), {}};
    i = attr_end;
    while (i < doc_.size() && xml_space(doc_[i])) ++i;
    if (i >= doc_.size() || doc_[i] != '=') return fail(i, fmt::format("attribute {} without a value", attribute.name));
    ++i;
    while (i < doc_.size() && xml_space(doc_[i])) ++i;
    if (i >= doc_.size() || (doc_[i] != '"' && doc_[i] != '\''))
      return fail(i, fmt::format("value of attribute {} not quoted", attribute.name));
    // The failure is already recorded by the callee, with its own offset, so it must not be
    // replaced here.
    if (!read_attribute_value(i, attribute.value)) return Event::Error;
    attributes_.push_back(std::move(attribute));
  }
}

// i stands on the opening quote; on success it ends past the closing one.
bool XmlReader::read_attribute_value(std::size_t& i, std::string& out) {
  const char quote = doc_[i];
  // Only the same kind of quote closes the value, so the other kind may stand inside it.
  const std::size_t close = doc_.find(quote, i + 1);
  if (close == std::string_view::npos) {
    fail(i, "attribute value not closed");
    return false;
  }
  const std::string_view raw = doc_.substr(i + 1, close - i - 1);
  // Checked on the raw text, before references are resolved, so "&lt;" is still accepted.
  if (const std::size_t lt = raw.find('<'); lt != std::string_view::npos) {
    fail(i + 1 + lt, "'<' in an attribute value");
    return false;
  }
  bool unresolved = false;
  out.clear();
  for (std::size_t k = 0; k < raw.size();) {
    const char c = raw[k];
    if (c == '&') {
      const std::size_t semi = raw.find(';', k + 1);
      std::optional<std::string> resolved;
      if (semi != std::string_view::npos) resolved = resolve_xml_reference(raw.substr(k + 1, semi - k - 1));
      if (!resolved) {
        // One unknown reference, or a '&' with no ';' after it, empties the whole value instead of
        // leaving half of it. The tag itself still succeeds.
        unresolved = true;
        break;
      }
      out += *resolved;
      k = semi + 1;
    } else if (c == '\r') {
      out.push_back(' ');
      // A carriage return and line feed pair becomes one space, not two.
      k += k + 1 < raw.size() && raw[k + 1] == '\n' ? 2 : 1;
    } else {
      // Only literal tabs and line breaks turn into spaces. One written as a reference, such as
      // "&#10;", was appended above and stays a line feed.
      out.push_back(c == '\t' || c == '\n' ? ' ' : c);
      ++k;
    }
  }
  if (unresolved) out.clear();
  i = close + 1;
  return true;
}

}  // namespace velmora::formats
