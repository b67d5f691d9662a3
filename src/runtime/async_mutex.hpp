#pragma once
// An asynchronous mutex that serves its waiters in arrival order, and a value
// guarded by one. A waiting lock() may be cancelled (see WaitList): it then
// throws operation_aborted and holds nothing, and the lock goes to the next.
// Both belong to the process's one io thread: no task on another thread may
// lock them (work on the blocking pool hands its result back first).
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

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
  bool locked_ = false;
  WaitList waiters_;
};

// A value behind an AsyncMutex; the guard gives access while it is held.
// A flag (an enum or a number) can also be watched: whoever leaves it changed
// when releasing the lock calls every function registered with
// `notify_changes`, so a task can sleep until a flag moves instead of polling it.
template <class T>
class Guarded {
  static constexpr bool kWatchable = std::is_enum_v<T> || std::is_arithmetic_v<T>;
  struct NoValue {};
  using Before = std::conditional_t<kWatchable, T, NoValue>;

 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, Guarded* owner) : g_(std::move(g)), owner_(owner) {
      if constexpr (kWatchable) before_ = owner->value_;
    }
    Guard(Guard&& o) noexcept : g_(std::move(o.g_)), owner_(std::exchange(o.owner_, nullptr)), before_(o.before_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        g_ = std::move(o.g_);
        owner_ = std::exchange(o.owner_, nullptr);
        before_ = o.before_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void release() {
      Guarded* owner = std::exchange(owner_, nullptr);
      if (!owner) return;
      // Still holding the lock: the list of watches cannot change meanwhile.
      if constexpr (kWatchable)
        if (owner->value_ != before_)
          for (const auto& tell : owner->watchers_) tell();
      g_.release();
    }

   private:
    AsyncMutex::Guard g_;
    Guarded* owner_;
    [[no_unique_address]] Before before_{};
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  boost::asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), this);
  }

  // From now on `tell` is called, with the lock still held, whenever a
  // holder of the lock leaves the value changed. It must be quick and must
  // not take this lock. It is kept as long as the flag, so it should hold
  // what it wakes only weakly.
  boost::asio::awaitable<void> notify_changes(std::function<void()> tell)
    requires kWatchable
  {
    auto g = co_await mutex_.lock();
    watchers_.push_back(std::move(tell));
  }

 private:
  AsyncMutex mutex_;
  T value_;
  std::vector<std::function<void()>> watchers_;
};

// A shared handle to a guarded value, handed to every task that uses it.
template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... A>
Shared<T> make_shared_guarded(A&&... args) {
  return std::make_shared<Guarded<T>>(std::forward<A>(args)...);
}

}  // namespace tavrine::runtime
