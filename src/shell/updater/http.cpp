/*
 * Performs one HTTPS GET (or HTTP, when allowed) with libcurl and streams the body into an
 * HttpSink. http_get checks the address, sets up a handle and runs the transfer synchronously.
 * curl calls on_write with each chunk, and a Transfer record keeps the bytes received, the
 * announced length and any overrun of the limit. on_start is called once, on the first chunk or
 * after an empty successful body. Failures come back as readable text from failure_text, while an
 * exception thrown by the sink is rethrown after curl returns.
 */
#include "shell/updater/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace quarnel::shell::updater {
namespace {

// call_once runs curl_global_init a single time, even when several threads start requests
// together.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

struct UrlParts {
  std::string host;
  std::string port;
};

UrlParts parts_of(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (!u) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) parts.port = port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return parts;
}

struct Transfer {
  const HttpSink* sink = nullptr;
  CURL* curl = nullptr;
  // Zero means no limit.
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  // Set only when curl reports a non-negative Content-Length.
  std::optional<std::uint64_t> announced;
  std::exception_ptr failure;  ///< an exception thrown by a sink, carried across curl's C frames

  void start() {
    started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      announced = static_cast<std::uint64_t>(length);
    if (sink->on_start) sink->on_start(announced);
  }
};

size_t on_write_body(Transfer* t, char* data, size_t n) {
  if (!t->started) {
    t->start();
    // A Content-Length above the limit stops the transfer before any byte reaches the sink.
    // Returning a count other than n makes curl fail with CURLE_WRITE_ERROR, which is reported as
    // too large.
    if (t->max_bytes && t->announced && *t->announced > t->max_bytes) {
      t->too_large = true;
      return 0;
    }
  }
  // Example: with a limit of 1000 and 900 bytes received, a 200-byte chunk gives 1100 > 1000. The
  // chunk is refused whole, and received stays at 900.
  if (t->max_bytes && t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->sink->on_data)
    t->sink->on_data(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
  return n;
}

// Exceptions must not unwind through libcurl's C frames. So they are stored, and returning 0
// aborts the transfer; http_get rethrows them after curl_easy_perform.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return on_write_body(t, data, size * count);
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

// The error buffer holds curl's more specific message when it was filled. Otherwise the generic
// text for the code is used.
std::string detail_of(CURLcode code, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

std::string failure_text(CURLcode code, const char* errbuf, CURL* curl, const std::string& url,
                         const Transfer& t, const HttpOptions& options) {
  // Describe the address the transfer actually reached (after redirects) where known.
  std::string where = url;
  if (char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    where = effective;
  UrlParts parts = parts_of(where);
  // Without a known port, only the host is shown.
  std::string host_port = parts.port.empty() ? parts.host : parts.host + ":" + parts.port;

  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("could not resolve host {}", parts.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("could not resolve the proxy for {}: {}", parts.host,
                         detail_of(code, errbuf));
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
      // The system errno, when curl recorded one, describes the socket failure more precisely.
      std::string reason = os_errno ? std::string(std::strerror(static_cast<int>(os_errno)))
                                    : detail_of(code, errbuf);
      return fmt::format("connection to {} failed: {}", host_port, reason);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("timeout talking to {}: {}", parts.host, detail_of(code, errbuf));
    case CURLE_PARTIAL_FILE:
      return t.announced
                 ? fmt::format(
                       "connection to {} closed before the whole file arrived ({} of {} "
                       "bytes)",
                       host_port, t.received, *t.announced)
                 : fmt::format("connection to {} closed before the whole file arrived", host_port);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return fmt::format("connection to {} failed: {}", host_port, detail_of(code, errbuf));
    case CURLE_PEER_FAILED_VERIFICATION:
      return fmt::format("the TLS certificate of {} was not accepted: {}", parts.host,
                         detail_of(code, errbuf));
    // FAILONERROR turns statuses of 400 and above into this code, so the status is read back for
    // the message.
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      return fmt::format("the server at {} answered HTTP {} for {}", parts.host, status, where);
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("too many redirects starting from {}", url);
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // The first address was checked before; this is a redirect to a forbidden scheme.
      char* target = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
      std::string to = target ? target : where;
      if (starts_with_nocase(to, "http://") && !options.allow_plain_http)
        return fmt::format("refusing the insecure address {}: updates are fetched over HTTPS only",
                           to);
      return fmt::format("unsupported address {}: {}", to, detail_of(code, errbuf));
    }
    // A sink's exception also produces this code, but http_get rethrows it before getting here. So
    // only too_large gets the size wording.
    case CURLE_WRITE_ERROR:
      if (t.too_large)
        return fmt::format("the download from {} is larger than the limit of {} bytes", url,
                           options.max_bytes);
      [[fallthrough]];
    default:
      return fmt::format("request to {} failed: {}", url, detail_of(code, errbuf));
  }
}

}  // namespace

std::expected<void, std::string> check_url_allowed(std::string_view url, bool allow_plain_http) {
  if (starts_with_nocase(url, "https://")) return {};
  if (starts_with_nocase(url, "http://")) {
    if (allow_plain_http) return {};
    return std::unexpected(
        fmt::format("refusing the insecure address {}: updates are fetched over HTTPS only", url));
  }
  return std::unexpected(
      fmt::format("unsupported address {}: updates are fetched over HTTPS only", url));
}

std::expected<long, std::string> http_get(const std::string& url, const HttpOptions& options,
                                          const HttpSink& sink) {
  if (auto allowed = check_url_allowed(url, options.allow_plain_http); !allowed)
    return std::unexpected(allowed.error());
  ensure_curl();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("could not start an HTTP request"));
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.sink = &sink;
  transfer.curl = curl;
  transfer.max_bytes = options.max_bytes;
  // curl writes here only on failure, so a zero first byte tells detail_of that nothing was
  // written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Restricting redirects as well as the first request keeps a redirect from leaving the allowed
  // schemes.
  const char* protocols = options.allow_plain_http ? "http,https" : "https";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect ends with CURLE_TOO_MANY_REDIRECTS.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Statuses of 400 and above fail the transfer instead of sending the error page to the sink.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  if (options.total_timeout_s > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.total_timeout_s);
  // A stall is less than 1 byte per second for stall_timeout_s seconds. Zero turns off the stall
  // check, as zero does for the total timeout.
  if (options.stall_timeout_s > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.user_agent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());

  CURLcode code = curl_easy_perform(curl);
  // The sink's exception takes precedence over the curl code it caused.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (code != CURLE_OK)
    return std::unexpected(failure_text(code, errbuf, curl, url, transfer, options));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A status below 400 outside 2xx, such as a 3xx with no Location to follow, is refused here.
  if (status < 200 || status > 299) {
    UrlParts parts = parts_of(url);
    return std::unexpected(
        fmt::format("the server at {} answered HTTP {} for {}", parts.host, status, url));
  }
  // An empty successful body never reached on_write, so on_start is called here, still exactly
  // once.
  if (!transfer.started) transfer.start();
  return status;
}

}  // namespace quarnel::shell::updater
