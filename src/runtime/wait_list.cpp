#include "runtime/wait_list.hpp"

#include <iterator>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

WaitList::~WaitList() {
  while (!waiters_.empty()) complete(waiters_.begin(), asio::error::operation_aborted);
}

asio::awaitable<void> WaitList::wait() {
  auto init = [this](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    waiters_.push_back(Waiter{std::move(ex), std::move(handler), slot});
    if (!slot.is_connected()) return;
    slot.assign([this, it = std::prev(waiters_.end())](asio::cancellation_type type) {
      constexpr auto honoured =
          asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
      if ((type & honoured) != asio::cancellation_type::none) complete(it, asio::error::operation_aborted);
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(std::move(init), asio::use_awaitable);
}

bool WaitList::notify_one() {
  if (waiters_.empty()) return false;
  complete(waiters_.begin(), {});
  return true;
}

void WaitList::notify_all() {
  // Completions are posted: nobody can join the list while it is emptied.
  while (!waiters_.empty()) complete(waiters_.begin(), {});
}

void WaitList::complete(Iter it, error_code ec) {
  Waiter w = std::move(*it);
  waiters_.erase(it);
  // On cancellation this runs inside the slot's own handler: clearing the
  // slot destroys that handler, which touches nothing once this returns.
  // Otherwise it keeps a later cancellation from reaching a waiter that is gone.
  w.slot.clear();
  asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace tavrine::runtime
