// Building one e-mail: mailbox parsing, header encoding, the MIME tree and its attachment
// forms, and that line breaks from row data never become header lines of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "connectors/mail_message.h"

namespace velmora::connectors {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Composes messages in memory and inspects the resulting text; nothing is sent. Most tests start
// from simple_mail(), change the parts they are about and look for exact fragments of the output.
// compose_mail() yields both the message data and a separate envelope, while build_mime_content()
// yields the body tree alone, and header_block() cuts the data at the first empty line, keeping
// the last header's line end. Refusals are compared by their full message, since it names the
// field or attachment at fault.
std::string header_block(const std::string& data) { return data.substr(0, data.find("\r\n\r\n") + 2); }

// The smallest mail that composes: one recipient, plain text, no HTML part and no attachments.
OutgoingMail simple_mail() {
  OutgoingMail m;
  m.sender = "Velmora <sender@example.test>";
  m.to = {"a@example.test"};
  m.subject = "Hello";
  m.text = "body";
  return m;
}

TEST(MailMessage, MailboxTexts) {
  struct Case {
    std::string text;
    std::string name, address, error;
  } cases[] = {
      {"a.b+c@example.test", "", "a.b+c@example.test", ""},
      {"  Ann Lee <ann@example.test> ", "Ann Lee", "ann@example.test", ""},
      {"\"Lee, Ann\" <ann@example.test>", "Lee, Ann", "ann@example.test", ""},
      {"Zoë <zoe@[127.0.0.1]>", "Zoë", "zoe@[127.0.0.1]", ""},
      {"nobody", "", "", "Missing domain or user"},
      {"@example.test", "", "", "Missing domain or user"},
      {"Ann <ann@example.test", "", "", "Unbalanced angle bracket"},
      {"Ann ann@example.test>", "", "", "Unbalanced angle bracket"},
      {"a b@example.test", "", "", "Invalid email user"},
      {".a@example.test", "", "", "Invalid email user"},
      {"a@exa mple.test", "", "", "Invalid email domain"},
      {"a@-example.test", "", "", "Invalid email domain"},
      {"a@example.test\r\nRCPT TO:<x@evil.test>", "", "", "Invalid input"},
      {"Ann\n<ann@example.test>", "", "", "Invalid input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_mailbox(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->name, c.name);
      EXPECT_EQ(m->address, c.address);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(MailMessage, HeadersAndEnvelope) {
  OutgoingMail m = simple_mail();
  m.sender = "Zoë \"Z\" <sender@example.test>";
  m.to = {"a@example.test", "B <b@example.test>"};
  m.cc = {"c@example.test"};
  m.bcc = {"hidden@example.test"};
  m.subject = "Prezzo € 5";
  m.priority = "high";
  auto c = compose_mail(m);
  ASSERT_TRUE(c) << c.error();
  const std::string h = header_block(c->data);
  EXPECT_THAT(h, HasSubstr("From: =?utf-8?B?"));
  // The list is folded after the comma; the space that starts the next line marks it as a
  // continuation, not a new header.
  EXPECT_THAT(h, HasSubstr("To: a@example.test,\r\n B <b@example.test>\r\n"));
  EXPECT_THAT(h, HasSubstr("Cc: c@example.test\r\n"));
  // Non-ASCII text is encoded whole as one base64 word, so even the ASCII part "Prezzo" is not
  // readable in the header.
  EXPECT_THAT(h, HasSubstr("Subject: =?utf-8?B?" + base64::encode("Prezzo € 5") + "?=\r\n"));
  EXPECT_THAT(h, HasSubstr("X-Priority: 1 (Highest)\r\nImportance: High\r\n"));
  EXPECT_THAT(h, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_THAT(h, testing::ContainsRegex("Date: [A-Z][a-z]{2}, [0-9]+ [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} \\+0000"));
  // Searches the complete data, not just the headers: a Bcc recipient may appear in the envelope
  // and nowhere else, or the other recipients would see it.
  EXPECT_THAT(c->data, Not(HasSubstr("hidden")));
  EXPECT_EQ(c->envelope_from, "sender@example.test");
  // The envelope holds bare addresses without display names, in the order To, Cc, Bcc.
  EXPECT_EQ(c->envelope_to,
            (std::vector<std::string>{"a@example.test", "b@example.test", "c@example.test", "hidden@example.test"}));

  // Priority words are exact; an empty subject still gives the header.
  m.priority = "High";
  m.subject = "";
  auto plain = compose_mail(m);
  ASSERT_TRUE(plain);
  EXPECT_THAT(plain->data, Not(HasSubstr("X-Priority")));
  EXPECT_THAT(plain->data, HasSubstr("\r\nSubject: \r\n"));
}

TEST(MailMessage, LineBreaksFromRowsNeverMakeHeaderLines) {
  OutgoingMail m = simple_mail();
  // The breaks are kept as data inside a base64 word, so the subject is encoded although it is
  // pure ASCII. The checks below search for a name right after a newline, because only there would
  // it count as a header.
  m.subject = "Hi\r\nBcc: evil@example.test\r\nX-Injected: yes";
  m.sender = "Velmora <sender@example.test>";
  auto c = compose_mail(m);
  ASSERT_TRUE(c) << c.error();
  const std::string h = header_block(c->data);
  EXPECT_THAT(h, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(h, Not(HasSubstr("\nX-Injected")));
  EXPECT_THAT(h, HasSubstr("Subject: =?utf-8?B?"));
  // Every header line is a header or a folded continuation.
  std::size_t pos = 0;
  // Splits at CRLF pairs only, so a lone CR or LF stays inside a line and is caught by the checks.
  // The block ends with CRLF, so find() succeeds on each round and pos finally equals the size.
  while (pos < h.size()) {
    const std::size_t end = h.find("\r\n", pos);
    const std::string line = h.substr(pos, end - pos);
    EXPECT_TRUE(line.empty() || line[0] == ' ' || line.find(": ") != std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    pos = end + 2;
  }

  // Recipients are refused, not cleaned, and the message says which list held the bad one. The
  // last case parses as a mailbox but fails later: a display name can be encoded, the address
  // itself cannot.
  struct Case {
    std::vector<std::string> to, cc;
    std::string error;
  } cases[] = {
      {{"a@example.test\nb@example.test"}, {}, "Invalid TO 'a@example.test\nb@example.test': Invalid input"},
      {{"a@example.test"}, {"x@example.test\r\nDATA"}, "Invalid CC 'x@example.test\r\nDATA': Invalid input"},
      {{"Zoë <zoë@example.test>"}, {}, "Email build error: contains non-ASCII chars"},
  };
  for (const Case& k : cases) {
    OutgoingMail bad = simple_mail();
    bad.to = k.to;
    bad.cc = k.cc;
    auto r = compose_mail(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
  OutgoingMail bad_sender = simple_mail();
  bad_sender.sender = "Velmora <>";
  EXPECT_EQ(compose_mail(bad_sender).error(), "Invalid sender address: Missing domain or user");
}

TEST(MailMessage, MimeTreeAndAttachments) {
  OutgoingMail m = simple_mail();
  // With neither text nor HTML the tree still has its multipart/alternative with one empty plain
  // part, so the message is never without a body.
  m.text.reset();
  auto empty = build_mime_content(m);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, testing::StartsWith("Content-Type: multipart/alternative;"));
  EXPECT_THAT(*empty, HasSubstr("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n\r\n--"));

  // Bare newlines go in, and the part searched for below has CRLF line ends.
  m.text = "line 1\nline 2\n";
  m.html = "<p>è</p>";
  // The length of 6 keeps the NUL and the FF after "%PDF", so the attachment is really binary.
  const std::string bytes("%PDF\0\xff", 6);
  // name and mime go in, disposition and type are expected out. Quotes in a name are escaped with
  // a backslash. A name with non-ASCII characters or line breaks moves to the filename* form,
  // where CR LF becomes %0D%0A. A malformed type becomes application/octet-stream. The 60
  // character name is split into numbered pieces of 50 and 10.
  struct Case {
    std::string name, mime, disposition, type;
  } cases[] = {
      {"report.pdf", "application/pdf", "attachment; filename=\"report.pdf\"", "application/pdf"},
      {"a \"q\".txt", "text/csv; charset=utf-8", "attachment; filename=\"a \\\"q\\\".txt\"", "text/csv; charset=utf-8"},
      {"fattura è.pdf", "not a type", "attachment; filename*=utf-8''fattura%20%C3%A8.pdf", "application/octet-stream"},
      {"x\r\nContent-Type: text/html", "text/plain\r\nX: y", "attachment; filename*=utf-8''x%0D%0AContent-Type%3A%20text%2Fhtml",
       "application/octet-stream"},
      {std::string(60, 'n'), "image/png", "attachment;\r\n filename*0=\"" + std::string(50, 'n') + "\";\r\n filename*1=\"nnnnnnnnnn\"",
       "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.attachments = {{c.name, base64::encode(bytes), c.mime}};
    auto body = build_mime_content(m);
    ASSERT_TRUE(body) << body.error();
    EXPECT_THAT(*body, testing::StartsWith("Content-Type: multipart/mixed;"));
    const std::size_t alt = body->find("multipart/alternative");
    const std::size_t text = body->find("text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\nline 1\r\nline 2\r\n\r\n--");
    // The HTML part is base64 because of its è, while the ASCII text part stays 7bit.
    const std::size_t html = body->find("text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                        base64::encode("<p>è</p>") + "\r\n");
    const std::size_t part = body->find("Content-Type: " + c.type + "\r\nContent-Disposition: " + c.disposition +
                                        "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64::encode(bytes) + "\r\n");
    ASSERT_NE(part, std::string::npos) << *body;
    // Plain text comes before HTML because readers of multipart/alternative prefer the last form
    // they can show. As npos is the largest value, this chain also fails if any of the earlier
    // pieces was not found.
    EXPECT_LT(alt, text);
    EXPECT_LT(text, html);
    EXPECT_LT(html, part);
  }

  // Decoding is strict: the newline, symbol 10, after the four characters "QUJD" is rejected at
  // offset 4 instead of being skipped.
  m.attachments = {{"f.pdf", "QUJD\nREVG", "application/pdf"}};
  EXPECT_EQ(build_mime_content(m).error(), "Attachment 'f.pdf' invalid base64: Invalid symbol 10, offset 4.");
  // Six characters are not a multiple of four, so missing padding is an error as well.
  m.attachments = {{"f.pdf", "QUJDRA", "application/pdf"}};
  EXPECT_EQ(build_mime_content(m).error(), "Attachment 'f.pdf' invalid base64: Invalid input length");
}

}  // namespace
}  // namespace velmora::connectors
