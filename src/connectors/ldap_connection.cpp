/*
 * Runs LDAP sessions for coroutines: the blocking libldap calls go to the blocking pool while the
 * caller awaits. Settings are read by read_ldap_resource, connect_ldap opens and binds, search()
 * sends the first request, next() hands out one entry per call and fetches further pages as
 * needed, and finish() returns the server's final result once next() has come back empty. A
 * connection and its searches share one LdapConnectionState, so the handle lives as long as the
 * last of them or of their jobs. Its mutex lets one job at a time use the handle.
 */
#include "connectors/ldap_connection.h"

#include <ldap.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/text.h"
#include "runtime/blocking_pool.h"

namespace velmora::connectors {

// The client's handle. Only one job uses it at a time (the mutex); `stop` tells a job whose
// wait was given up to leave its poll loop.
struct LdapConnectionState {
  // Null before ldap_initialize and again after unbind(), which keeps the destructor from freeing
  // the handle twice.
  LDAP* ld = nullptr;
  std::mutex mutex;
  // Set from the awaiting side without the mutex, which the polling job holds, hence atomic. Once
  // set it stays set, so later pulls on this connection end early too, whichever search they
  // belong to.
  std::atomic<bool> stop{false};
  ~LdapConnectionState() {
    // Dropping a connection closes it without an unbind request.
    if (ld) ldap_destroy(ld);
  }
};

// Progress of one search, shared between the LdapSearch and its jobs. The jobs touch it while
// holding conn->mutex. Between pages both running and ended are false, which tells pull_entry to
// send the next request.
struct LdapSearchState {
  std::shared_ptr<LdapConnectionState> conn;
  LdapSearchRequest request;
  // Names the request now out; each page gets a new one, so it has meaning only while running is
  // true.
  int msgid = -1;
  bool running = false;  // a request is out and its final result not yet read
  bool ended = false;    // the last page's result was read
  LdapFinalResult final;
  // The server's opaque paging position, sent back unchanged with the next page request; empty
  // before the first page and after the last.
  std::vector<char> cookie;
};

namespace {

// Its data() is later passed as a C string, which holds only because the view covers a whole,
// null-terminated literal.
constexpr std::string_view kPagedResultsOid = LDAP_CONTROL_PAGEDRESULTS;

// The client's text of an error code, with its diagnostic message when it gave one.
std::string render_ldap_error(LDAP* ld, int code) {
  // With a null handle only the generic text of the code is given, as there is nowhere to read a
  // diagnostic from.
  std::string text = ldap_err2string(code);
  if (ld) {
    char* diag = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
      if (*diag) text += fmt::format(": {}", diag);
      ldap_memfree(diag);
    }
  }
  return text;
}

// Code 49 with the diagnostic "x" reads "Invalid credentials (49): x"; null or empty parts are
// left out.
std::string render_ldap_result(int code, const char* matched, const char* diag) {
  std::string text = fmt::format("{} ({})", ldap_err2string(code), code);
  if (diag && *diag) text += fmt::format(": {}", diag);
  if (matched && *matched) text += fmt::format(" (matched DN: {})", matched);
  return text;
}

// Case is ignored, so "Yes" is true. Other words, the empty one included, give nothing, which
// read_ldap_resource reports as an error rather than picking a default for certificate checks.
std::optional<bool> tls_word(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower == "true" || lower == "yes" || lower == "1" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "0" || lower == "off") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> ldap_resource_number(const plan::NodeSpec& spec, std::string_view name) {
  auto it = spec.resource().find(name);
  if (it == spec.resource().end()) return std::nullopt;
  return plan::json_as_unsigned(*it);
}

// Capped at 365 days, 31536000 seconds, so that a huge setting cannot overflow the signed time_t.
timeval seconds_timeval(std::uint64_t seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(seconds, 365ull * 24 * 3600));
  return tv;
}

// The blocking part of connect_ldap.
Result<std::shared_ptr<LdapConnectionState>> open_and_bind(const LdapResource& r) {
  const std::string url = ldap_url(r);
  auto fail_connect = [&](LDAP* ld, int code) {
    return make_error(fmt::format("LDAP: connection to {} failed — {}", url, render_ldap_error(ld, code)));
  };
  // The state owns the handle from here on, so each early return below also destroys it.
  auto state = std::make_shared<LdapConnectionState>();
  // Only parses the URL and creates the handle; no traffic flows until ldap_connect.
  int rc = ldap_initialize(&state->ld, url.c_str());
  if (rc != LDAP_SUCCESS) return fail_connect(nullptr, rc);
  LDAP* ld = state->ld;
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Keeps libldap from following referrals to other servers by itself.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // A setting of 0 is raised to 1 second, so connecting stays bounded.
  const timeval connect_tv = seconds_timeval(std::max<std::uint64_t>(r.connect_timeout, 1));
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_tv);
  // The certificate and its host name are checked unless the settings say not to; the CA
  // bundle is $SSL_CERT_FILE when set, as for the other TLS peers.
  const int require = r.verify_cert ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
  // The TLS settings above take effect when a new context is built, so this must come after them
  // and before connecting. The 0 asks for a client context.
  const int new_ctx = 0;
  rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &new_ctx);
  if (rc != LDAP_OPT_SUCCESS) return fail_connect(ld, LDAP_LOCAL_ERROR);
  // The handshake and the StartTLS exchange are bounded by the connect time-out too; single
  // operations afterwards are not.
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &connect_tv);
  // Connects now rather than with the first request, so an unreachable host is reported as a
  // failed connection and not as a failed bind.
  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return fail_connect(ld, rc);
  // The upgrade has to precede the bind, or the password would travel in clear text.
  if (r.tls_mode == "starttls") {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return fail_connect(ld, rc);
  }
  const timeval no_limit{-1, 0};
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &no_limit);

  // No DN means an anonymous session: LDAPv3 needs no bind for that, so the connection is ready as
  // it is.
  if (r.bind_dn.empty()) return state;
  // A simple bind with a DN but no password may be accepted by a server as an anonymous one, which
  // would look like a successful login.
  if (r.password.empty())
    return make_error("LDAP: service account password empty (masked anonymous bind not allowed)");
  berval cred{static_cast<ber_len_t>(r.password.size()), const_cast<char*>(r.password.data())};
  int msgid = -1;
  rc = ldap_sasl_bind(ld, r.bind_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return make_error(fmt::format("LDAP: bind failed — {}", render_ldap_error(ld, rc)));
  LDAPMessage* msg = nullptr;
  rc = ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &msg);
  // No result message was obtained, so the reason comes from the handle; LDAP_SERVER_DOWN stands
  // if the handle gives none.
  if (rc <= 0) {
    int code = LDAP_SERVER_DOWN;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    if (msg) ldap_msgfree(msg);
    return make_error(fmt::format("LDAP: bind failed — {}", render_ldap_error(ld, code)));
  }
  int code = 0;
  char* matched = nullptr;
  char* diag = nullptr;
  // rc says whether the message could be parsed, code what the server decided. The final 1 makes
  // this call free msg, so no ldap_msgfree follows.
  rc = ldap_parse_result(ld, msg, &code, &matched, &diag, nullptr, nullptr, 1);
  if (rc != LDAP_SUCCESS) return make_error(fmt::format("LDAP: bind failed — {}", render_ldap_error(ld, rc)));
  std::string refused;
  if (code != LDAP_SUCCESS) refused = render_ldap_result(code, matched, diag);
  ldap_memfree(matched);
  ldap_memfree(diag);
  if (code != LDAP_SUCCESS) return make_error(fmt::format("LDAP: bind refused by the server — {}", refused));
  return state;
}

// Sends the search (or its next page). The error is the client's rendering.
Result<void> send_search(LdapSearchState& s) {
  LDAP* ld = s.conn->ld;
  if (!ld) return make_error(render_ldap_error(nullptr, LDAP_SERVER_DOWN));
  // libldap wants a null-terminated array; the pointers borrow from s.request, which outlives the
  // call. With no attributes named, the terminator alone requests all user attributes.
  std::vector<char*> attrs;
  for (const std::string& a : s.request.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  int scope = LDAP_SCOPE_SUBTREE;
  if (s.request.scope == LdapScope::base) scope = LDAP_SCOPE_BASE;
  else if (s.request.scope == LdapScope::one_level) scope = LDAP_SCOPE_ONELEVEL;
  LDAPControl* page = nullptr;
  // A page size of 0 sends a plain search. The control is marked non-critical, so a server without
  // paging may ignore it and answer in one go; no cookie comes back then, and the search ends
  // after that answer.
  if (s.request.page_size > 0) {
    berval cookie{static_cast<ber_len_t>(s.cookie.size()), s.cookie.empty() ? nullptr : s.cookie.data()};
    int rc = ldap_create_page_control(ld, static_cast<ber_int_t>(s.request.page_size), s.cookie.empty() ? nullptr : &cookie,
                                      0, &page);
    if (rc != LDAP_SUCCESS) return make_error(render_ldap_error(ld, rc));
  }
  LDAPControl* controls[2] = {page, nullptr};
  int rc = ldap_search_ext(ld, s.request.base_dn.c_str(), scope, s.request.filter.c_str(), attrs.data(), 0,
                           page ? controls : nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &s.msgid);
  if (page) ldap_control_free(page);
  if (rc != LDAP_SUCCESS) return make_error(render_ldap_error(ld, rc));
  s.running = true;
  return {};
}

// An attribute with even one value that is not valid UTF-8 is left out whole, since its values are
// kept as text; a photo or binary identifier is thus missing from the entry, while its other
// attributes stay.
LdapEntry read_entry(LDAP* ld, LDAPMessage* msg) {
  LdapEntry entry;
  if (char* dn = ldap_get_dn(ld, msg)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, msg, &ber); name; name = ldap_next_attribute(ld, msg, ber)) {
    berval** values = ldap_get_values_len(ld, msg, name);
    std::vector<std::string> texts;
    bool all_text = true;
    for (int i = 0; values && values[i]; ++i) {
      std::string_view bytes(values[i]->bv_val, values[i]->bv_len);
      if (!text::is_valid_utf8(bytes)) {
        all_text = false;
        break;
      }
      texts.emplace_back(bytes);
    }
    if (values) ldap_value_free_len(values);
    if (all_text) entry.attributes.emplace_back(name, std::move(texts));
    ldap_memfree(name);
  }
  // The 0 leaves the underlying buffer alone, because it belongs to the message.
  if (ber) ber_free(ber, 0);
  return entry;
}

// The page's final result: a cookie to go on with, or the search's end.
Result<void> read_search_result(LdapSearchState& s, LDAPMessage* msg) {
  LDAP* ld = s.conn->ld;
  int code = 0;
  char* matched = nullptr;
  char* diag = nullptr;
  LDAPControl** controls = nullptr;
  const int rc = ldap_parse_result(ld, msg, &code, &matched, &diag, nullptr, &controls, 0);
  s.running = false;
  if (rc != LDAP_SUCCESS) return make_error(render_ldap_error(ld, rc));
  // The cookie just used is spent. Clearing it first means an answer without a paging control ends
  // the search instead of asking for the same page again.
  s.cookie.clear();
  if (code == LDAP_SUCCESS && s.request.page_size > 0 && controls) {
    if (LDAPControl* page = ldap_control_find(kPagedResultsOid.data(), controls, nullptr)) {
      ber_int_t estimate = 0;
      berval cookie{0, nullptr};
      if (ldap_parse_pageresponse_control(ld, page, &estimate, &cookie) == LDAP_SUCCESS && cookie.bv_val) {
        s.cookie.assign(cookie.bv_val, cookie.bv_val + cookie.bv_len);
        ber_memfree(cookie.bv_val);
      }
    }
  }
  if (controls) ldap_controls_free(controls);
  // A server error also ends the search but is not returned as an error here: entries already
  // delivered stand, and finish() passes on the code and text.
  if (code != LDAP_SUCCESS || s.cookie.empty()) {
    s.ended = true;
    s.final.code = code;
    if (code != LDAP_SUCCESS) s.final.text = render_ldap_result(code, matched, diag);
  }
  ldap_memfree(matched);
  ldap_memfree(diag);
  return {};
}

// Loops until there is an entry to return. With a page size of 500, 1200 matches and a server that
// fills its pages, the results of pages one and two leave a cookie and send the loop round to
// request the next; the third brings an empty cookie and sets ended.
Result<std::optional<LdapEntry>> pull_entry(LdapSearchState& s) {
  std::lock_guard lock(s.conn->mutex);
  LDAP* ld = s.conn->ld;
  while (!s.ended) {
    if (!s.running) {
      if (auto sent = send_search(s); !sent) return make_error(sent.error());
    }
    // A stopped pull returns the same empty value as a finished search; nobody is waiting for it
    // any more.
    if (s.conn->stop.load()) return std::optional<LdapEntry>{};
    // Waits in steps of 200000 microseconds, so a stop request is noticed after about 0.2 seconds
    // even when the server stays silent.
    timeval poll{0, 200000};
    LDAPMessage* msg = nullptr;
    const int type = ldap_result(ld, s.msgid, LDAP_MSG_ONE, &poll, &msg);
    if (type == 0) continue;
    if (type < 0) {
      int code = LDAP_SERVER_DOWN;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
      if (msg) ldap_msgfree(msg);
      s.running = false;
      return make_error(render_ldap_error(ld, code));
    }
    if (type == LDAP_RES_SEARCH_ENTRY) {
      LdapEntry entry = read_entry(ld, msg);
      ldap_msgfree(msg);
      return std::optional<LdapEntry>(std::move(entry));
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      auto read = read_search_result(s, msg);
      ldap_msgfree(msg);
      if (!read) return make_error(read.error());
      continue;
    }
    ldap_msgfree(msg);  // references and intermediate responses are not entries
  }
  return std::optional<LdapEntry>{};
}

// Stops the connection's job when its wait is given up before the job ends.
struct StopOnUnwind {
  std::shared_ptr<LdapConnectionState> conn;
  bool done = false;
  ~StopOnUnwind() {
    if (!done && conn) conn->stop.store(true);
  }
};

}  // namespace

// The name must match exactly, letter case included. The pointer is into this entry and is valid
// only while its attributes stay unchanged.
const std::vector<std::string>* LdapEntry::find(std::string_view name) const {
  for (const auto& [n, values] : attributes)
    if (n == name) return &values;
  return nullptr;
}

// Settings come wholly from the resource when it is an object, otherwise wholly from the node's
// properties; the two are not mixed.
Result<LdapResource> read_ldap_resource(const plan::NodeSpec& spec) {
  LdapResource r;
  std::string verify;
  if (spec.resource().is_object()) {
    r.host = plan::read_resource_text(spec, "host", "");
    r.port = static_cast<std::uint16_t>(ldap_resource_number(spec, "port").value_or(636) & 0xFFFF);
    r.tls_mode = plan::read_resource_text(spec, "tlsMode", "ldaps");
    verify = plan::read_resource_text(spec, "verifyCert", "true");
    r.bind_dn = plan::read_resource_text(spec, "bindDN", "");
    r.password = plan::read_resource_text(spec, "password", "");
    r.base_dn = plan::read_resource_text(spec, "baseDN", "");
    r.connect_timeout = ldap_resource_number(spec, "connectTimeout").value_or(10);
  } else {
    r.host = plan::read_prop_text(spec, "host", "");
    const std::uint64_t port = plan::read_prop_unsigned(spec, "port", 636);
    // An out-of-range port such as 70000 falls back to 636 instead of being cut down to 16 bits.
    r.port = static_cast<std::uint16_t>(port > 65535 ? 636 : port);
    r.tls_mode = plan::read_prop_text(spec, "tlsMode", "ldaps");
    verify = plan::read_prop_text(spec, "verifyCert", "true");
    r.bind_dn = plan::read_prop_text(spec, "bindDN", "");
    r.password = plan::read_prop_text(spec, "password", "");
    r.base_dn = plan::read_prop_text(spec, "baseDN", "");
    r.connect_timeout = plan::read_prop_unsigned(spec, "connectTimeout", 10);
  }
  // Masked in every message whether or not it came through a reference.
  if (!r.password.empty()) secrets::register_secret(r.password);
  if (r.tls_mode != "ldaps" && r.tls_mode != "starttls" && r.tls_mode != "none" && r.tls_mode != "plain" &&
      r.tls_mode != "ldap")
    return make_error(fmt::format("LDAP: tlsMode '{}' not recognised (use ldaps, starttls or none)", r.tls_mode));
  const auto verify_flag = tls_word(verify);
  if (!verify_flag) return make_error(fmt::format("LDAP: verifyCert '{}' not recognised (use true or false)", verify));
  r.verify_cert = *verify_flag;
  return r;
}

// With starttls the scheme stays ldap, because the session starts in plain text and is upgraded
// after connecting.
std::string ldap_url(const LdapResource& resource) {
  return fmt::format("{}://{}:{}", resource.tls_mode == "ldaps" ? "ldaps" : "ldap", resource.host, resource.port);
}

bool ldap_without_tls(const LdapResource& resource) {
  return resource.tls_mode != "ldaps" && resource.tls_mode != "starttls";
}

// Makes a value match literally inside a search filter: a*(b) becomes a\2a\28b\29. Apply it to
// single values before building the filter, as a complete filter would lose its own parentheses.
std::string escape_filter_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\0': out += "\\00"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '*': out += "\\2a"; break;
      case '\\': out += "\\5c"; break;
      default: out += c;
    }
  }
  return out;
}

asio::awaitable<Result<LdapConnection>> connect_ldap(LdapResource resource) {
  auto job = [resource = std::move(resource)]() { return open_and_bind(resource); };
  auto opening = runtime::run_blocking(std::move(job));
  Result<std::shared_ptr<LdapConnectionState>> opened = co_await std::move(opening);
  if (!opened) co_return make_error(opened.error());
  co_return LdapConnection(std::move(*opened));
}

asio::awaitable<Result<LdapSearch>> LdapConnection::search(LdapSearchRequest request) {
  auto s = std::make_shared<LdapSearchState>();
  s->conn = state_;
  s->request = std::move(request);
  // If the coroutine is destroyed or the await throws before done is set, the guard's destructor
  // raises the stop flag.
  StopOnUnwind guard{state_};
  auto job = [s]() -> Result<void> {
    std::lock_guard lock(s->conn->mutex);
    return send_search(*s);
  };
  auto sending = runtime::run_blocking(std::move(job));
  Result<void> sent = co_await std::move(sending);
  guard.done = true;
  if (!sent) co_return make_error(sent.error());
  co_return LdapSearch(std::move(s));
}

asio::awaitable<void> LdapConnection::unbind() {
  // Taking the state out makes a second unbind() return at once. The job then waits for the mutex,
  // so a running pull ends before the handle goes away.
  auto state = std::move(state_);
  if (!state) co_return;
  auto job = [state]() {
    std::lock_guard lock(state->mutex);
    if (state->ld) ldap_unbind_ext(state->ld, nullptr, nullptr);
    state->ld = nullptr;
  };
  auto unbinding = runtime::run_blocking(std::move(job));
  co_await std::move(unbinding);
}

asio::awaitable<Result<std::optional<LdapEntry>>> LdapSearch::next() {
  auto s = state_;
  StopOnUnwind guard{s->conn};
  auto job = [s]() { return pull_entry(*s); };
  auto pulling = runtime::run_blocking(std::move(job));
  Result<std::optional<LdapEntry>> entry = co_await std::move(pulling);
  guard.done = true;
  co_return entry;
}

asio::awaitable<LdapFinalResult> LdapSearch::finish() {
  auto s = state_;
  auto job = [s]() {
    std::lock_guard lock(s->conn->mutex);
    // Stopped before its end: the rest is abandoned, and what was read stands.
    if (!s->ended && s->running && s->conn->ld) ldap_abandon_ext(s->conn->ld, s->msgid, nullptr, nullptr);
    // Cleared so that a repeated finish() does not abandon the same request twice.
    s->running = false;
    return s->final;
  };
  auto finishing = runtime::run_blocking(std::move(job));
  co_return co_await std::move(finishing);
}

}  // namespace velmora::connectors
