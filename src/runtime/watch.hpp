#pragma once
// A watch: one sender sets a value, receivers wait for it to change. When the
// sender goes away the watch is closed and every waiting receiver wakes.
// Sender and receivers belong to the process's one io thread.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::runtime {

namespace detail {
template <class T>
struct WatchState {
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void(bool)> handler;
  };
  std::vector<Waiter> waiters;

  // Waiters resume through the queue, never inside the sender's call.
  void wake_all() {
    std::vector<Waiter> w;
    w.swap(waiters);
    const bool open = !closed;
    for (auto& waiter : w)
      boost::asio::post(waiter.ex, [h = std::move(waiter.handler), open]() mutable { std::move(h)(open); });
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)), seen_(s_->version) {}

  // The current value.
  T borrow() const { return s_->value; }

  // Whether the value changed since this receiver last looked (the change stays unseen).
  bool has_changed() const { return s_->version != seen_; }

  // Waits until the value has changed since this receiver last looked.
  // Returns true on a change, false when the sender is gone.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      if (s_->version != seen_) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->closed) co_return false;
      auto ex = co_await boost::asio::this_coro::executor;
      // Nothing runs between the check above and the initiation: no change can slip past.
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
          [this, &ex](auto handler) { s_->waiters.push_back({ex, std::move(handler)}); }, boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    s_->value = std::move(value);
    ++s_->version;
    s_->wake_all();
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  void close() {
    if (!s_) return;
    s_->closed = true;
    s_->wake_all();
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>();
  s->value = std::move(initial);
  WatchSender<T> tx(s);
  WatchReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace tavrine::runtime
