#pragma once
// The tasks suspended until another task changes what they look at: the one
// list behind the async mutex, the watch, and the relay's queue and slots.
//
// A waiter looks at the state first and waits only when it must; on the one
// io thread nothing can change between the look and the wait. A notify with
// nobody waiting is not remembered (the state itself is). Waiters resume
// through their executor's queue, never inside notify_one() or notify_all(),
// in the order they began to wait.
//
// A wait honours Asio's per-operation cancellation (terminal, partial or
// total alike): a task that races wait() against a timer with the awaitable
// operators leaves the list when the timer wins, and the next notify reaches
// the next waiter. A cancelled wait, and every wait still pending when the
// list is destroyed, throws boost::system::system_error(operation_aborted).
// A waiter already woken keeps its wake-up even when cancelled before it has
// resumed: what notify handed it (a lock, say) is never lost.
#include <cstddef>
#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace tavrine::runtime {

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Suspends the caller until a notify reaches it.
  boost::asio::awaitable<void> wait();
  // Wakes the longest waiting task; false when nobody waits.
  bool notify_one();
  // Wakes every task waiting now.
  void notify_all();

  std::size_t size() const { return waiters_.size(); }
  bool empty() const { return waiters_.empty(); }

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::cancellation_slot slot;
  };
  using Iter = std::list<Waiter>::iterator;
  void complete(Iter it, boost::system::error_code ec);

  std::list<Waiter> waiters_;
};

}  // namespace tavrine::runtime
