// HTTP(S) GET through libcurl for the updater, with failure texts that say what went wrong in
// words the page recognises for network trouble ("could not resolve", "connection",
// "timeout").
//
// Blocking: call from a worker thread, never from the window's main thread. Thread-safe: each
// call uses its own curl handle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::shell::updater {

struct HttpOptions {
  /// Plain "http://" addresses (also as redirect targets) are refused unless this is set.
  bool allow_plain_http = false;
  /// An extra CA bundle file to trust instead of the system store; empty: the system store.
  std::string ca_file;
  long connect_timeout_s = 15;
  /// Whole-request limit in seconds; 0: none.
  long total_timeout_s = 0;
  /// A transfer slower than 1 byte per second for this many seconds is abandoned; 0: never.
  long stall_timeout_s = 60;
  /// Bodies larger than this are refused (by the announced size, or while arriving).
  std::uint64_t max_bytes = 0;
  std::string user_agent;
};

/// Where a body goes. Both callbacks run on the calling thread, in order.
struct HttpSink {
  /// Once, before the first byte of a successful (2xx) answer's body, or after the transfer
  /// when the body is empty; with the body's size when the server announced it.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  /// Each received piece of the body, in order.
  std::function<void(std::span<const std::uint8_t> chunk)> on_data;
};

/// Checks that `url` is an address the updater may fetch: "https://", or "http://" only when
/// `allow_plain_http`. Failure: "refusing the insecure address <url>: updates are fetched
/// over HTTPS only", or "unsupported address <url>: ...".
std::expected<void, std::string> check_url_allowed(std::string_view url, bool allow_plain_http);

/// GETs `url`, following up to 10 redirects, and streams the body into `sink`. Answers the
/// final HTTP status (2xx). Failures:
///   "could not resolve host <host>"
///   "connection to <host>:<port> failed: <reason>"
///   "timeout talking to <host>: <detail>"
///   "connection to <host>:<port> closed before the whole file arrived (R of N bytes)"
///   "the server at <host> answered HTTP <status> for <url>"
///   "the download from <url> is larger than the limit of <max> bytes"
///   "the TLS certificate of <host> was not accepted: <detail>"
///   and the address refusals of check_url_allowed.
std::expected<long, std::string> http_get(const std::string& url, const HttpOptions& options,
                                          const HttpSink& sink);

}  // namespace quarnel::shell::updater
