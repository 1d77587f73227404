#pragma once
// One e-mail as it leaves for an SMTP server: the mailbox texts it names, parsed and checked,
// and the whole message text (headers and MIME tree) that goes after DATA. Everything a row
// puts into a header is either checked (addresses) or written as encoded words (display names,
// the subject, file names), so a line break in row data can never start a header of its own
// or an SMTP command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::connectors {

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 587;
  std::string user;
  std::string password;
  std::string security;  // "none", "ssl", anything else STARTTLS
};

struct MailAttachment {
  std::string name;     // file name
  std::string content;  // base64
  std::string mime;     // MIME type
};

struct OutgoingMail {
  SmtpSettings smtp;
  std::string sender;  // mailbox text: an address, or "Name <address>"
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::vector<MailAttachment> attachments;
  std::string priority;
};

struct Mailbox {
  std::string name;     // display name, empty when none
  std::string address;  // user@domain
};

// An address, or a display name followed by the address in angle brackets. The reasons of a
// refusal: "Missing domain or user", "Unbalanced angle bracket", "Invalid email user",
// "Invalid email domain", "Invalid input" (a control character anywhere).
Result<Mailbox> parse_mailbox(std::string_view text);

// The body of the message (its MIME tree with its own Content-Type header first), or the
// failure of an attachment's base64.
Result<std::string> build_mime_content(const OutgoingMail& mail);

// The message, ready for DATA, and its envelope.
struct ComposedMail {
  std::string envelope_from;
  std::vector<std::string> envelope_to;  // To, Cc and Bcc addresses
  std::string data;                      // header lines and body, CRLF line ends
};

// Steps 1 to 5 of an attempt: parses the mailboxes, sets the headers, builds the body and the
// envelope. The failure texts are the ones a node reports.
Result<ComposedMail> compose_mail(const OutgoingMail& mail);

// A header value as RFC 2047 encoded words in UTF-8 when it is not plain printable ASCII (a
// control character such as CR or LF counts as not plain), else unchanged.
std::string encode_header_text(std::string_view value);

}  // namespace velmora::connectors
