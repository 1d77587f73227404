#pragma once
// A directory connection through the OpenLDAP client: its settings (from the node's resource
// object, else its props), opening it (ldap://, ldaps:// or StartTLS, the peer certificate and
// host name checked unless verifyCert says not to), the service bind, and searches whose
// entries are pulled one at a time, over every page of a paged search.
//
// The client's calls are synchronous, so each step runs on the blocking pool. A step whose wait
// is given up (cancelled, raced out) stops within a fraction of a second: the job polls the
// connection and looks at the handle's stop flag between polls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::connectors {

struct LdapResource {
  std::string host;
  std::uint16_t port = 636;
  std::string tls_mode = "ldaps";  // "ldaps", "starttls", or "none" / "plain" / "ldap"
  bool verify_cert = true;
  std::string bind_dn;
  std::string password;
  std::string base_dn;
  std::uint64_t connect_timeout = 10;  // seconds
};

// Every setting has a default. A tlsMode other than ldaps, starttls, none, plain or ldap
// (compared exactly), and a verifyCert that is neither a true nor a false word, are refused:
// a TLS setting that is not understood never falls back to plain text or to no checking.
Result<LdapResource> read_ldap_resource(const plan::NodeSpec& spec);

// "ldaps://host:port" or "ldap://host:port", the host as written.
std::string ldap_url(const LdapResource& resource);

// Whether the connection stays without TLS (neither ldaps nor StartTLS), so that a bind
// sends its password in clear.
bool ldap_without_tls(const LdapResource& resource);

struct LdapConnectionState;  // the client's handle, shared with the jobs that use it

// One entry: its DN and the attributes whose values are all UTF-8, in server order (the others
// are left out).
struct LdapEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
  // The values of the attribute of exactly that name; none when the entry lacks it.
  const std::vector<std::string>* find(std::string_view name) const;
};

enum class LdapScope { base, one_level, subtree };

struct LdapSearchRequest {
  std::string base_dn;
  LdapScope scope = LdapScope::subtree;
  std::string filter;
  std::vector<std::string> attributes;
  int page_size = 0;  // 0: no paging
};

// The final result of a search: code 0 is success; `text` renders any other code.
struct LdapFinalResult {
  int code = 0;
  std::string text;
};

class LdapSearch;

class LdapConnection {
 public:
  LdapConnection() = default;
  explicit LdapConnection(std::shared_ptr<LdapConnectionState> state) : state_(std::move(state)) {}
  // Starts a search; its refusal at the start is the client's rendered error.
  asio::awaitable<Result<LdapSearch>> search(LdapSearchRequest request);
  // Sends the unbind request and releases the connection; its outcome does not matter.
  asio::awaitable<void> unbind();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<LdapConnectionState> state_;
};

struct LdapSearchState;

class LdapSearch {
 public:
  LdapSearch() = default;
  explicit LdapSearch(std::shared_ptr<LdapSearchState> state) : state_(std::move(state)) {}
  // The next entry, none at the end of the entries (references and intermediate responses
  // skipped, the next page asked for when the server gave a cookie), or the rendered error.
  asio::awaitable<Result<std::optional<LdapEntry>>> next();
  // The final result. A search stopped before its end is abandoned and counts as successful.
  asio::awaitable<LdapFinalResult> finish();

 private:
  std::shared_ptr<LdapSearchState> state_;
};

// Opens the connection and binds as bindDN (none when it is empty: anonymous). Failures:
// "LDAP: connection to {url} failed — {}", "LDAP: service account password empty (masked
// anonymous bind not allowed)", "LDAP: bind failed — {}", "LDAP: bind refused by the server — {}".
// The password is in no message.
asio::awaitable<Result<LdapConnection>> connect_ldap(LdapResource resource);

// RFC 4515 escaping of a value put into a filter: NUL ( ) * and backslash as \XX.
std::string escape_filter_value(std::string_view value);

}  // namespace velmora::connectors
