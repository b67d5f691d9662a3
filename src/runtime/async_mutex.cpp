#include "runtime/async_mutex.hpp"

namespace tavrine::runtime {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken without suspending: resuming the caller from inside
  // the initiation would run it on top of the current stack, and a task that
  // locks in a loop would grow its stack with every lock.
  if (try_lock()) co_return Guard(this);
  // unlock() hands the lock to the oldest waiter; once woken, it owns it.
  co_await waiters_.wait();
  co_return Guard(this);
}

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  // Ownership passes straight to the oldest waiter; nobody can overtake it.
  if (!waiters_.notify_one()) locked_ = false;
}

}  // namespace tavrine::runtime
