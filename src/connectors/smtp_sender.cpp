/*
 * Composes a mail, runs it through a blocking libcurl transfer and turns the outcome into a
 * MailAttempt. The settings and the composed text are moved into the job, so the transfer owns
 * everything it reads even when the waiting coroutine is gone. The two sides share one atomic
 * flag: a guard in the coroutine sets it on the way out, and the transfer's progress callback
 * polls it. The retry loop sits on top and looks only at the result and its permanent mark;
 * neither the connection nor the composed text is carried from one attempt to the next.
 */
#include "connectors/smtp_sender.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "runtime/blocking_pool.h"
#include "runtime/timer.h"

namespace velmora::connectors {
namespace {

// In libcurl this limit covers the name lookup as well as the connection itself.
constexpr long kConnectTimeoutSeconds = 60;
// A command the server leaves unanswered this long ends the attempt.
constexpr long kStallSeconds = 60;

// The read position in the composed message, kept between callback calls. The text is borrowed, so
// it has to outlive curl_easy_perform.
struct SmtpUpload {
  const std::string* data;
  std::size_t offset = 0;
};

// Each call copies the smaller of the buffer's room and what is left, so the offset cannot pass
// the end. A 40000-byte message and a 16384-byte buffer give 16384, 16384 and 7232; a further call
// gives 0, which libcurl takes as the end of the data.
std::size_t smtp_read_body(char* buffer, std::size_t size, std::size_t items, void* user) {
  auto* upload = static_cast<SmtpUpload*>(user);
  const std::size_t n = std::min(size * items, upload->data->size() - upload->offset);
  std::memcpy(buffer, upload->data->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// A non-zero return makes libcurl abort the transfer. It runs on the transfer's thread while
// another thread may set the flag, hence the atomic.
int smtp_abandoned(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The host is pasted into a URL, so characters that would change its structure, such as '/', '@'
// or '#', are refused. Colons pass for IPv6 addresses, which must come without brackets.
bool smtp_host_ok(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
  return true;
}

// Set when the task waiting for a transfer is gone, so the transfer stops at its next
// progress call instead of running on.
struct AbandonOnExit {
  // Shared ownership, because the job can still be polling the flag after the coroutine's frame is
  // destroyed.
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

MailAttempt smtp_transfer(const OutgoingMail& mail, const ComposedMail& composed, std::atomic<bool>& abandoned) {
  static std::once_flag global_init;
  // Transfers can start on several pool threads at once; call_once makes the later ones wait until
  // libcurl's global set-up is complete.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const SmtpSettings& s = mail.smtp;
  const bool implicit_tls = s.security == "ssl";
  // Every value other than "ssl" and "none" selects STARTTLS, so an unknown setting ends up
  // encrypted rather than plain.
  const bool starttls = !implicit_tls && s.security != "none";
  const bool have_tls = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSL) != 0;
  if (implicit_tls && !have_tls) return {make_error("TLS error: this build of libcurl has no TLS")};
  if (starttls && !have_tls) return {make_error("STARTTLS error: this build of libcurl has no TLS")};
  if (!smtp_host_ok(s.host)) return {make_error(fmt::format("SMTP send failed: invalid host '{}'", s.host))};

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return {make_error(implicit_tls ? "SMTP relay error: cannot create the client"
                                    : "SMTP send failed: cannot create the client")};
  }
  CURL* h = curl.get();
  const std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  const std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", host, s.port);
  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option: a transfer that stays below one byte per second for the stall
  // time is ended. There is no limit on the total time, so a large message on a slow line can
  // finish.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // CURLUSESSL_ALL fails the transfer when the server offers no STARTTLS instead of going on in
  // plain text. With "smtps" the scheme already brings TLS, so nothing is asked for here.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  if (!s.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  }
  const std::string from = "<" + composed.envelope_from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_slist* rcpt = nullptr;
  for (const std::string& a : composed.envelope_to) rcpt = curl_slist_append(rcpt, ("<" + a + ">").c_str());
  // libcurl keeps only the pointer to the recipient list, so the owner must live until the
  // transfer has ended.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt_owner(rcpt, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  SmtpUpload upload{&composed.data};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, smtp_read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(composed.data.size()));
  // libcurl calls the progress callback only when this is off; without it an abandoned transfer
  // would not notice the flag.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, smtp_abandoned);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandoned);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  // The buffer was zeroed at the start, so an empty one means libcurl wrote no detail and its
  // general text is used.
  const std::string reason = errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(rc));
  // The last reply the server gave; a connection lost after a good reply leaves that one.
  long reply = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
  // A 550 reply marks the failure permanent; a 451 does not, nor does a connection that was never
  // made, which leaves the reply at 0.
  return {make_error(fmt::format("SMTP send failed: {}", reason)), reply >= 500 && reply <= 599};
}

}  // namespace

asio::awaitable<MailAttempt> send_mail_once(OutgoingMail mail) {
  auto composed = compose_mail(mail);
  if (!composed) co_return MailAttempt{std::move(composed).take_error()};
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Fires on a normal end too, where it changes nothing because the job has already finished.
  AbandonOnExit guard{abandoned};
  auto job = [mail = std::move(mail), composed = std::move(*composed), abandoned]() {
    return smtp_transfer(mail, composed, *abandoned);
  };
  auto sending = runtime::run_blocking(std::move(job));
  MailAttempt attempt = co_await std::move(sending);
  co_return attempt;
}

// The mail is copied into each attempt, since an attempt consumes its own. With two retries there
// are at most three attempts, with pauses of 500 ms and 1000 ms between them; with none, the first
// result is returned as it is.
asio::awaitable<Result<void>> send_mail_message(OutgoingMail mail, std::uint64_t retries) {
  for (std::uint64_t n = 0;; ) {
    auto attempting = send_mail_once(mail);
    MailAttempt attempt = co_await std::move(attempting);
    if (attempt.sent || attempt.permanent || n >= retries) co_return std::move(attempt.sent);
    ++n;
    auto pause = runtime::sleep_for(std::chrono::milliseconds(500 * n));
    co_await std::move(pause);
  }
}

}  // namespace velmora::connectors
