#pragma once
// Sends one e-mail over SMTP through libcurl: a new connection per attempt, with the security
// mode of the settings (plain, STARTTLS required, or TLS from the first byte; TLS always checks
// the certificate and the host name), a login when a user is set, and the attempts repeated
// with growing waits unless the server refused for good. The transfer runs on the blocking pool.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/mail_message.h"

namespace velmora::connectors {

// The outcome of one attempt. A refusal the server gives as permanent (a 5xx reply: an unknown
// mailbox, a refused login, a message it will not take) comes back the same on every attempt;
// a 4xx reply or a lost connection may not.
struct MailAttempt {
  Result<void> sent;
  bool permanent = false;
};

// One attempt: composes the message, then connects and sends it. The failure texts are the
// ones a node reports ("Invalid TO '…': …", "SMTP send failed: …", …).
asio::awaitable<MailAttempt> send_mail_once(OutgoingMail mail);

// The first attempt and up to `retries` more, waiting n × 500 ms before the n-th repetition;
// the failure of the last attempt when none succeeds. A permanent refusal is not repeated.
asio::awaitable<Result<void>> send_mail_message(OutgoingMail mail, std::uint64_t retries);

}  // namespace velmora::connectors
