#pragma once
// The writer queue between the request tasks and the producer writer, and
// the count of forwards in flight. Both bound what a 32-bit device holds:
// the queue by message count and by bytes, the slots by requests.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"
#include "util/result.hpp"

namespace tavrine::parts::lumivex {

// The bytes of answers held at once, from the first byte of a service's body
// until the producer socket has taken the wrapped text. A forward that would
// go over the budget waits (its service waits on TCP) rather than failing, so
// every answer stays within the size limit that applies to it alone. One
// forward at a time may go past the budget: the first that had to wait, until
// its answer is sent. Forwards waiting on each other therefore always leave
// one that can finish, and the total stays below the budget plus one answer.
// grow() waits by blocking the calling thread; try_grow() never waits and
// instead calls back once bytes are given back (a transfer pauses meanwhile).
class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<AnswerBudget> b, std::uint64_t id) : b_(std::move(b)), id_(id) {}
    Lease(Lease&& o) noexcept : b_(std::move(o.b_)), id_(o.id_), held_(std::exchange(o.held_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        b_ = std::move(o.b_);
        id_ = o.id_;
        held_ = std::exchange(o.held_, 0);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    // Takes `n` more bytes, waiting until they fit (or this lease may go past).
    void grow(std::size_t n);
    // Takes `n` more bytes if they fit now (or this lease may go past) and
    // says so; otherwise takes nothing and calls `on_room` once, when bytes
    // are next given back (on the thread that gives them back, outside the
    // budget's lock).
    bool try_grow(std::size_t n, std::function<void()> on_room);
    // Sets what is held to exactly `n` bytes, without waiting: for the small
    // difference between the estimate and the finished answer.
    void settle(std::size_t n);
    std::size_t held() const { return held_; }
    void release();

   private:
    std::shared_ptr<AnswerBudget> b_;
    std::uint64_t id_ = 0;
    std::size_t held_ = 0;
  };

  static std::shared_ptr<AnswerBudget> create(std::size_t capacity) { return std::make_shared<AnswerBudget>(capacity); }
  explicit AnswerBudget(std::size_t capacity) : capacity_(capacity) {}
  Lease open();
  std::size_t used() const;
  // Most ever held at once.
  std::size_t peak() const;

 private:
  friend class Lease;
  void take(std::uint64_t who, std::size_t n);
  bool try_take(std::uint64_t who, std::size_t n, std::function<void()>& on_room);
  void put_back(std::uint64_t who, std::size_t n);
  void add(std::size_t n);

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t overdraft_ = 0;  // the one lease allowed past the budget (0: none)
  std::vector<std::function<void()>> on_room_;  // of try_grow calls that found no room
};

// A message for the producer, with the budget it holds until it is sent.
struct Outgoing {
  std::string text;
  AnswerBudget::Lease lease;
};

// A first-in-first-out queue of producer messages (texts), used on the io
// thread only. A put waits while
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
    boost::asio::awaitable<Result<Unit>> put(std::string text, AnswerBudget::Lease lease = {}) const;
    void reset();

   private:
    std::shared_ptr<WriterQueue> q_;
  };

  static std::shared_ptr<WriterQueue> create(std::size_t capacity, std::size_t byte_budget);
  WriterQueue(std::size_t capacity, std::size_t byte_budget) : capacity_(capacity), budget_(byte_budget) {}

  // The next message; nothing once every sender is gone and the queue is
  // empty, or once it is closed.
  boost::asio::awaitable<std::optional<Outgoing>> take();
  void close();

  std::size_t queued_bytes() const;
  std::size_t size() const;

 private:
  void add_sender();
  void drop_sender();
  bool fits(std::size_t n) const;

  const std::size_t capacity_;
  const std::size_t budget_;
  std::deque<Outgoing> items_;
  std::size_t bytes_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  runtime::WaitList waiters_;
};

// The forwards in flight: at most `count` at once, and at most `per_target`
// of them to one target (scheme, host and port), so that one service that
// never answers cannot take every slot from the others. acquire() waits for
// a slot; the returned permit gives it back when destroyed. Io thread only.
class ForwardSlots : public std::enable_shared_from_this<ForwardSlots> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<ForwardSlots> s, std::string target) : s_(std::move(s)), target_(std::move(target)) {}
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)), target_(std::move(o.target_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        target_ = std::move(o.target_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back(target_);
    }

   private:
    std::shared_ptr<ForwardSlots> s_;
    std::string target_;
  };

  static std::shared_ptr<ForwardSlots> create(std::size_t count, std::size_t per_target) {
    return std::make_shared<ForwardSlots>(count, per_target);
  }
  ForwardSlots(std::size_t count, std::size_t per_target) : free_(count), per_target_(per_target) {}
  boost::asio::awaitable<Permit> acquire(std::string target);
  std::size_t available() const;
  // Slots held by forwards to `target`.
  std::size_t held_by(const std::string& target) const;

 private:
  void give_back(const std::string& target);
  std::size_t free_;
  const std::size_t per_target_;
  std::map<std::string, std::size_t> held_;  // targets with at least one slot
  runtime::WaitList waiters_;
};

}  // namespace tavrine::parts::lumivex
