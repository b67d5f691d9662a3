#pragma once
// An asynchronous mutex that serves its waiters in arrival order, and a value
// guarded by one. A waiting lock() cannot be cancelled: never race it against a timer.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrine::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // Takes the lock only when it is free and nobody waits.
  bool try_lock();
  void unlock();

 private:
  std::mutex m_;
  bool locked_ = false;
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
};

// A value behind an AsyncMutex; the guard gives access while it is held.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void release() { g_.release(); }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  boost::asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// A shared handle to a guarded value, handed to every task that uses it.
template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... A>
Shared<T> make_shared_guarded(A&&... args) {
  return std::make_shared<Guarded<T>>(std::forward<A>(args)...);
}

}  // namespace tavrine::runtime
