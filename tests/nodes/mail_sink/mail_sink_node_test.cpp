// The mail_sink node in lane sessions against the SMTP test peer (plain, STARTTLS and implicit
// TLS listeners that store every message they take): messages as received, each security mode
// with certificate checks, logins, a server that is down, and line breaks in row values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.h"
#include "engine/engine_fixture.h"
#include "support/loopback_peers.h"
#include "support/scoped_env.h"

namespace velmora::engine::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// One message as the server stored it. `rcpt` holds the envelope recipients and `data` the decoded
// message text, so a Bcc address can be present in the first and absent from the second.
struct Received {
  std::string mode;
  std::string mail_from;
  std::vector<std::string> rcpt;
  bool authenticated = false;
  std::string data;
};

// The body of the first part whose headers hold `content_type`, decoded when base64.
std::string part_body(const std::string& data, const std::string& content_type) {
  // The search starts at the Content-Type line, so a transfer encoding is seen only when it
  // follows that line within the part's headers.
  const std::size_t at = data.find("Content-Type: " + content_type);
  // A missing part gives a text that names it, so the caller's comparison fails with the reason in
  // its output.
  if (at == std::string::npos) return "<no part " + content_type + ">";
  const std::size_t body = data.find("\r\n\r\n", at) + 4;
  const std::string headers = data.substr(at, body - at);
  // The line break before a boundary belongs to the boundary and is left out of the body. When no
  // boundary follows, the count becomes very large and substr stops at the end of the data.
  std::string raw = data.substr(body, data.find("\r\n--=_vr_", body) - body);
  if (headers.find("base64") == std::string::npos) return raw;
  // Base64 bodies are wrapped into lines, so the breaks go before the strict decoding.
  std::erase(raw, '\r');
  std::erase(raw, '\n');
  return base64::decode_strict(raw).value_or("<bad base64>");
}

// The 2 keeps the line break of the last header, so a test can match any header together with its
// closing "\r\n", the last one included.
std::string header_block(const std::string& data) { return data.substr(0, data.find("\r\n\r\n") + 2); }

// Runs the node in a real lane session and judges it from two sides: the messages the server wrote
// to its mail directory, and the events and summary row the session gives. The directory outlives
// a test, so its messages are picked out by a random tag in the recipient addresses.
class MailSinkNode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const char* dir = std::getenv("VELMORA_SMTP_MAILDIR");
    // GTEST_FAIL returns from SetUp, so the other variables are read only when this one shows that
    // the peer's environment is set.
    if (dir == nullptr) GTEST_FAIL() << "the SMTP test peer is not running: source scripts/test-services.sh start";
    maildir_ = dir;
    host_ = std::getenv("VELMORA_SMTP_HOST");
    plain_ = std::atoi(std::getenv("VELMORA_SMTP_PORT"));
    starttls_ = std::atoi(std::getenv("VELMORA_SMTP_STARTTLS_PORT"));
    tls_ = std::atoi(std::getenv("VELMORA_SMTP_TLS_PORT"));
    user_ = std::getenv("VELMORA_SMTP_USER");
    password_ = std::getenv("VELMORA_SMTP_PASSWORD");
    // OpenSSL takes its default CA file from SSL_CERT_FILE. Pointing it at the peer's CA lets the
    // certificate checks succeed for the right host name. The fixture owns the setting, so it
    // lasts for the whole test.
    ca_env_ = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", std::getenv("VELMORA_SMTP_CA_FILE"));
    std::random_device rd;
    // A new tag for each test keeps messages left by earlier tests or runs out of received().
    tag_ = "t" + std::to_string(rd()) + std::to_string(rd());
  }
  // An address of this test: the messages it sends are told apart by it.
  std::string addr(const std::string& who) const { return who + "." + tag_ + "@example.test"; }
  // The defaults are a STARTTLS login with the right password. Each key in `extra` replaces the
  // whole value, so a case for the plain port must change smtpSecurity and smtpPort together and
  // blank smtpUser to skip the login.
  Json props(Json extra) const {
    Json p{{"fromEmail", "sender@example.test"}, {"smtpHost", host_}, {"smtpPort", starttls_},
           {"smtpUser", user_}, {"smtpPass", password_}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // Builds src -> s -> c and runs it. Without output, "s" has no outgoing edge and no summary row
  // can be collected.
  Result<SessionNodeStats> send(Json rows, Json p, bool with_output = true) {
    std::vector<plan::NodePlan> nodes{node("src", "test_rows", {{"rows", std::move(rows)}}),
                                      node("s", "mail_sink", Json::object(), Json{{"props", std::move(p)}})};
    std::vector<plan::EdgePlan> edges{edge("src", "output", "s", "input")};
    if (with_output) {
      nodes.push_back(node("c", "test_collector"));
      edges.push_back(edge("s", "output", "c", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // The messages of this test, in the order the server took them.
  std::vector<Received> received() const {
    // Each message is kept with its file name, because directory_iterator gives files in no fixed
    // order and the sort below needs a key.
    std::vector<std::pair<std::string, Received>> found;
    for (auto& e : fs::directory_iterator(maildir_)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      Json j = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
      // The values follow the order of the fields in Received, as this is aggregate
      // initialization.
      Received r{j["mode"], j["mail_from"], j["rcpt_tos"].get<std::vector<std::string>>(), j["authenticated"],
                 base64::decode_strict(j["data_base64"].get<std::string>()).value_or("")};
      bool mine = false;
      // One tagged recipient is enough. The envelope is searched, not the headers, so a message is
      // found whatever its To line says.
      for (const std::string& a : r.rcpt) mine = mine || a.find(tag_) != std::string::npos;
      if (mine) found.emplace_back(e.path().filename().string(), std::move(r));
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<Received> out;
    for (auto& [name, r] : found) out.push_back(std::move(r));
    return out;
  }
  // How many times the server saw RCPT for the address (only the misbehaving recipients of
  // the test server are counted: reject., defer., drop.).
  int rcpt_attempts(const std::string& address) const {
    int n = 0;
    const fs::path folder = fs::path(maildir_) / "rcpt";
    // The folder may not exist yet when no such recipient was seen. Iterating over it would throw,
    // so its absence counts as zero.
    if (!fs::exists(folder)) return 0;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      // The comparison adds 1 for a matching address and 0 for another.
      n += Json::parse(std::string(std::istreambuf_iterator<char>(in), {}))["address"] == address;
    }
    return n;
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("s"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }

  std::string maildir_, host_, user_, password_, tag_;
  int plain_ = 0, starttls_ = 0, tls_ = 0;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env_;
};

// Three rows give two messages: the one with an empty address is skipped with a warning, and the
// one with two addresses gives a single message to both.
TEST_F(MailSinkNode, PerRowMessagesAsReceived) {
  // The length is given because the bytes hold a NUL: 8 characters of text and 3 binary bytes make
  // 11. Without it the string would end after "%PDF-1.4".
  const std::string pdf("%PDF-1.4\0\xff\x01", 11);
  Json rows = Json::array({
      {{"email", addr("ann")}, {"name", "Ann"}, {"content", "  <p>Ciao Ann</p>"}, {"doc", base64::encode(pdf)}},
      {{"email", ""}, {"name", "nobody"}},
      {{"email", addr("bob") + ", " + addr("bob2")}, {"name", "Zoë"}, {"content", "Grazie, Zoë\nriga 2"}},
  });
  auto r = send(rows, props({{"subject", "Ordine {name} ✓"},
                             {"fromName", "Velmora Ops"},
                             {"ccEmails", addr("cc")},
                             {"bccEmails", addr("hidden")},
                             {"toMode", "field"},
                             {"priority", "low"},
                             {"attachmentField", "doc"},
                             {"attachmentName", "fattura {name}.pdf"}}));
  ASSERT_TRUE(r) << r.error();
  auto got = received();
  ASSERT_EQ(got.size(), 2u);

  const Received& ann = got[0];
  EXPECT_EQ(ann.mode, "starttls");
  EXPECT_TRUE(ann.authenticated);
  EXPECT_EQ(ann.mail_from, "sender@example.test");
  // The envelope lists To, then Cc, then Bcc, and every row's message gets the copies.
  EXPECT_EQ(ann.rcpt, (std::vector<std::string>{addr("ann"), addr("cc"), addr("hidden")}));
  const std::string h = header_block(ann.data);
  EXPECT_THAT(h, HasSubstr("From: Velmora Ops <sender@example.test>\r\n"));
  EXPECT_THAT(h, HasSubstr("To: " + addr("ann") + "\r\n"));
  EXPECT_THAT(h, HasSubstr("Cc: " + addr("cc") + "\r\n"));
  // The check mark is not ASCII, so the subject, with {name} already replaced, travels as a base64
  // encoded word.
  EXPECT_THAT(h, HasSubstr("Subject: =?utf-8?B?" + base64::encode("Ordine Ann ✓") + "?=\r\n"));
  EXPECT_THAT(h, HasSubstr("X-Priority: 5 (Lowest)\r\nImportance: Low\r\n"));
  // The hidden address was in the envelope above but must appear nowhere in the message, neither
  // in a header nor in a body.
  EXPECT_THAT(ann.data, Not(HasSubstr("hidden")));
  EXPECT_EQ(part_body(ann.data, "text/html"), "  <p>Ciao Ann</p>");
  EXPECT_EQ(part_body(ann.data, "application/pdf"), pdf);
  EXPECT_THAT(ann.data, HasSubstr("Content-Disposition: attachment; filename=\"fattura Ann.pdf\""));

  const Received& bob = got[1];
  EXPECT_EQ(bob.rcpt, (std::vector<std::string>{addr("bob"), addr("bob2"), addr("cc"), addr("hidden")}));
  // The two addresses are folded over two lines; the space after the line break marks a
  // continuation of the same header.
  EXPECT_THAT(header_block(bob.data), HasSubstr("To: " + addr("bob") + ",\r\n " + addr("bob2") + "\r\n"));
  // Content without tags goes out as text/plain, while Ann's paragraph went out as text/html with
  // its leading spaces kept.
  EXPECT_EQ(part_body(bob.data, "text/plain"), "Grazie, Zoë\nriga 2");
  // This row has no "doc" value, so it is sent without an attachment and without an error.
  EXPECT_THAT(bob.data, Not(HasSubstr("Content-Disposition")));

  EXPECT_THAT(logs("warn"), ::testing::ElementsAre("MailSink: row with no recipient — skipped"));
  EXPECT_THAT(logs("info"), ::testing::ElementsAre("MailSink [smtp] — mode per_row · 3 rows", "MailSink: 2 emails sent, 0 errors"));
  auto summary = sink().rows_of("c");
  ASSERT_EQ(summary.size(), 1u);
  // The 40 characters are 13 for the sent count, 15 for the errors and 12 for the start of the
  // provider, so the text stops inside "smtp". The completion time changes with each run and is
  // checked by its UTC ending.
  EXPECT_EQ(describe_row(summary[0]).substr(0, 40), "_mail_sent=2,_mail_errors=0,provider=smt");
  EXPECT_THAT(text_field(summary[0], "completed_at"), ::testing::EndsWith("+00:00"));
  auto done = node_events<monitor::NodeCompleted>("s");
  ASSERT_EQ(done.size(), 1u);
  // The skipped row counts as read but not as rejected. The single row out is the summary, not one
  // row per message.
  EXPECT_EQ(done[0].stats.rows_in, 3u);
  EXPECT_EQ(done[0].stats.rows_out, 1u);
  EXPECT_EQ(done[0].stats.rows_rejected, 0u);
}

// Four rows become one message whose recipient and subject both come from the first row, hence
// "Lotto A".
TEST_F(MailSinkNode, BatchJoinsBodiesUnderTheFirstRow) {
  Json rows = Json::array({{{"email", addr("first")}, {"content", "<b>1</b>"}, {"k", "A"}},
                           {{"email", addr("second")}, {"content", "<b>2</b>"}, {"k", "B"}},
                           {{"email", addr("third")}, {"content", "plain 3"}, {"k", "C"}},
                           {{"email", addr("fourth")}, {"k", "D"}}});
  auto r = send(rows, props({{"sendMode", "batch"}, {"toMode", "field"}, {"subject", "Lotto {k}"},
                             {"smtpSecurity", "none"}, {"smtpPort", plain_}, {"smtpUser", ""}}));
  ASSERT_TRUE(r) << r.error();
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mode, "plain");
  EXPECT_FALSE(got[0].authenticated);
  EXPECT_EQ(got[0].rcpt, (std::vector<std::string>{addr("first")}));
  EXPECT_THAT(got[0].data, HasSubstr("Subject: Lotto A\r\n"));
  // HTML and plain bodies are joined separately, each with its own separator. The fourth row has
  // no content and adds an empty plain body, so the text ends with the separator: "plain 3", then
  // "\r\n---\r\n", then nothing.
  EXPECT_EQ(part_body(got[0].data, "text/html"), "<b>1</b>\r\n<hr/>\r\n<b>2</b>");
  EXPECT_EQ(part_body(got[0].data, "text/plain"), "plain 3\r\n---\r\n");
  // Messages are counted here, not rows.
  EXPECT_EQ(int_field(sink().rows_of("c")[0], "_mail_sent"), 1);
}

TEST_F(MailSinkNode, SecurityModesVerifyTheServer) {
  struct Case {
    std::string security;
    int port;
    std::string host;
    std::string error;  // empty: the message arrives
  } cases[] = {
      {"starttls", starttls_, host_, ""},
      {"ssl", tls_, host_, ""},
      {"none", plain_, host_, ""},
      // The certificate names "localhost" only.
      {"ssl", tls_, "127.0.0.1", "SMTP send failed: "},
      {"starttls", starttls_, "127.0.0.1", "SMTP send failed: "},
      // STARTTLS is required, and a server that wants TLS refuses plain mail.
      {"starttls", plain_, host_, "SMTP send failed: "},
      {"none", starttls_, host_, "SMTP send failed: "},
      // Other letter case is STARTTLS (TLS from the first byte would fail on this port).
      {"SSL", starttls_, host_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security + " " + c.host + ":" + std::to_string(c.port));
    sink().clear();
    mark_ = bus_mark();
    // The address names the port, mode and host, so the error text checked below can belong only
    // to this case.
    const std::string to = addr("m" + std::to_string(c.port) + c.security + c.host);
    // All cases share the test's tag, so received() keeps growing and each case has to be measured
    // against the count before it.
    const std::size_t before = received().size();
    auto r = send(Json::array({{{"email", to}}}),
                  props({{"toMode", "field"}, {"smtpSecurity", c.security}, {"smtpPort", c.port}, {"smtpHost", c.host},
                         {"retryCount", 0}, {"smtpUser", c.security == "none" ? "" : user_}}));
    // A refused message does not fail the session with these props; it shows in the summary's
    // error count and in the log.
    ASSERT_TRUE(r) << r.error();
    auto summary = sink().rows_of("c");
    ASSERT_EQ(summary.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(int_field(summary[0], "_mail_sent"), 1);
      ASSERT_EQ(received().size(), before + 1);
      // The comparison is exact, so "SSL" falls through to "starttls", which is the mode the
      // server must have recorded for it.
      EXPECT_EQ(received().back().mode, c.security == "ssl" ? "tls" : c.security == "none" ? "plain" : "starttls");
    } else {
      EXPECT_EQ(int_field(summary[0], "_mail_errors"), 1);
      EXPECT_EQ(received().size(), before);
      ASSERT_EQ(logs("error").size(), 1u);
      EXPECT_THAT(logs("error")[0], ::testing::StartsWith("MailSink: send error to " + to + " — " + c.error));
    }
  }
}

// Both rows fail at the login, so nothing arrives and each is counted as rejected.
TEST_F(MailSinkNode, RefusedLoginIsAnErrorAndThePasswordNeverShows) {
  // The tag makes the password unique, so finding it in an event could only mean that it leaked
  // from this run.
  const std::string wrong = "wrong-" + tag_;
  auto r = send(Json::array({{{"email", addr("a")}}, {{"email", addr("b")}}}),
                props({{"toMode", "field"}, {"smtpPass", wrong}, {"retryCount", 0}, {"onError", "Stop"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(received().empty());
  // "Stop" is not "stop": both rows are tried.
  ASSERT_EQ(logs("error").size(), 2u);
  EXPECT_THAT(logs("error")[0], ::testing::StartsWith("MailSink: send error to " + addr("a") + " — SMTP send failed: "));
  EXPECT_EQ(int_field(sink().rows_of("c")[0], "_mail_errors"), 2);
  EXPECT_EQ(node_events<monitor::NodeCompleted>("s")[0].stats.rows_rejected, 2u);
  // Every event is searched in its full JSON form, so a password in any field is found, not just
  // one in a log message.
  for (const auto& e : events())
    EXPECT_EQ(monitor::event_to_json(e).dump().find(wrong), std::string::npos);
}

// With onError "stop" a failed row fails the whole session, unlike the cases above where it is
// only counted.
TEST_F(MailSinkNode, ServerDownIsRetriedThenFails) {
  const auto start = std::chrono::steady_clock::now();
  // Nothing listens on this port, so each attempt fails to connect. A retryCount of 2 means three
  // attempts in all for the first row.
  auto r = send(Json::array({{{"email", addr("a")}}, {{"email", addr("b")}}}),
                props({{"toMode", "field"}, {"smtpPort", velmora::test::closed_loopback_port()}, {"retryCount", 2}, {"onError", "stop"}}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("Node s failed: mail_sink s: send failed — SMTP send failed: "));
  // Two repetitions, 500 ms and 1000 ms after the failures before them; the second row is
  // never tried and no summary leaves.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  // The three attempts leave one error line, written for the row and not for each attempt.
  ASSERT_EQ(logs("error").size(), 1u);
  EXPECT_THAT(logs("error")[0], HasSubstr(addr("a")));
  auto failed = node_events<monitor::NodeFailed>("s");
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed[0].error, ::testing::StartsWith("mail_sink s: send failed — SMTP send failed: "));
  EXPECT_TRUE(sink().rows_of("c").empty());
  EXPECT_TRUE(node_events<monitor::NodeCompleted>("s").empty());
}

// With retryCount 2 up to three attempts are allowed. "defer" and "drop" stop at two because the
// second succeeds, and "reject" stops at one because its refusal is final.
TEST_F(MailSinkNode, OnlyPermanentRefusalsAreNotRetried) {
  struct Case {
    std::string who;  // the test server's behaviour for this recipient
    int attempts;
    bool sent;
  } cases[] = {
      {"reject", 1, false},  // 550: the same answer would come every time
      {"defer", 2, true},    // 451 once, then taken
      {"drop", 2, true},     // the connection cut once, then taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    sink().clear();
    mark_ = bus_mark();
    // The server chooses its behaviour by the start of the address, and the tag after it gives
    // each run a recipient it has not met, so "once" starts afresh.
    const std::string to = addr(c.who);
    auto r = send(Json::array({{{"email", to}}}), props({{"toMode", "field"}, {"smtpSecurity", "none"}, {"smtpPort", plain_},
                                                        {"smtpUser", ""}, {"retryCount", 2}}));
    ASSERT_TRUE(r) << r.error();
    // The attempts are counted by the server, so this shows what really reached it and not what
    // the node reports.
    EXPECT_EQ(rcpt_attempts(to), c.attempts);
    EXPECT_EQ(int_field(sink().rows_of("c")[0], "_mail_sent"), c.sent ? 1 : 0);
    if (!c.sent) {
      ASSERT_EQ(logs("error").size(), 1u);
      EXPECT_THAT(logs("error")[0], HasSubstr("SMTP send failed: "));
    }
  }
}

// The first row carries line breaks in a value used for the subject, the second in the recipient
// itself. The subject is made harmless and sent, while the address is refused.
TEST_F(MailSinkNode, LineBreaksInRowValuesInjectNothing) {
  Json rows = Json::array({
      {{"email", addr("ok")}, {"title", "Hi\r\nBcc: " + addr("evil") + "\r\nX-Injected: yes"}},
      {{"email", addr("ok2") + "\r\nRCPT TO:<" + addr("evil2") + ">"}, {"title", "x"}},
  });
  auto r = send(rows, props({{"toMode", "field"}, {"subject", "{title}"}, {"retryCount", 0}}));
  ASSERT_TRUE(r) << r.error();
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  // The address hidden in the title must not have become a recipient.
  EXPECT_EQ(got[0].rcpt, (std::vector<std::string>{addr("ok")}));
  const std::string h = header_block(got[0].data);
  EXPECT_THAT(h, Not(HasSubstr("X-Injected")));
  EXPECT_THAT(h, Not(HasSubstr("\nBcc")));
  // The title is plain ASCII, yet it leaves as an encoded word, so its line breaks cannot start a
  // new header.
  EXPECT_THAT(h, HasSubstr("Subject: =?utf-8?B?"));
  ASSERT_EQ(logs("error").size(), 1u);
  // The bad address fails its own row only; the first row's message has still arrived.
  EXPECT_THAT(logs("error")[0], HasSubstr("Invalid TO '"));
  EXPECT_THAT(logs("error")[0], HasSubstr("': Invalid input"));
}

// Four runs that end without a message, each for another reason: no rows, a provider that is not
// supported, no sender, and a batch without a recipient.
TEST_F(MailSinkNode, PathsThatSendNothing) {
  // No rows: no check of provider or sender.
  auto none = send(Json::array(), Json{{"provider", "other"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT(logs("warn"), ::testing::ElementsAre("MailSink: no input row"));
  EXPECT_EQ(int_field(sink().rows_of("c")[0], "_mail_sent"), 0);

  sink().clear();
  mark_ = bus_mark();
  // The props hold no sender or server, yet the run succeeds: the provider is looked at first, and
  // both rows are reported as skipped.
  auto skipped = send(Json::array({{{"email", addr("a")}}, {{"email", addr("b")}}}), Json{{"provider", "sendgrid"}});
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_THAT(logs("warn")[0], ::testing::StartsWith("MailSink: provider 'sendgrid' (cloud REST) is not yet ported"));
  EXPECT_EQ(int_field(sink().rows_of("c")[0], "_mail_skipped"), 2);

  sink().clear();
  mark_ = bus_mark();
  auto no_sender = send(Json::array({{{"email", addr("a")}}}), Json{{"toMode", "field"}}, false);
  ASSERT_FALSE(no_sender);
  EXPECT_EQ(no_sender.error(), "Node s failed: mail_sink s: sender email not configured");
  // The missing sender is found before the line that announces the mode and row count is logged.
  EXPECT_TRUE(logs("info").empty());

  sink().clear();
  mark_ = bus_mark();
  // The second row has a valid address, but a batch takes its recipient from the first row alone,
  // so nothing is sent.
  auto batch = send(Json::array({{{"email", ""}}, {{"email", addr("b")}}}),
                    props({{"sendMode", "batch"}, {"toMode", "field"}}));
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_THAT(logs("warn"), ::testing::ElementsAre("MailSink batch: no recipient"));
  // The tag is the same for the whole test, so this also covers the three runs before.
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace velmora::engine::test
