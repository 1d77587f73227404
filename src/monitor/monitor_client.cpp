/*
 * Posts NDJSON batches through one libcurl handle and saves what was not delivered.
 * open_monitor_client sets the options that stay for the handle's lifetime, post adds those of a
 * single request and clears the borrowed pointers afterwards, and push_monitor_batch turns to the
 * fallback file when post returns false. The handle carries state from call to call and nothing
 * here locks it, so a client must serve one request at a time.
 */
#include "monitor/monitor_client.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/secrets.h"
#include "base/curl_global.h"
#include "base/diagnostics.h"
#include "base/text.h"

namespace velmora::monitor {
namespace {

constexpr long kRequestTimeoutMs = 5000;

// Reports the whole chunk as consumed: a smaller count would make curl abort the transfer, and
// without a callback curl would write the response to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// O_APPEND puts each write at the current end of the file. When the open fails, the batch is
// dropped silently.
void append_to_fallback(std::string_view body) {
  int fd = ::open(std::string(kMonitorFallbackFile).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  diag::write_all(fd, body);
  ::close(fd);
}

}  // namespace

MonitorClient::~MonitorClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

bool MonitorClient::post(const std::string& url, std::string_view body,
                         const std::optional<std::string>& token) {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/x-ndjson");
  // Without this, curl waits for "100 Continue" before sending a large batch.
  headers = curl_slist_append(headers, "Expect:");
  if (token) headers = curl_slist_append(headers, ("authorization: Bearer " + *token).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The body is a view that need not end in a null byte, so curl is given the length instead of
  // measuring it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // curl holds the header list and the body by pointer, and the handle outlives both, so the
  // pointers are cleared before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  return rc == CURLE_OK && status >= 200 && status <= 299;
}

std::unique_ptr<MonitorClient> open_monitor_client(std::string_view url, bool has_token) {
  diag::stderr_line(fmt::format("monitor: pushing to {} (local fallback: {}){}", displayable_url(url),
                                kMonitorFallbackFile, has_token ? " [with token]" : ""));
  curl_global::ensure_initialised();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return std::unique_ptr<MonitorClient>(new MonitorClient(curl));
}

void push_monitor_batch(std::string_view body, MonitorClient* client,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& token) {
  if (body.empty() || client == nullptr || !url) return;
  if (!client->post(*url, body, token)) append_to_fallback(body);
}

std::optional<std::string> read_monitor_token() {
  const char* v = std::getenv("MONITOR_TOKEN");
  if (v == nullptr || !text::is_valid_utf8(v) || text::is_blank(v)) return std::nullopt;
  secrets::register_secret(v);
  return std::string(v);
}

std::string displayable_url(std::string_view url) {
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme_end = shown.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = shown.find('/', authority_start);
  if (authority_end == std::string_view::npos) authority_end = shown.size();
  std::size_t at = shown.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(shown);
  return std::string(shown.substr(0, authority_start)) + std::string(shown.substr(at + 1));
}

}  // namespace velmora::monitor
