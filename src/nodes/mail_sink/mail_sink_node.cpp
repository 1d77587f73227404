/*
 * Runs the mail sink node: it collects the whole input, sends mail over SMTP and emits one summary
 * row with the counts. Depending on the send mode, all rows go into a single message or each row
 * becomes its own. Messages are assembled from the parts that the mail settings functions derive
 * from a row, then handed to the sender together with the retry count. Empty input and providers
 * other than "smtp" send nothing but still complete with a summary, whereas a fatal error ends the
 * node before any row is output.
 */
#include "nodes/mail_sink/mail_sink_node.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/wall_clock.h"
#include "connectors/cleartext_password.h"
#include "connectors/smtp_sender.h"
#include "engine/node_kit.h"
#include "nodes/mail_sink/mail_settings.h"

namespace velmora::nodes::mail_sink {
namespace {

using engine::NodeClock;

constexpr std::string_view kKind = "mail_sink";
// Upper bound for the retryCount prop: a configured 9 becomes 5, while 0 stays 0.
constexpr std::uint64_t kMaxRetries = 5;

// Read per message, some only for rows that carry an attachment: marked as read at the start
// so that the unused-settings report names only keys the node does not know.
constexpr std::string_view kMessageKeys[] = {
    "subject",  "toMode",         "toEmails",       "toField",  "ccEmails", "bccEmails", "bodySource",
    "bodyField", "bodyText",      "bodyTemplate",   "attachmentField", "attachmentName", "attachmentMime",
    "smtpHost", "smtpPort",       "smtpUser",       "smtpPass", "smtpSecurity"};

void mail_panel_log(const engine::NodeContext& ctx, std::string_view level, std::string message) {
  engine::panel_log(ctx, level, std::move(message));
}

// Reports the failure as an event and returns the same text as the error for the caller to
// co_return. The event must come first, since the text is moved into the error.
Error mail_fail(const engine::NodeContext& ctx, std::string text) {
  monitor::emit_node_failed(ctx.source, text);
  return make_error(std::move(text));
}

// Puts the separator between parts only, so a single part comes back unchanged and an empty list
// gives an empty string.
std::string mail_join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

struct MailNodeSettings {
  std::string provider;
  std::string send_mode;
  std::string sender;
  std::string from_email;
  std::uint64_t retries = 2;
  std::string priority;
  std::string on_error;
};

MailNodeSettings read_mail_node_settings(const plan::NodeSpec& spec) {
  MailNodeSettings s;
  s.provider = plan::read_prop_text(spec, "provider", "smtp");
  s.send_mode = plan::read_prop_text(spec, "sendMode", "per_row");
  s.from_email = plan::read_prop_text(spec, "fromEmail", "");
  // The address is also kept by itself because this combined text is never empty: without
  // fromEmail it would read "Velmora <>", so the check for a missing sender has to look at
  // from_email.
  s.sender = fmt::format("{} <{}>", plan::read_prop_text(spec, "fromName", "Velmora"), s.from_email);
  s.retries = std::min(plan::read_prop_unsigned(spec, "retryCount", 2), kMaxRetries);
  s.priority = plan::read_prop_text(spec, "priority", "normal");
  s.on_error = plan::read_prop_text(spec, "onError", "continue");
  return s;
}

// Fills what both send modes share. The caller still has to set html, text and attachments; the
// recipients are moved out of the argument.
connectors::OutgoingMail mail_for(const MailNodeSettings& s, const connectors::SmtpSettings& smtp, MailRecipients r,
                                  std::string subject) {
  connectors::OutgoingMail m;
  m.smtp = smtp;
  m.sender = s.sender;
  m.to = std::move(r.to);
  m.cc = std::move(r.cc);
  m.bcc = std::move(r.bcc);
  m.subject = std::move(subject);
  m.priority = s.priority;
  return m;
}

}  // namespace

plan::Row build_mail_summary_row(std::string_view provider, std::uint64_t sent, std::uint64_t errors) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "_mail_sent", plan::Value::integer(static_cast<std::int64_t>(sent)));
  plan::put_row_field(row, "_mail_errors", plan::Value::integer(static_cast<std::int64_t>(errors)));
  plan::put_row_field(row, "provider", plan::Value::string(std::string(provider)));
  plan::put_row_field(row, "completed_at", plan::Value::string(wall_clock::rfc3339_utc_now()));
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_mail_sink(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("mail_sink {}: {}", ctx.node_id(), spec.error()));
  const MailNodeSettings settings = read_mail_node_settings(*spec);
  // The calls matter only for their side effect of marking keys as read, so this loop has to stay
  // ahead of report_unused_props. A new per-message prop belongs in kMessageKeys as well.
  for (std::string_view key : kMessageKeys) (void)plan::get_prop(*spec, key);
  plan::report_unused_props(*spec, kKind, ctx.node_id());

  // All rows are held in memory before the first message goes out: batch mode joins their bodies
  // into one mail, and the row count is logged up front.
  std::vector<plan::Row> rows;
  if (ports.main_input) {
    engine::RowBatchReader reader(*ports.main_input);
    while (co_await reader.next())
      for (plan::Row& row : reader.rows()) rows.push_back(std::move(row));
  }
  // Taken after the input has been drained, so the elapsed time covers the sending and not the
  // wait for upstream rows.
  const auto start = NodeClock::now();

  std::uint64_t sent = 0, errors = 0;
  std::uint64_t rows_in = rows.size();
  plan::Row summary;
  // The order of these cases decides the outcome: an empty input completes with zero counts even
  // if the provider is unsupported or the sender is missing, and an unsupported provider is
  // reported before a missing sender.
  if (rows.empty()) {
    mail_panel_log(ctx, "warn", "MailSink: no input row");
    summary = build_mail_summary_row(settings.provider, 0, 0);
  } else if (settings.provider != "smtp") {
    mail_panel_log(ctx, "warn",
                   fmt::format("MailSink: provider '{}' (cloud REST) is not yet ported into the engine — use SMTP. "
                               "In phase 2 code will be generated for sendgrid/mailgun/ses.",
                               settings.provider));
    summary = build_mail_summary_row(settings.provider, 0, 0);
    plan::put_row_field(summary, "_mail_skipped", plan::Value::integer(static_cast<std::int64_t>(rows.size())));
  } else if (settings.from_email.empty()) {
    co_return mail_fail(ctx, fmt::format("mail_sink {}: sender email not configured", ctx.node_id()));
  } else {
    mail_panel_log(ctx, "info", fmt::format("MailSink [smtp] — mode {} · {} rows", settings.send_mode, rows.size()));
    const connectors::SmtpSettings smtp = read_smtp_settings(*spec);
    if (smtp.security == "none" && !smtp.user.empty())
      connectors::warn_cleartext_password(ctx.source, "SMTP", smtp.host);
    // Set only in batch mode; it leads to a zero summary without the closing "emails sent" line.
    bool no_recipient = false;
    // Any sendMode other than "batch" is handled as one message per row.
    if (settings.send_mode == "batch") {
      // Recipients, subject and attachment come from the first row alone, while the bodies come
      // from all rows. The empty-input case above guarantees that a first row exists.
      MailRecipients recipients = collect_mail_recipients(*spec, rows.front());
      if (recipients.to.empty()) {
        mail_panel_log(ctx, "warn", "MailSink batch: no recipient");
        no_recipient = true;
      } else {
        std::string subject = fill_row_placeholders(plan::read_prop_text(*spec, "subject", "Report"), rows.front());
        // HTML and plain bodies are gathered apart, each in row order. With bodySource "field",
        // rows holding "<p>a</p>", "b" and "<p>c</p>" give an HTML part with a and c around a
        // rule, and a text part with just b.
        std::vector<std::string> html, text;
        for (const plan::Row& row : rows) {
          MailBody body = build_mail_body(*spec, row);
          if (body.html) html.push_back(std::move(*body.html));
          if (body.text) text.push_back(std::move(*body.text));
        }
        connectors::OutgoingMail mail = mail_for(settings, smtp, std::move(recipients), std::move(subject));
        if (!html.empty()) mail.html = mail_join(html, "\n<hr/>\n");
        if (!text.empty()) mail.text = mail_join(text, "\n---\n");
        if (auto a = read_mail_attachment(*spec, rows.front())) mail.attachments.push_back(std::move(*a));
        auto sending = connectors::send_mail_message(std::move(mail), settings.retries);
        Result<void> done = co_await std::move(sending);
        // A failed batch ends the node whatever onError says, and no summary row is emitted.
        if (!done) co_return mail_fail(ctx, fmt::format("mail_sink {}: batch send failed — {}", ctx.node_id(), done.error()));
        sent = 1;
      }
    } else {
      for (const plan::Row& row : rows) {
        // Checked between messages, so cancellation does not interrupt a send at this point; the
        // loop ends and the summary reports what was sent so far.
        if (ctx.termination.is_cancelled()) break;
        MailRecipients recipients = collect_mail_recipients(*spec, row);
        if (recipients.to.empty()) {
          mail_panel_log(ctx, "warn", "MailSink: row with no recipient — skipped");
          // A skipped row counts neither as sent nor as an error, so the two counts can add up to
          // less than the number of rows.
          continue;
        }
        // Built before the recipients are moved into the mail, because the error message below
        // still needs the addresses.
        const std::string to_text = mail_join(recipients.to, ",");
        std::string subject = fill_row_placeholders(plan::read_prop_text(*spec, "subject", "Notifica"), row);
        MailBody body = build_mail_body(*spec, row);
        connectors::OutgoingMail mail = mail_for(settings, smtp, std::move(recipients), std::move(subject));
        mail.html = std::move(body.html);
        mail.text = std::move(body.text);
        if (auto a = read_mail_attachment(*spec, row)) mail.attachments.push_back(std::move(*a));
        auto sending = connectors::send_mail_message(std::move(mail), settings.retries);
        Result<void> done = co_await std::move(sending);
        if (done) {
          ++sent;
          continue;
        }
        ++errors;
        mail_panel_log(ctx, "error", fmt::format("MailSink: send error to {} — {}", to_text, done.error()));
        // Any value other than "stop" goes on with the next row. Stopping returns an error without
        // a summary row, though earlier messages have already been delivered.
        if (settings.on_error == "stop")
          co_return mail_fail(ctx, fmt::format("mail_sink {}: send failed — {}", ctx.node_id(), done.error()));
      }
    }
    if (no_recipient) {
      summary = build_mail_summary_row(settings.provider, 0, 0);
    } else {
      mail_panel_log(ctx, "info", fmt::format("MailSink: {} emails sent, {} errors", sent, errors));
      summary = build_mail_summary_row(settings.provider, sent, errors);
    }
  }

  // Five rows of which three are sent, one fails and one has no recipient give rows_in 5 and
  // rows_rejected 1, with _mail_sent 3 and _mail_errors 1 in the summary.
  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_rejected = errors;
  if (ports.main_output) {
    engine::RowBatchWriter output(*ports.main_output);
    // A downstream that has gone does not matter: the messages are what this node delivers.
    output.push(std::move(summary));
    (void)co_await output.flush();
    // Read after the flush, so that the count includes the summary row if it was handed on.
    stats.rows_out = output.handed();
  }
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The node's retryCount takes effect inside run_mail_sink, where it is passed along with each
// message; retries_in_body has to stay true to match that.
engine::NodeKindDefinition kind_definition() {
  // Sent messages stay sent: a re-run of the whole node would send them again, so the node
  // repeats single messages itself and the node task never re-runs it.
  return {.kind = "mail_sink", .shape = engine::PortShape::main_in_out, .body = run_mail_sink, .retries_in_body = true};
}

}  // namespace velmora::nodes::mail_sink
