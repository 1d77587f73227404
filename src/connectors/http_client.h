#pragma once
// The HTTP client of every HTTP-speaking node: a libcurl easy transfer run on the blocking pool.
//
// A node builds one client with its options and sends all its requests through it, one after
// another; the client keeps one connection cache (a curl easy handle) between calls so a
// keep-alive connection is reused. A call whose waiter is cancelled abandons its transfer: the
// transfer sees the cancel flag at its next progress check and ends; a call made while an
// abandoned transfer still holds the cached handle uses a fresh handle of its own, so two
// transfers never share one.
//
// Only http and https (redirects too). Proxies come from the environment (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY, upper or lower case). TLS peers are verified against the system CA
// store, or the given CA file, unless the options say not to verify.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"

namespace velmora::connectors {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpClientOptions {
  // From connecting until the whole answer has arrived; zero means no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  bool verify_tls = true;
  std::string ca_file;  // empty: the system CA store
  bool follow_redirects = true;
  long max_redirects = 10;
  std::string user_agent = "velmora-runner";
  // Answers whose body is larger fail the call rather than fill memory.
  std::size_t max_response_bytes = std::size_t{256} << 20;
};

struct HttpRequest {
  std::string method = "GET";  // any method token; sent as given
  std::string url;             // full URL, query included (see append_query_pairs)
  HttpHeaders headers;         // in order; a repeated name is sent once per entry
  std::optional<std::string> body;
  // The status line and headers are all the caller reads: the transfer ends once the final
  // answer's head is in, whatever body it announces.
  bool head_only = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Every header line of the final answer (after redirects), in order, repeated names
  // included; names ASCII lower-cased, values as received without surrounding blanks.
  HttpHeaders headers;
  std::string body;
  std::string content_type;  // the last Content-Type value, or empty
  std::chrono::milliseconds elapsed{0};  // from sending until the answer was complete
  std::string url;  // the URL that gave the final answer (after redirects)
};

// The first / every value of a header, name compared without regard to ASCII case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);
std::vector<std::string> header_values(const HttpHeaders& headers, std::string_view name);

// application/x-www-form-urlencoded: unreserved characters (A-Z a-z 0-9 * - . _) kept, space as
// '+', every other byte %XX.
std::string form_urlencode(std::string_view text);
// "n1=v1&n2=v2", each part form-encoded.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Appends the pairs to the URL's query (before any fragment), in order.
std::string append_query_pairs(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs);

// The reference (absolute, or relative like "/p?x=1" or "?page=2") resolved against the base
// URL as RFC 3986 says (no base: the reference must be absolute); an error text when either
// cannot be used.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

// What a URL says of where it goes and who asks: scheme and host lower-cased, the port (the
// scheme's default when none is written), user and password percent-decoded (empty when
// absent).
struct UrlParts {
  std::string scheme, host, port, user, password;
  bool same_origin(const UrlParts& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};
Result<UrlParts> url_parts(std::string_view url);

// A header name is an HTTP token; a value holds no control character but tab.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
bool is_valid_method(std::string_view method);
// Only visible ASCII, spaces and tabs: a header value readable as plain text.
bool is_visible_header_text(std::string_view value);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and waits for the whole answer without holding a worker thread. Any
  // status is an answer; an error text when none came (connection, TLS, time-out, an unusable
  // URL, an invalid header, a body over the size limit). Calls of one client must not overlap.
  asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  struct Shared;

 private:
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::connectors
