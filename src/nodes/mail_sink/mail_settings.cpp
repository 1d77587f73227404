/*
 * Derives the parts of one outgoing message from a node's props and a single row: recipients,
 * body, attachment and filled-in text, plus the SMTP connection settings, which depend on the
 * props alone. Props are read again on each call and nothing is kept between calls, so each result
 * depends only on the arguments. Row fields are looked up by name through the row's schema, and a
 * missing field leads to an empty or absent part, not an error.
 */
#include "nodes/mail_sink/mail_settings.h"

#include "base/text.h"
#include "nodes/log/log_node.h"
#include "plan/value.h"

namespace velmora::nodes::mail_sink {
namespace {

// Returns a pointer into the row's own values, or null when the schema has no such field; it must
// not outlive the row.
const plan::Value* mail_row_field(const plan::Row& row, const std::string& name) {
  auto index = plan::find_field_index(*row.schema, name);
  return index ? &row.values[*index] : nullptr;
}

void mail_append_pieces(std::vector<std::string>& out, std::string_view text, bool line_feeds) {
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece, which no separator
  // follows, is also emitted: "a, ,b" gives "a" and "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || (line_feeds && text[i] == '\n')) {
      std::string_view piece = text::trim(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
}

}  // namespace

// Uses the log node's template parser, so a change to placeholder syntax there changes mail texts
// too. The text is parsed anew on each call.
std::string fill_row_placeholders(std::string_view text, const plan::Row& row) {
  std::string out;
  log::LogTemplate(text).render(row, out);
  return out;
}

std::vector<std::string> split_address_list(std::string_view text) {
  std::vector<std::string> out;
  mail_append_pieces(out, text, true);
  return out;
}

MailRecipients collect_mail_recipients(const plan::NodeSpec& spec, const plan::Row& row) {
  MailRecipients r;
  const std::string mode = plan::read_prop_text(spec, "toMode", "static");
  if (mode == "static" || mode == "both") r.to = split_address_list(plan::read_prop_text(spec, "toEmails", ""));
  if (mode == "field" || mode == "both") {
    // In "both" mode the field's addresses are appended after the static ones, with duplicates
    // kept. Only commas separate them here, unlike in the configured lists.
    if (const plan::Value* v = mail_row_field(row, plan::read_prop_text(spec, "toField", "email")))
      mail_append_pieces(r.to, plan::value_to_text(*v), false);
  }
  r.cc = split_address_list(plan::read_prop_text(spec, "ccEmails", ""));
  r.bcc = split_address_list(plan::read_prop_text(spec, "bccEmails", ""));
  return r;
}

// Sets at most one of html and text; a bodySource other than the three known ones leaves both
// unset.
MailBody build_mail_body(const plan::NodeSpec& spec, const plan::Row& row) {
  MailBody body;
  const std::string source = plan::read_prop_text(spec, "bodySource", "field");
  if (source == "template") {
    body.html = fill_row_placeholders(plan::read_prop_text(spec, "bodyTemplate", ""), row);
  } else if (source == "plain") {
    body.text = fill_row_placeholders(plan::read_prop_text(spec, "bodyText", ""), row);
  } else if (source == "field") {
    const plan::Value* v = mail_row_field(row, plan::read_prop_text(spec, "bodyField", "content"));
    // A missing field still yields a text body, an empty one, so the message has a set part.
    if (!v) {
      body.text = std::string();
    } else {
      std::string value = plan::value_to_text(*v);
      // Leading whitespace is ignored for the test only: "  <p>Hi</p>" goes out as HTML with its
      // spaces kept, "Hi <b>" as plain text.
      if (text::trim_start(value).starts_with('<')) body.html = std::move(value);
      else body.text = std::move(value);
    }
  }
  return body;
}

// Gives nothing when no field is configured, the row lacks it, or its text is empty; the caller
// then sends the message without an attachment.
std::optional<connectors::MailAttachment> read_mail_attachment(const plan::NodeSpec& spec, const plan::Row& row) {
  const std::string field = plan::read_prop_text(spec, "attachmentField", "");
  if (field.empty()) return std::nullopt;
  const plan::Value* v = mail_row_field(row, field);
  if (!v) return std::nullopt;
  std::string content = plan::value_to_text(*v);
  if (content.empty()) return std::nullopt;
  connectors::MailAttachment a;
  a.name = fill_row_placeholders(plan::read_prop_text(spec, "attachmentName", "allegato.pdf"), row);
  a.content = std::move(content);
  a.mime = plan::read_prop_text(spec, "attachmentMime", "application/pdf");
  return a;
}

connectors::SmtpSettings read_smtp_settings(const plan::NodeSpec& spec) {
  connectors::SmtpSettings s;
  s.host = plan::read_prop_text(spec, "smtpHost", "localhost");
  // Stays in force when smtpPort is absent or cannot be read as an unsigned number.
  s.port = 587;
  if (const json::Json* raw = plan::get_prop(spec, "smtpPort"))
    if (auto port = plan::json_as_unsigned(*raw)) s.port = static_cast<std::uint16_t>(*port & 0xFFFF);
  s.user = plan::read_prop_text(spec, "smtpUser", "");
  s.password = plan::read_prop_text(spec, "smtpPass", "");
  s.security = plan::read_prop_text(spec, "smtpSecurity", "starttls");
  return s;
}

}  // namespace velmora::nodes::mail_sink
