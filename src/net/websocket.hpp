#pragma once
// The WebSocket client used by every socket of the agent (ws and wss).
//
// One reader coroutine per socket reads frames and feeds a bounded queue of
// events; `next`, `next_for` and `next_until` wait on that queue, so a wait
// that ends early (time-out, a `WakeFlag`) never cancels a read. A waiting
// task sleeps until an event is queued, its deadline passes or its flag is
// set: nothing wakes it in between. `try_next` takes what is queued without
// waiting, and `WebSocketOptions::on_event` says when something was queued,
// so one task can watch many sockets without a wait on each. Pings from the
// peer are answered by the client itself and still show up as events.
//
// Sockets and flags belong to the io thread: the process runs one, and
// nothing here is meant for another thread. Writes are serialised (several tasks may send on
// one socket) and each has a deadline: a write that does not complete in time
// fails and closes the connection, so a peer that stops reading cannot freeze
// its writers. Dropping the socket closes the connection without a closing
// handshake.
//
// URLs often carry access tokens in their query: the client never logs or
// reports a URL with its query (see `util::redact_url`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tavrine::net {

inline constexpr std::string_view kWebSocketLogTarget = "tavrine::net::websocket";

struct WebSocketOptions {
  // TCP connect, TLS and the HTTP upgrade together (name resolution included).
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // Every write may take this long, plus one second per `write_min_rate`
  // bytes of its payload (all of a `send_texts` call's together), before it
  // fails and closes the connection.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::uint64_t write_min_rate = 32 * 1024;
  // Largest incoming message (all its frames together); a larger one fails
  // the connection. 0 means no limit.
  std::uint64_t max_message_size = 16 * 1024 * 1024;
  // Outgoing messages are split into frames of at most this many bytes.
  std::size_t write_buffer_size = 128 * 1024;
  // Events (messages and control frames) read ahead of the user; the reader
  // stops reading while the queue is full.
  std::size_t event_queue_capacity = 64;
  // Called each time an event (message, control frame, Ended or Error) has
  // been put into the event queue, so that one task can sleep until any of
  // several sockets has something, instead of polling each. Runs on the io
  // thread; it must be quick and must not call into the socket. An event it
  // announces is in the queue once it runs (unless a wait already took it).
  std::function<void()> on_event = nullptr;
};

enum class WsEventKind {
  Text,    // data: the message
  Binary,  // data: the message
  Ping,    // data: the payload (already answered by the client)
  Pong,    // data: the payload
  Close,   // the peer's close frame; close_code and data (its reason)
  Ended,   // the connection ended (after a close frame, or end of stream); always last
  Error,   // reading failed; data: the error text; always last
};

std::string_view to_string(WsEventKind kind);

struct WsEvent {
  WsEventKind kind = WsEventKind::Ended;
  std::string data;
  std::uint16_t close_code = 0;  // Close only; 0 when the frame carried none
};

// A flag that socket waits can watch besides their socket: another task's
// end, say. Setting it wakes every wait that watches it at once; it stays set.
class WakeFlag {
 public:
  // What a wait in progress registers to be woken.
  class Waiter {
   public:
    virtual void wake() = 0;

   protected:
    ~Waiter() = default;
  };

  WakeFlag() = default;
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  void set();
  bool is_set() const { return set_; }

  void watch(Waiter* w);
  void unwatch(Waiter* w);

 private:
  bool set_ = false;
  std::vector<Waiter*> waiters_;
};

class WebSocket {
 public:
  struct Impl;

  // Opens a connection to a "ws://" or "wss://" URL on the calling
  // coroutine's executor. TLS verifies the peer's certificate chain against
  // the system store (plus SSL_CERT_FILE / SSL_CERT_DIR when set) and the
  // host name, and sends SNI. Errors are texts without the URL's query.
  static boost::asio::awaitable<Result<WebSocket>> connect(std::string url, WebSocketOptions options = {});

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();  // drops the connection without a closing handshake

  // One task at a time reads events (the methods below may be called from
  // any task; a moved-from WebSocket must not be used).
  // The next event; after Ended or Error every further call returns that
  // same last event at once.
  boost::asio::awaitable<WsEvent> next();
  // The next event, or nothing when none arrives within `timeout`.
  boost::asio::awaitable<std::optional<WsEvent>> next_for(std::chrono::steady_clock::duration timeout);
  // The next event, or nothing once `deadline` has passed or `wake` (when
  // given) is set, whichever comes first. A queued event is returned even
  // then: the caller looks at its other sources after each event anyway. The
  // flag must outlive the wait.
  boost::asio::awaitable<std::optional<WsEvent>> next_until(std::chrono::steady_clock::time_point deadline,
                                                            WakeFlag* wake = nullptr);
  // The next event if one is queued, without waiting (then nothing).
  std::optional<WsEvent> try_next();

  boost::asio::awaitable<Result<Unit>> send_text(std::string text);
  boost::asio::awaitable<Result<Unit>> send_binary(std::string data);
  // Several text messages written one after another, with no other write in
  // between; stops at the first failure. Each stays its own message; their
  // frames are gathered and leave together, with one write deadline for all
  // of their bytes (gathered bytes are sent at least every
  // `write_buffer_size`, and a message that large goes on its own).
  boost::asio::awaitable<Result<Unit>> send_texts(std::vector<std::string> texts);
  // Control frames carry at most 125 bytes of payload.
  boost::asio::awaitable<Result<Unit>> ping(std::string payload = {});
  boost::asio::awaitable<Result<Unit>> pong(std::string payload = {});
  // Sends a close frame (normal closure) within the write deadline, then
  // drops the connection. The reader's events stay readable.
  boost::asio::awaitable<Result<Unit>> close();

  // TCP keep-alive on the socket beneath TLS: SO_KEEPALIVE, TCP_KEEPIDLE and
  // TCP_KEEPINTVL (the probe count stays the system's).
  Result<Unit> set_tcp_keepalive(std::chrono::seconds idle, std::chrono::seconds interval);
  // The TCP socket's descriptor, for further socket options; -1 once closed.
  int native_handle() const;

  // The URL without its query and fragment (and without user information).
  const std::string& redacted_url() const;
  // False once a write failed or timed out or the connection was dropped.
  bool is_open() const;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The URL as it may appear in log lines and error texts: scheme, host, port
// and path, without user information, query or fragment. Unparsable input
// gives "<invalid URL>".


}  // namespace tavrine::net
