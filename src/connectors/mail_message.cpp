/*
 * Turns an outgoing mail into the text that follows DATA and the addresses of its envelope.
 * compose_mail leads the way: it parses the mailboxes, collects the headers in a list, has
 * build_mime_content write the body, and joins the two once the envelope has passed its checks.
 * The body is a multipart/alternative, wrapped in a multipart/mixed when there are attachments.
 * The helpers look at the bytes of a value to choose between a plain, a quoted and an encoded
 * form. They share no state, and the first failure ends the work with its text.
 */
#include "connectors/mail_message.h"

#include <cctype>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/uuid.h"

namespace velmora::connectors {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// Longest header value written as it is; longer ones go out as encoded words, which fold.
constexpr std::size_t kPlainHeaderLimit = 900;
// Longest part of a file name on one Content-Disposition line.
constexpr std::size_t kFileNameChunk = 50;

// Accepts space to tilde, so tab, CR, LF, DEL and the bytes of a multi-byte character all fail,
// while empty text passes. The header and file name writers rely on this to keep line breaks out
// of their unencoded forms.
bool mail_is_plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Bytes from 0x80 up pass, unlike in mail_is_plain_ascii, so a UTF-8 display name is accepted. Tab
// counts as a control character.
bool mail_has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool mail_is_atext(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Needs a non-empty user, since front() and back() are undefined on an empty view; parse_mailbox
// refuses that case first. "a.b" passes; ".a", "a." and "a..b" do not. Non-ASCII bytes pass here
// and are refused later by compose_mail.
bool mail_user_ok(std::string_view user) {
  if (user.front() == '.' || user.back() == '.' || user.find("..") != std::string_view::npos) return false;
  for (unsigned char c : user)
    if (!(mail_is_atext(c) || c == '.' || c >= 0x80)) return false;
  return true;
}

bool mail_domain_ok(std::string_view domain) {
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return false;
    for (char c : domain.substr(1, domain.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
    return true;
  }
  std::size_t start = 0;
  // One label per turn: "example.com" gives "example" (dot at 7), then "com" from 8, where no
  // further dot ends the loop. Two dots in a row or a dot at the end give an empty label, which is
  // refused.
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c >= 0x80)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Cuts UTF-8 text into pieces of at most `limit` bytes without splitting a character.
std::vector<std::string_view> mail_utf8_pieces(std::string_view s, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t start = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t n = text::utf8_sequence_length(s, pos);
    // A length of 0 counts as one byte, so that pos moves forward in every turn and the loop ends
    // on malformed text too.
    if (n == 0) n = 1;
    // With a limit of 45, a two-byte character at offset 44 would end at 46, so the piece is cut
    // at 44 bytes and the character opens the next one.
    if (pos + n - start > limit) {
      out.push_back(s.substr(start, pos - start));
      start = pos;
    }
    pos += n;
  }
  // Empty text still gives one empty piece, so the result is never empty.
  if (start < s.size() || out.empty()) out.push_back(s.substr(start));
  return out;
}

std::string mail_encoded_words(std::string_view value) {
  // 45 bytes give 60 base64 characters: a word of at most 72 characters.
  std::string out;
  for (std::string_view piece : mail_utf8_pieces(value, 45)) {
    // The line break and space fold the header. Readers drop white space between neighbouring
    // encoded words, so the pieces join again without a gap; each word is decoded on its own,
    // which is why a piece must hold whole characters.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + base64::encode(piece) + "?=";
  }
  return out;
}

// Picks the lightest form that keeps the name in one piece: "Ann Lee" goes out bare, "Doe, John"
// in quotes because a bare comma would split the address list, and a non-ASCII or very long name
// as encoded words.
std::string mail_display_name(std::string_view name) {
  if (!mail_is_plain_ascii(name) || name.size() > kPlainHeaderLimit) return mail_encoded_words(name);
  bool atoms = true;
  for (unsigned char c : name)
    if (!(mail_is_atext(c) || c == ' ')) atoms = false;
  if (atoms) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string mail_mailbox_text(const Mailbox& m) {
  if (m.name.empty()) return m.address;
  return mail_display_name(m.name) + " <" + m.address + ">";
}

// Folds after each comma, so that a long list of recipients does not become one overlong line.
std::string mail_address_list(const std::vector<Mailbox>& list) {
  std::string out;
  for (const Mailbox& m : list) {
    if (!out.empty()) out += ",\r\n ";
    out += mail_mailbox_text(m);
  }
  return out;
}

// The prefix of 5 characters and the 32 hex digits of the id stay well under the 70 that MIME
// allows. The underscore is not in the base64 alphabet, so an encoded line cannot match a
// boundary. Each call gives a new id, which the nested multiparts need to be told apart. The '='
// makes quotes necessary around the boundary parameter.
std::string mail_boundary() {
  std::string id = ids::random_uuid_v4();
  std::erase(id, '-');
  return "=_vr_" + id;
}

// Wraps at the 76 characters MIME allows on a base64 line. 100 bytes give 136 characters, so lines
// of 76 and 60; empty input gives no line at all.
std::string mail_base64_lines(std::string_view bytes) {
  const std::string b64 = base64::encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += kCrlf;
  }
  return out;
}

// A text part: 7bit when it is ASCII without CR and with short lines, else base64 (which
// keeps every byte as it is).
std::string mail_text_part(std::string_view subtype, std::string_view body) {
  bool seven_bit = true;
  std::size_t line = 0;
  for (unsigned char c : body) {
    // A CR forces base64 because the 7bit branch below turns each LF into CRLF, which would make
    // "\r\n" into "\r\r\n".
    if (c == 0 || c == '\r' || c > 0x7F) seven_bit = false;
    // Counts the bytes since the last LF. The mail format allows 998 before the line break: a line
    // of 998 stays 7bit, one of 999 sends the whole part to base64.
    line = c == '\n' ? 0 : line + 1;
    if (line > 998) seven_bit = false;
  }
  std::string out = fmt::format("Content-Type: text/{}; charset=utf-8\r\n", subtype);
  if (!seven_bit) return out + "Content-Transfer-Encoding: base64\r\n\r\n" + mail_base64_lines(body);
  out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
  for (char c : body) {
    if (c == '\n') out += kCrlf;
    else out += c;
  }
  // The line break before the next delimiter belongs to the delimiter, not to the text.
  return out + std::string(kCrlf);
}

// Leaves out the separators of the MIME grammar as well as space, controls and non-ASCII bytes, so
// a token can stand in a header without quotes.
bool mail_is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool mail_is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!mail_is_token_char(c)) return false;
  return true;
}

// "type/subtype", optionally with "; name=value" parameters (a value a token or a quoted
// string); none when the text is not such a type.
std::optional<std::string> mail_parse_mime_type(std::string_view text) {
  std::string_view rest = text::trim(text);
  const std::size_t semi = rest.find(';');
  // Without a semicolon the position is npos and substr takes the whole text. A second slash is
  // refused below, because '/' is not a token character.
  const std::string_view essence = text::trim(rest.substr(0, semi));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !mail_is_token(essence.substr(0, slash)) ||
      !mail_is_token(essence.substr(slash + 1)))
    return std::nullopt;
  std::string out(essence);
  if (semi == std::string_view::npos) return out;
  rest = rest.substr(semi + 1);
  // Takes one parameter per turn. A semicolon with nothing after it is refused, since the next
  // turn finds no '='.
  while (true) {
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = text::trim(rest.substr(0, eq));
    if (!mail_is_token(name)) return std::nullopt;
    std::string_view after = text::trim_start(rest.substr(eq + 1));
    std::string_view value;
    if (!after.empty() && after.front() == '"') {
      const std::size_t close = after.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = after.substr(0, close + 1);
      // Without backslashes the first quote found is sure to be the closing one. The control check
      // keeps a line break in a quoted value out of the Content-Type header.
      if (mail_has_control(value) || value.find('\\') != std::string_view::npos) return std::nullopt;
      after = text::trim_start(after.substr(close + 1));
    } else {
      const std::size_t end = after.find(';');
      value = text::trim(after.substr(0, end));
      if (!mail_is_token(value)) return std::nullopt;
      // Keeps the semicolon at the front, so that both branches reach the same test after the
      // value.
      after = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    }
    out += fmt::format("; {}={}", name, value);
    if (after.empty()) return out;
    if (after.front() != ';') return std::nullopt;
    rest = after.substr(1);
  }
}

// Does not look for control characters: mail_disposition calls it only with text that passed
// mail_is_plain_ascii.
std::string mail_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The Content-Disposition value with the file name: quoted when it is short printable ASCII,
// else as numbered continuations, percent-encoded UTF-8 when it holds anything else.
std::string mail_disposition(std::string_view name) {
  std::string out = "attachment";
  if (mail_is_plain_ascii(name)) {
    if (name.size() <= kFileNameChunk) return out + "; filename=" + mail_quoted(name);
    // A name of 120 characters becomes filename*0 and filename*1 with 50 each and filename*2 with
    // 20. The cut comes before the escaping, so the backslashes do not count towards the 50.
    for (std::size_t i = 0, n = 0; i < name.size(); i += kFileNameChunk, ++n)
      out += fmt::format(";\r\n filename*{}={}", n, mail_quoted(name.substr(i, kFileNameChunk)));
    return out;
  }
  // The charset and the empty language go in front of the first piece only, and their 7 characters
  // count towards its limit.
  std::vector<std::string> pieces{"utf-8''"};
  for (unsigned char c : name) {
    // '%', '*' and the single quote are not in the list: they have a meaning of their own in this
    // syntax and must be percent-encoded.
    const bool attr_char = std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    std::string enc = attr_char ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    // Compares with the whole encoded byte, so a "%C3" is never split between two pieces.
    if (pieces.back().size() + enc.size() > kFileNameChunk) pieces.emplace_back();
    pieces.back() += enc;
  }
  // A short name needs no numbering: "é.txt" becomes filename*=utf-8''%C3%A9.txt.
  if (pieces.size() == 1) return out + "; filename*=" + pieces[0];
  for (std::size_t n = 0; n < pieces.size(); ++n) out += fmt::format(";\r\n filename*{}*={}", n, pieces[n]);
  return out;
}

// Takes the names from fixed English tables, so the process locale has no influence, and uses UTC
// to match the fixed +0000.
std::string mail_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void add_x_priority_header(HeaderList& headers, std::string value) {
  headers.emplace_back("X-Priority", std::move(value));
}

void add_importance_header(HeaderList& headers, std::string value) {
  headers.emplace_back("Importance", std::move(value));
}

// Stops at the first text that does not parse; `kind` names the recipient list in the message.
Result<std::vector<Mailbox>> mail_parse_list(const std::vector<std::string>& texts, std::string_view kind) {
  std::vector<Mailbox> out;
  for (const std::string& t : texts) {
    auto m = parse_mailbox(t);
    if (!m) return make_error(fmt::format("Invalid {} '{}': {}", kind, t, m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

std::string encode_header_text(std::string_view value) {
  if (mail_is_plain_ascii(value) && value.size() <= kPlainHeaderLimit) return std::string(value);
  return mail_encoded_words(value);
}

Result<Mailbox> parse_mailbox(std::string_view text) {
  std::string_view t = text::trim(text);
  if (mail_has_control(t)) return make_error("Invalid input");
  Mailbox m;
  std::string_view address = t;
  const std::size_t open = t.find('<');
  const std::size_t close = t.find('>');
  // Accepts a single pair with '>' as the last character. A further '<' is refused even inside a
  // quoted name.
  if (open != std::string_view::npos || close != std::string_view::npos) {
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 1 != t.size() || t.find('<', open + 1) != std::string_view::npos ||
        t.find('>', close + 1) != std::string_view::npos)
      return make_error("Unbalanced angle bracket");
    std::string_view name = text::trim(t.substr(0, open));
    // Stores the name without quotes and escapes; mail_display_name adds them again where the
    // output needs them. A lone backslash at the end is kept as a character.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        m.name += name[i];
      }
    } else {
      m.name = std::string(name);
    }
    address = text::trim(t.substr(open + 1, close - open - 1));
  }
  // Splits at the last '@'. An earlier one stays in the user, where mail_user_ok refuses it. After
  // the next check both sides are non-empty, as the two checkers require.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return make_error("Missing domain or user");
  if (!mail_user_ok(address.substr(0, at))) return make_error("Invalid email user");
  if (!mail_domain_ok(address.substr(at + 1))) return make_error("Invalid email domain");
  m.address = std::string(address);
  return m;
}

Result<std::string> build_mime_content(const OutgoingMail& mail) {
  const std::string alt_boundary = mail_boundary();
  std::string alternative = fmt::format("Content-Type: multipart/alternative;\r\n boundary=\"{}\"\r\n\r\n", alt_boundary);
  const bool empty = !mail.text && !mail.html;
  // With neither text nor HTML an empty plain part is written, so that the multipart has at least
  // one part. Plain text comes before HTML because readers prefer the last alternative they can
  // show.
  if (mail.text || empty) alternative += "--" + alt_boundary + "\r\n" + mail_text_part("plain", mail.text.value_or(""));
  if (mail.html) alternative += "--" + alt_boundary + "\r\n" + mail_text_part("html", *mail.html);
  alternative += "--" + alt_boundary + "--\r\n";
  if (mail.attachments.empty()) return alternative;

  const std::string mixed_boundary = mail_boundary();
  std::string mixed = fmt::format("Content-Type: multipart/mixed;\r\n boundary=\"{}\"\r\n\r\n", mixed_boundary);
  // The alternative starts with its own Content-Type header, so it can be nested as the first part
  // unchanged.
  mixed += "--" + mixed_boundary + "\r\n" + alternative;
  for (const MailAttachment& a : mail.attachments) {
    // The content is decoded and encoded again, which both checks it and wraps it into lines of
    // the right length. One bad attachment fails the whole message.
    auto bytes = base64::decode_strict(a.content);
    if (!bytes) {
      return make_error(fmt::format("Attachment '{}' invalid base64: {}", a.name, base64::strict_refusal_reason(a.content)));
    }
    // A type that cannot be parsed does not fail the mail; the attachment goes out as plain bytes.
    const std::string type = mail_parse_mime_type(a.mime).value_or("application/octet-stream");
    mixed += "--" + mixed_boundary + "\r\n";
    mixed += "Content-Type: " + type + "\r\n";
    mixed += "Content-Disposition: " + mail_disposition(a.name) + "\r\n";
    mixed += "Content-Transfer-Encoding: base64\r\n\r\n";
    mixed += mail_base64_lines(*bytes);
  }
  mixed += "--" + mixed_boundary + "--\r\n";
  return mixed;
}

Result<ComposedMail> compose_mail(const OutgoingMail& mail) {
  auto sender = parse_mailbox(mail.sender);
  if (!sender) return make_error(fmt::format("Invalid sender address: {}", sender.error()));
  auto to = mail_parse_list(mail.to, "TO");
  if (!to) return std::move(to).take_error();
  auto cc = mail_parse_list(mail.cc, "CC");
  if (!cc) return std::move(cc).take_error();
  // Bcc addresses go into the envelope only. They get no header, which would show them to the
  // other recipients.
  auto bcc = mail_parse_list(mail.bcc, "BCC");
  if (!bcc) return std::move(bcc).take_error();

  HeaderList headers;
  headers.emplace_back("From", mail_mailbox_text(*sender));
  if (!to->empty()) headers.emplace_back("To", mail_address_list(*to));
  if (!cc->empty()) headers.emplace_back("Cc", mail_address_list(*cc));
  headers.emplace_back("Subject", encode_header_text(mail.subject));
  // Compared exactly; other values add no priority header.
  if (mail.priority == "high") {
    add_x_priority_header(headers, "1 (Highest)");
    add_importance_header(headers, "High");
  } else if (mail.priority == "low") {
    add_x_priority_header(headers, "5 (Lowest)");
    add_importance_header(headers, "Low");
  }
  // Built before the envelope checks, so a broken attachment is reported ahead of a missing
  // recipient.
  auto body = build_mime_content(mail);
  if (!body) return std::move(body).take_error();

  ComposedMail out;
  out.envelope_from = sender->address;
  for (const auto* list : {&*to, &*cc, &*bcc})
    for (const Mailbox& m : *list) out.envelope_to.push_back(m.address);
  if (out.envelope_to.empty()) return make_error("Email build error: missing destination address, invalid envelope");
  // parse_mailbox lets non-ASCII addresses through, but an SMTP envelope can carry them only with
  // the SMTPUTF8 extension, so they are refused here.
  if (!mail_is_plain_ascii(out.envelope_from)) return make_error("Email build error: contains non-ASCII chars");
  for (const std::string& a : out.envelope_to)
    if (!mail_is_plain_ascii(a)) return make_error("Email build error: contains non-ASCII chars");

  headers.emplace_back("Date", mail_date_now());
  headers.emplace_back("MIME-Version", "1.0");
  // No blank line is added after the headers: the body begins with its own Content-Type header and
  // brings the blank line that ends the block.
  for (const auto& [name, value] : headers) out.data += name + ": " + value + "\r\n";
  out.data += *body;
  return out;
}

}  // namespace velmora::connectors
