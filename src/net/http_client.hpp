#pragma once
// The agent's one HTTP(S) client, over libcurl: every outbound request (cloud
// REST calls, downloads, registries, relayed requests) goes through it.
//
// - TLS always verifies the peer and its host name against the system's CA
//   store; SSL_CERT_FILE and SSL_CERT_DIR, when set, are handed to libcurl.
// - The standard proxy variables (http_proxy, https_proxy, no_proxy, ...) are
//   honoured: libcurl reads them because no proxy is ever set explicitly.
// - Every request gets a connect time-out and a stall limit, and optionally a
//   time-out over the whole exchange; no request can hang for ever.
// - Redirects are not followed unless a request asks for it.
// - `send` runs the transfer on the awaiting task's io_context, through one
//   libcurl multi handle per io_context: libcurl's socket and timer callbacks
//   become waits on the sockets (asio descriptors that never own curl's
//   sockets) and one steady_timer, so no thread is held per transfer and the
//   awaiting task resumes on the io thread. When that task is cancelled (or
//   its io_context goes away) the transfer is taken out of the multi handle
//   at once. The multi handle keeps the kept-alive connections and the parsed
//   CA store for every transfer on it; name lookups and TLS sessions are
//   shared process-wide.
// - The body sink runs on the io thread. It may pause the transfer
//   (SinkAction::Pause): libcurl then stops reading the socket, the peer is
//   held back by TCP, and the same chunk comes to the sink again once the
//   sink's owner calls the ResumeHandle it was given.
// - `perform` is the same exchange, blocking the calling thread, for callers
//   that already run on the blocking pool (a download streamed into a file).
//   Its sink cannot pause (a pause aborts the transfer).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tavrine::net {

inline constexpr std::string_view kLogTarget = "tavrine::net::http_client";

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class SinkAction : std::uint8_t {
  Continue,  // the chunk is taken
  Pause,     // the chunk is NOT taken: it comes again after resume
  Abort,     // the transfer fails (HttpError::Kind::Aborted)
};

namespace detail {
struct Transfer;
}

// Resumes a transfer whose sink paused it. Copyable; may be called from any
// thread, any number of times, also after the transfer ended (then it does
// nothing). The sink is never called from within resume().
class ResumeHandle {
 public:
  ResumeHandle() = default;
  explicit ResumeHandle(std::weak_ptr<detail::Transfer> t) : t_(std::move(t)) {}
  void resume() const;

 private:
  std::weak_ptr<detail::Transfer> t_;
};

// Receives the response body piece by piece: on the io thread for `send`, on
// the calling thread for `perform`.
using BodySink = std::function<SinkAction(std::string_view chunk, const ResumeHandle& resume)>;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultStallTime{60'000};
inline constexpr long kDefaultStallBytesPerSecond = 1;
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u * 1024u * 1024u;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, as written. An empty value removes a header libcurl
  // would add on its own (for example "Expect").
  Headers headers;
  // Never sent with HEAD; POST, PUT and PATCH always send it (an empty one as
  // length 0), other methods (GET included) only when it is not empty.
  std::string body;
  // Over the whole exchange, from connecting to the end of the body; nothing
  // means no limit beyond the connect time-out and the stall limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // The transfer fails when fewer than `stall_bytes_per_second` bytes a second
  // move for `stall_time` (waiting for an answer counts as a stall); zero
  // means no stall limit.
  std::chrono::milliseconds stall_time = kDefaultStallTime;
  long stall_bytes_per_second = kDefaultStallBytesPerSecond;
  // When set, the head of the answer must arrive within this time from the
  // start of the exchange, and `stall_time` then counts only while the body
  // is read (no body byte for that long fails the transfer): a peer may take
  // its time to answer, but not stop half-way through.
  std::optional<std::chrono::milliseconds> head_timeout;
  bool follow_redirects = false;
  long max_redirects = 10;
  // When set, the body goes to the sink and HttpResponse::body stays empty.
  BodySink body_sink;
  // A larger body (not streamed) fails the request.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The headers go out exactly as given, for requests relayed on someone
  // else's behalf: an empty value is sent as an empty header, and libcurl
  // adds none of its own (no Accept, no form Content-Type on POST) beyond
  // Host and the body's framing.
  bool exact_headers = false;
};

struct HttpResponse {
  int status = 0;
  // The headers of the final response (after interim 1xx answers and, when
  // redirects are followed, of the last hop), names as the peer wrote them.
  Headers headers;
  std::string body;
  // The URL that answered (differs from the request's only after redirects).
  std::string effective_url;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // the request could not be set up (bad URL, method...)
    Connect,         // no connection (refused, unreachable, name lookup failed, proxy)
    Tls,             // the TLS handshake or the peer's certificate failed
    Timeout,         // the time-out or the stall limit ran out
    Aborted,         // the body sink stopped the transfer, the body was too large, or the awaiting task was cancelled
    Transfer,        // the connection broke or the peer's answer was malformed
  };
  Kind kind = Kind::Transfer;
  std::string message;
  // The head of the final answer had arrived (the failure came while its body was read).
  bool head_received = false;
};

using HttpResult = Result<HttpResponse, HttpError>;

class HttpClient {
 public:
  HttpClient();

  // Blocking: runs the whole exchange on the calling thread.
  HttpResult perform(const HttpRequest& request) const;

  // The same exchange driven by the awaiting task's io_context (which one
  // thread runs), awaited. Cancelling the awaiting task ends the transfer
  // with HttpError::Kind::Aborted.
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
};

}  // namespace tavrine::net
