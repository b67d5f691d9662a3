#pragma once
// The writer queue between the request tasks and the producer writer, and
// the count of forwards in flight. Both bound what a 32-bit device holds:
// the queue by message count and by bytes, the slots by requests.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tavrine::parts::lumivex {

namespace detail {
// Coroutines wait here until another thread changes the state they look at.
class Waiters {
 public:
  // Waits for the next notify(); `still_waiting` is checked under `m` first,
  // so a change between the caller's look and the wait is not missed.
  template <class Pred>
  boost::asio::awaitable<void> wait(std::mutex& m, Pred still_waiting);
  // Wakes every waiter; call with `m` held.
  void notify_locked();

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::vector<Waiter> waiters_;
};
}  // namespace detail

// A first-in-first-out queue of producer messages (texts). A put waits while
// `capacity` messages are queued or while the message would take the queued
// bytes above `byte_budget` (a message larger than the budget alone goes in
// once the queue is empty). Closing discards what is queued and fails every
// later put; the taker sees the end once every sender is gone.
class WriterQueue : public std::enable_shared_from_this<WriterQueue> {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<WriterQueue> q);
    Sender(const Sender& o);
    Sender& operator=(const Sender& o);
    Sender(Sender&& o) noexcept;
    Sender& operator=(Sender&& o) noexcept;
    ~Sender();
    // Waits for room; an error when the queue is closed.
    boost::asio::awaitable<Result<Unit>> put(std::string text) const;
    void reset();

   private:
    std::shared_ptr<WriterQueue> q_;
  };

  static std::shared_ptr<WriterQueue> create(std::size_t capacity, std::size_t byte_budget);
  WriterQueue(std::size_t capacity, std::size_t byte_budget) : capacity_(capacity), budget_(byte_budget) {}

  // The next message; nothing once every sender is gone and the queue is
  // empty, or once it is closed.
  boost::asio::awaitable<std::optional<std::string>> take();
  void close();

  std::size_t queued_bytes() const;
  std::size_t size() const;

 private:
  void add_sender();
  void drop_sender();
  bool fits(std::size_t n) const;

  const std::size_t capacity_;
  const std::size_t budget_;
  mutable std::mutex m_;
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  detail::Waiters waiters_;
};

// A counting semaphore for forwards in flight. acquire() waits for a slot;
// the returned permit gives it back when destroyed.
class ForwardSlots : public std::enable_shared_from_this<ForwardSlots> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<ForwardSlots> s) : s_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }

   private:
    std::shared_ptr<ForwardSlots> s_;
  };

  static std::shared_ptr<ForwardSlots> create(std::size_t count) { return std::make_shared<ForwardSlots>(count); }
  explicit ForwardSlots(std::size_t count) : free_(count) {}
  boost::asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  void give_back();
  mutable std::mutex m_;
  std::size_t free_;
  detail::Waiters waiters_;
};

}  // namespace tavrine::parts::lumivex
