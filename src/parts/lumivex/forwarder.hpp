#pragma once
// The request task of the relay tunnel: sends one relayed request to the HTTP
// service on the device that `forward_url` names and puts exactly one answer
// into the writer queue of the connection it arrived on.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "parts/lumivex/messages.hpp"
#include "parts/lumivex/queue.hpp"
#include "runtime/blocking.hpp"

namespace tavrine::parts::lumivex {

// The wrapped answer must stay below the producer socket's message limit.
inline constexpr std::size_t kMaxWrappedResponse = 31'457'280;
// A body any larger cannot fit the limit once Base64-encoded twice, so its
// transfer is stopped there instead of being read whole.
inline constexpr std::size_t kMaxResponseBody = kMaxWrappedResponse / 16 * 9;
// Forwards in flight at once (each a transfer on the io thread's multi
// handle, then perhaps the building of its answer on the forwarding pool).
// Requests beyond these wait in their own tasks, never in the tunnel's loop.
inline constexpr std::size_t kMaxForwardsInFlight = 32;
// One target (scheme, host and port) holds at most this many of them, so a
// hung service leaves the other half to every other service.
inline constexpr std::size_t kMaxForwardsPerTarget = kMaxForwardsInFlight / 2;
// A service gets this long to send the head of its answer, and may then
// leave its body without a byte for the stall limit (a transfer paused for
// the answer budget is not stalled). Generous: a slow answer is the
// service's business; these only give back the slot of a service that hung.
inline constexpr std::chrono::milliseconds kForwardHeadTimeout{120'000};
inline constexpr std::chrono::milliseconds kForwardBodyStall{60'000};

struct ForwardLimits {
  std::chrono::milliseconds head_timeout = kForwardHeadTimeout;
  std::chrono::milliseconds body_stall = kForwardBodyStall;
  std::size_t in_flight = kMaxForwardsInFlight;
  std::size_t per_target = kMaxForwardsPerTarget;
};
// Bytes of answers held at once, from the service's first body byte until the
// producer has sent the wrapped text (see AnswerBudget): room for two answers
// of the largest size being built side by side.
inline constexpr std::size_t kAnswerBudget = 64u * 1024u * 1024u;
// Response bodies are kept in blocks of this size, each freed as soon as it
// is encoded into the answer.
inline constexpr std::size_t kBodyBlock = 256u * 1024u;
// Answers with larger bodies are built on the forwarding pool, not on the
// shared run time's threads.
inline constexpr std::size_t kBuildOffRuntime = 64u * 1024u;

// The forwarding client, shared by every request task: follows no
// redirects; transfers run on the awaiting task's io_context, and answers
// with large bodies are built on a pool of its own (the pool starts threads
// as builds come and lets idle ones end).
class Forwarder {
 public:
  explicit Forwarder(ForwardLimits limits = {}, std::size_t answer_budget = kAnswerBudget);
  ~Forwarder();
  boost::asio::awaitable<net::HttpResult> send(net::HttpRequest request);
  // Runs `f` on the forwarding pool.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    return runtime::run_blocking_on(pool_, std::move(f));
  }
  AnswerBudget& budget() { return *budget_; }
  ForwardSlots& slots() { return *slots_; }
  const ForwardLimits& limits() const { return limits_; }

 private:
  ForwardLimits limits_;
  net::HttpClient client_;
  runtime::BlockingPool pool_;
  std::shared_ptr<AnswerBudget> budget_;
  std::shared_ptr<ForwardSlots> slots_;
};

// `forward_url` without its trailing "/" characters, then `path`, checked
// with libcurl's own URL parser: the result is libcurl's form of the URL.
struct TargetError {
  bool other_host = false;  // parsable, but it leaves forward_url's scheme, host or port, or carries user information
  std::string message;
};
Result<std::string, TargetError> target_url(std::string_view forward_url, std::string_view path);

// The method upper-cased, or nothing when it is no HTTP token.
std::optional<std::string> normalized_method(std::string_view method);

struct ForwardedRequest {
  std::string request_id;
  std::string forward_url;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
};

// Runs to completion. A request that goes out waits here for its slot,
// which it holds until its answer is queued.
boost::asio::awaitable<void> handle_forwarded_request(ForwardedRequest request, WriterQueue::Sender sender,
                                                      std::shared_ptr<Forwarder> forwarder);

// Text fit for a log line: control characters and backslashes escaped.
std::string printable(std::string_view text);

}  // namespace tavrine::parts::lumivex
