#include "parts/lumivex/queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::parts::lumivex {

namespace asio = boost::asio;

namespace detail {

template <class Pred>
asio::awaitable<void> Waiters::wait(std::mutex& m, Pred still_waiting) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, &m, &ex, &still_waiting](auto handler) {
        std::unique_lock l(m);
        if (!still_waiting()) {
          l.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back({ex, std::move(handler)});
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(init, asio::use_awaitable);
}

void Waiters::notify_locked() {
  for (auto& w : waiters_) asio::post(w.ex, std::move(w.handler));
  waiters_.clear();
}

}  // namespace detail

// ---- WriterQueue ----------------------------------------------------------

std::shared_ptr<WriterQueue> WriterQueue::create(std::size_t capacity, std::size_t byte_budget) {
  return std::make_shared<WriterQueue>(capacity, byte_budget);
}

WriterQueue::Sender::Sender(std::shared_ptr<WriterQueue> q) : q_(std::move(q)) {
  if (q_) q_->add_sender();
}
WriterQueue::Sender::Sender(const Sender& o) : q_(o.q_) {
  if (q_) q_->add_sender();
}
WriterQueue::Sender& WriterQueue::Sender::operator=(const Sender& o) {
  if (this != &o) {
    reset();
    q_ = o.q_;
    if (q_) q_->add_sender();
  }
  return *this;
}
WriterQueue::Sender::Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
WriterQueue::Sender& WriterQueue::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}
WriterQueue::Sender::~Sender() { reset(); }
void WriterQueue::Sender::reset() {
  if (q_) std::exchange(q_, nullptr)->drop_sender();
}

asio::awaitable<Result<Unit>> WriterQueue::Sender::put(std::string text) const {
  auto q = q_;
  if (!q) co_return make_err("sending on a closed channel");
  for (;;) {
    {
      std::lock_guard l(q->m_);
      if (q->closed_) co_return make_err("sending on a closed channel");
      if (q->fits(text.size())) {
        q->bytes_ += text.size();
        q->items_.push_back(std::move(text));
        q->waiters_.notify_locked();
        co_return Unit{};
      }
    }
    const std::size_t n = text.size();
    auto still_full = [&q, n] { return !q->closed_ && !q->fits(n); };
    co_await q->waiters_.wait(q->m_, still_full);
  }
}

bool WriterQueue::fits(std::size_t n) const {
  if (items_.empty()) return true;
  return items_.size() < capacity_ && bytes_ + n <= budget_;
}

asio::awaitable<std::optional<std::string>> WriterQueue::take() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(m_);
      if (closed_) co_return std::nullopt;
      if (!items_.empty()) {
        std::string out = std::move(items_.front());
        items_.pop_front();
        bytes_ -= out.size();
        waiters_.notify_locked();
        co_return out;
      }
      if (senders_ == 0) co_return std::nullopt;
    }
    auto still_empty = [this] { return !closed_ && items_.empty() && senders_ > 0; };
    co_await waiters_.wait(m_, still_empty);
  }
}

void WriterQueue::close() {
  std::lock_guard l(m_);
  closed_ = true;
  items_.clear();
  bytes_ = 0;
  waiters_.notify_locked();
}

std::size_t WriterQueue::queued_bytes() const {
  std::lock_guard l(m_);
  return bytes_;
}

std::size_t WriterQueue::size() const {
  std::lock_guard l(m_);
  return items_.size();
}

void WriterQueue::add_sender() {
  std::lock_guard l(m_);
  ++senders_;
}

void WriterQueue::drop_sender() {
  std::lock_guard l(m_);
  if (--senders_ == 0) waiters_.notify_locked();
}

// ---- ForwardSlots ---------------------------------------------------------

asio::awaitable<ForwardSlots::Permit> ForwardSlots::acquire() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(m_);
      if (free_ > 0) {
        --free_;
        co_return Permit(self);
      }
    }
    auto none_free = [this] { return free_ == 0; };
    co_await waiters_.wait(m_, none_free);
  }
}

std::size_t ForwardSlots::available() const {
  std::lock_guard l(m_);
  return free_;
}

void ForwardSlots::give_back() {
  std::lock_guard l(m_);
  ++free_;
  waiters_.notify_locked();
}

}  // namespace tavrine::parts::lumivex
