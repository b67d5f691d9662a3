#pragma once
// A watch: one sender sets a value, receivers wait for it to change. When the
// sender goes away the watch is closed and every waiting receiver wakes.
// Sender and receivers belong to the process's one io thread.
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace tavrine::runtime {

namespace detail {
template <class T>
struct WatchState {
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  // Receivers resume through the queue, never inside the sender's call.
  WaitList waiters;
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
  // Returns true on a change, false when the sender is gone; a cancelled wait
  // throws operation_aborted (see WaitList).
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      if (s_->version != seen_) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->closed) co_return false;
      // Nothing runs between the checks above and the wait: no change can slip past.
      co_await s_->waiters.wait();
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
    s_->waiters.notify_all();
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  void close() {
    if (!s_) return;
    s_->closed = true;
    s_->waiters.notify_all();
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
