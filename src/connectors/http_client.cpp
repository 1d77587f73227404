/*
 * Performs HTTP requests with libcurl and offers the URL, query and header helpers that go with
 * them. HttpClient::send moves the request into a job for the blocking pool; there
 * perform_transfer checks it, sets up a curl handle and lets the callbacks fill a TransferSink,
 * from which the response is built. One handle per client is kept and guarded by a try-lock, so an
 * overlapping transfer works with a handle of its own. A shared flag lets a cancelled wait stop
 * the transfer that was left behind.
 */
#include "connectors/http_client.h"

#include <atomic>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/curl_global.h"
#include "base/environment.h"
#include "base/text.h"
#include "runtime/blocking_pool.h"

namespace velmora::connectors {

// Held by shared_ptr from the client and from each job, so the handle outlives a client destroyed
// in the middle of a transfer.
struct HttpClient::Shared {
  std::mutex handle_lock;  // held by the transfer using `handle`
  CURL* handle = nullptr;  // kept between calls for its connection cache
  ~Shared() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && is_blank_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_byte(s.back())) s.remove_suffix(1);
  return s;
}

// What one transfer collects; lives on the blocking thread's stack.
struct TransferSink {
  std::string body;
  HttpHeaders headers;
  // The body never grows beyond this, so the subtraction in collect_body cannot wrap round.
  std::size_t limit = 0;
  bool over_limit = false;
  bool head_only = false;
  bool follow_redirects = false;
  long head_status = 0;      // status of the answer whose headers are being read
  bool head_complete = false;  // head_only: the final answer's head is in
  const std::atomic<bool>* cancelled = nullptr;
};

// curl hands over the body in pieces. With a limit of 10 and 8 bytes held, 2 more are taken, while
// a piece of 3 is refused whole, none of it stored.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<TransferSink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// curl calls this once for each complete header line, line end included, and for the blank line
// after them. The text is not NUL-terminated, so it is read only through its length.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<TransferSink*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // Each answer (a redirect, a "100 Continue", the final one) starts with its status line:
  // only the last answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    sink->headers.clear();
    const std::size_t space = line.find(' ');
    // "HTTP/1.1 301 Moved" gives 301. Without digits the status stays 0, which counts as interim
    // below and so does not end a head_only transfer.
    sink->head_status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        sink->head_status = sink->head_status * 10 + (line[i] - '0');
    }
    return n;
  }
  const std::string_view content = strip_blanks(line);
  if (content.empty()) {
    // The blank line ends a head. An interim answer (1xx) or a redirect being followed is
    // not the final one.
    const bool interim = sink->head_status < 200;
    // A 3xx answer without Location has nowhere to lead, so it is final even while redirects are
    // followed.
    const bool followed = sink->follow_redirects && sink->head_status >= 300 && sink->head_status <= 399 &&
                          find_header(sink->headers, "location").has_value();
    if (sink->head_only && !interim && !followed) {
      sink->head_complete = true;
      // Any count other than n makes curl stop with CURLE_WRITE_ERROR; perform_transfer tells this
      // wanted stop from a failure by head_complete.
      return 0;  // ends the transfer before any body is read
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !sink->headers.empty()) {
    // An obsolete folded continuation of the previous value.
    std::string& value = sink->headers.back().value;
    if (!value.empty()) value += ' ';
    value += content;
    return n;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  sink->headers.push_back(HttpHeader{text::ascii_lower(strip_blanks(content.substr(0, colon))),
                                     std::string(strip_blanks(content.substr(colon + 1)))});
  return n;
}

// Non-zero ends the transfer: its waiter has gone.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferSink*>(user)->cancelled->load() ? 1 : 0;
}

bool has_header(const HttpHeaders& headers, std::string_view name) { return find_header(headers, name).has_value(); }

bool is_plain_http_url(std::string_view url) {
  return url.size() >= 7 && text::iequals_ascii(url.substr(0, 7), "http://");
}

// curl reads only the lower-case http_proxy for plain http (a guard for CGI programs, which
// this is not); the upper-case spelling is honoured here like every other proxy variable.
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  if (!is_plain_http_url(url) || env::env_text("http_proxy")) return std::nullopt;
  std::optional<std::string> proxy = env::env_text("HTTP_PROXY");
  if (!proxy || proxy->empty()) return std::nullopt;
  return proxy;
}

// Blocks until the transfer ends, and so belongs on the blocking pool. The checks at the top
// return before the header list exists; after that there is no early return, so the clean-up at
// the end is reached.
Result<HttpResponse> perform_transfer(HttpClient::Shared& shared, const HttpClientOptions& options,
                                      const HttpRequest& request, const std::atomic<bool>& cancelled) {
  for (const HttpHeader& h : request.headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
      return make_error(fmt::format("invalid HTTP header '{}'", text::lossy_utf8(h.name)));
  }
  if (!is_valid_method(request.method)) return make_error(fmt::format("invalid HTTP method: {}", request.method));
  // The length 3 is needed because the literal holds a NUL. curl gets the URL as a C string and
  // would silently cut it off there.
  if (request.url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return make_error("invalid URL: it holds a line break or NUL");

  curl_global::ensure_initialised();
  // Tries the lock without waiting. Once taken it stays held to the end of the function, as two
  // threads must not use one curl handle at a time.
  std::unique_lock<std::mutex> cached(shared.handle_lock, std::try_to_lock);
  CURL* curl = nullptr;
  if (cached.owns_lock()) {
    if (shared.handle == nullptr) shared.handle = curl_easy_init();
    curl = shared.handle;
    // The reset drops the options of the earlier call but keeps the open connections, which is
    // what the handle is kept for.
    if (curl != nullptr) curl_easy_reset(curl);
  } else {
    // An abandoned transfer still holds the cached handle.
    curl = curl_easy_init();
  }
  if (curl == nullptr) return make_error("cannot start an HTTP client");

  curl_slist* header_list = nullptr;
  for (const HttpHeader& h : request.headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // No "100 Continue" round trip before a large body.
  if (!has_header(request.headers, "Expect")) header_list = curl_slist_append(header_list, "Expect:");
  // curl would label a body (and an empty POST) as a form; an unlabelled body goes out without
  // a type, and a POST without a body carries none.
  if ((request.body || request.method == "POST") && !has_header(request.headers, "Content-Type"))
    header_list = curl_slist_append(header_list, "Content-Type:");

  // curl gets plain pointers to this sink and to error_text; both must stay in place until
  // curl_easy_perform has returned.
  TransferSink sink;
  sink.limit = options.max_response_bytes;
  sink.cancelled = &cancelled;
  sink.head_only = request.head_only;
  sink.follow_redirects = options.follow_redirects;
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::optional<std::string> http_proxy = upper_case_http_proxy(request.url);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Limits the schemes for the first URL and, on the next line, for redirects, so no answer can
  // lead the client to a file or another protocol.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  // Covers the transfer as a whole, from name lookup to the last body byte; curl reads 0 as no
  // limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Without this curl may use signals for its time-outs, which does not work well in a process
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (http_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, http_proxy->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  // A proxy's answer to CONNECT is not the server's head.
  if (request.head_only) curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl calls the progress function, and with it the cancel check, only when progress is switched
  // on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const std::string& method = request.method;
  // NOBODY tells curl not to wait for a body, which a HEAD answer lacks even when it states a
  // length.
  if (method == "HEAD" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Only the method word changes here: a PUT with a body is set up as a POST below and sent
    // under its own name, and a DELETE without one as a GET.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body || method == "POST") {
      const std::string* body = request.body ? &*request.body : nullptr;
      // The size is given explicitly so that a body with NUL bytes goes out whole. curl does not
      // copy the data, so the request must outlive the transfer. An empty POST gets "" rather than
      // a null pointer, for which curl would turn to its read callback.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  Result<HttpResponse> out = make_error("");
  // The stop that collect_header forces after a complete head counts as success here.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.head_complete)) {
    if (sink.over_limit) {
      out = make_error(fmt::format("response body larger than the limit of {} bytes", options.max_response_bytes));
    } else {
      out = make_error(error_text[0] != '\0' ? std::string(strip_blanks(error_text)) : curl_easy_strerror(rc));
    }
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.headers = std::move(sink.headers);
    response.body = std::move(sink.body);
    for (const HttpHeader& h : response.headers)
      if (h.name == "content-type") response.content_type = h.value;
    response.elapsed = elapsed;
    if (sink.head_complete && sink.head_status != 0) response.status = static_cast<std::uint16_t>(sink.head_status);
    const char* effective = nullptr;
    // The address after any redirects. The string belongs to the handle, so it is copied before
    // the handle can be freed.
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? std::string(effective) : request.url;
    out = std::move(response);
  }
  // The cached handle must not keep pointers into this call's memory.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(header_list);
  if (!cached.owns_lock()) curl_easy_cleanup(curl);
  return out;
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers)
    if (text::iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> header_values(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const HttpHeader& h : headers)
    if (text::iequals_ascii(h.name, name)) out.push_back(h.value);
  return out;
}

// Works byte by byte, so "a b&é" in UTF-8 becomes "a+b%26%C3%A9". The unsigned value matters: a
// negative char would index outside kDigits.
std::string form_urlencode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// The pairs (q, "a b") and (n, "") give "q=a+b&n=". Testing out for emptiness is enough to place
// the separators, because each pair adds at least an '='.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

// The fragment is put back last, or the pairs would become part of it: /p?x=1#top with (k, v)
// becomes /p?x=1&k=v#top. A URL already ending in '?' or '&' gets no further separator.
std::string append_query_pairs(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return url;
  const std::size_t hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const std::size_t question = url.find('?');
  if (question == std::string::npos) {
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  url += form_urlencode_pairs(pairs);
  url += fragment;
  return url;
}

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(h); }

  Result<void> set(std::string_view url) {
    if (h == nullptr) return make_error("invalid URL: out of memory");
    const std::string text(url);
    const CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) return make_error(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    return {};
  }
  // The part, or empty when the URL has none.
  std::string get(CURLUPart part, unsigned int flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
};

}  // namespace

// With base path /a/b the reference c?x resolves to /a/c?x. With an empty base the reference must
// itself be absolute, or curl refuses it.
Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle url;
  if (!base.empty()) {
    if (Result<void> set = url.set(base); !set) return std::move(set).take_error();
  }
  // Set on a handle holding a URL, a relative reference is resolved against it.
  if (Result<void> set = url.set(reference); !set) return std::move(set).take_error();
  std::string out = url.get(CURLUPART_URL);
  if (out.empty()) return make_error("invalid URL");
  return out;
}

// Scheme and host are lower-cased so that callers can compare them directly. A missing port comes
// out as the scheme's default, 443 for https; other missing parts are empty.
Result<UrlParts> url_parts(std::string_view url) {
  UrlHandle handle;
  if (Result<void> set = handle.set(url); !set) return std::move(set).take_error();
  return UrlParts{.scheme = text::ascii_lower(handle.get(CURLUPART_SCHEME)),
                  .host = text::ascii_lower(handle.get(CURLUPART_HOST)),
                  .port = handle.get(CURLUPART_PORT, CURLU_DEFAULT_PORT),
                  .user = handle.get(CURLUPART_USER, CURLU_URLDECODE),
                  .password = handle.get(CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tab and bytes from 0x80 up pass, so UTF-8 values are accepted; CR, LF, NUL, other control
// characters and DEL do not.
bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_method(std::string_view method) { return is_valid_header_name(method); }

// Stricter than is_valid_header_value: non-ASCII bytes fail too.
bool is_visible_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Unwinding this frame (the wait cancelled) tells the abandoned transfer to stop.
  struct AbandonGuard {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~AbandonGuard() {
      if (!done) flag->store(true);
    }
  } guard{cancelled};
  // The job owns or shares everything it uses, since it may go on running after this coroutine and
  // the client are gone.
  auto job = [shared = shared_, options = options_, request = std::move(request), cancelled]() {
    return perform_transfer(*shared, options, request, *cancelled);
  };
  auto transfer = runtime::run_blocking(std::move(job));
  Result<HttpResponse> out = co_await std::move(transfer);
  // Reached only when the wait ended normally; if it is cancelled or throws, the guard raises the
  // flag.
  guard.done = true;
  co_return out;
}

}  // namespace velmora::connectors
