#pragma once
// Sends one e-mail over SMTP through libcurl: a new connection per attempt, with the security
// mode of the settings (plain, STARTTLS required, or TLS from the first byte; TLS always checks
// the certificate and the host name), a login when a user is set, and the attempts repeated
// with growing waits. The transfer runs on the blocking pool.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/mail_message.h"

namespace velmora::connectors {

// One attempt: composes the message, then connects and sends it. The failure texts are the
// ones a node reports ("Invalid TO '…': …", "SMTP send failed: …", …).
asio::awaitable<Result<void>> send_mail_once(OutgoingMail mail);

// The first attempt and up to `retries` more, waiting n × 500 ms before the n-th repetition;
// the failure of the last attempt when none succeeds.
asio::awaitable<Result<void>> send_mail_message(OutgoingMail mail, std::uint64_t retries);

}  // namespace velmora::connectors
