#pragma once
// What one row of a mail_sink node becomes: its recipients, its body, its attachment, with
// {field} placeholders filled from the row; and the SMTP settings of the node.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/mail_message.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::nodes::mail_sink {

struct MailRecipients {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
};

struct MailBody {
  std::optional<std::string> html;
  std::optional<std::string> text;
};

// Each {name} (letters, digits, "_") replaced by the text of the row's field of that name, or
// by nothing when the row has none; any other "{" stays as written.
std::string fill_row_placeholders(std::string_view text, const plan::Row& row);
// Split at "," and line feeds, each piece trimmed, empty pieces dropped.
std::vector<std::string> split_address_list(std::string_view text);

MailRecipients collect_mail_recipients(const plan::NodeSpec& spec, const plan::Row& row);
MailBody build_mail_body(const plan::NodeSpec& spec, const plan::Row& row);
std::optional<connectors::MailAttachment> read_mail_attachment(const plan::NodeSpec& spec, const plan::Row& row);
connectors::SmtpSettings read_smtp_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::mail_sink
