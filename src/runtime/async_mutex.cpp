#include "runtime/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::runtime {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock is taken without suspending: resuming the caller from inside
  // the initiation would run it on top of the current stack, and a task that
  // locks in a loop would grow its stack with every lock.
  if (try_lock()) co_return Guard(this);
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, &ex](auto handler) { waiters_.push_back(Waiter{ex, std::move(handler)}); }, asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the oldest waiter; nobody can overtake it.
  // Resumed through the queue, never on top of the releasing task's stack.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  asio::post(next.ex, [h = std::move(next.handler)]() mutable { std::move(h)(); });
}

}  // namespace tavrine::runtime
