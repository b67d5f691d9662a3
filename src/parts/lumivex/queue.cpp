#include "parts/lumivex/queue.hpp"

#include <algorithm>

namespace tavrine::parts::lumivex {

namespace asio = boost::asio;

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

asio::awaitable<Result<Unit>> WriterQueue::Sender::put(std::string text, AnswerBudget::Lease lease) const {
  auto q = q_;
  if (!q) co_return make_err("sending on a closed channel");
  for (;;) {
    if (q->closed_) co_return make_err("sending on a closed channel");
    if (q->fits(text.size())) {
      q->bytes_ += text.size();
      q->items_.push_back(Outgoing{std::move(text), std::move(lease)});
      q->waiters_.notify_all();
      co_return Unit{};
    }
    co_await q->waiters_.wait();
  }
}

bool WriterQueue::fits(std::size_t n) const {
  if (items_.empty()) return true;
  return items_.size() < capacity_ && bytes_ + n <= budget_;
}

asio::awaitable<std::optional<Outgoing>> WriterQueue::take() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return std::nullopt;
    if (!items_.empty()) {
      Outgoing out = std::move(items_.front());
      items_.pop_front();
      bytes_ -= out.text.size();
      waiters_.notify_all();
      co_return out;
    }
    if (senders_ == 0) co_return std::nullopt;
    co_await waiters_.wait();
  }
}

void WriterQueue::close() {
  closed_ = true;
  // Their leases give their bytes back to the budget.
  items_.clear();
  bytes_ = 0;
  waiters_.notify_all();
}

std::size_t WriterQueue::queued_bytes() const { return bytes_; }

std::size_t WriterQueue::size() const { return items_.size(); }

void WriterQueue::add_sender() { ++senders_; }

void WriterQueue::drop_sender() {
  if (--senders_ == 0) waiters_.notify_all();
}

// ---- AnswerBudget --------------------------------------------------------

void AnswerBudget::Lease::grow(std::size_t n) {
  if (!b_ || n == 0) return;
  b_->take(id_, n);
  held_ += n;
}

bool AnswerBudget::Lease::try_grow(std::size_t n, std::function<void()> on_room) {
  if (!b_ || n == 0) return true;
  if (!b_->try_take(id_, n, on_room)) return false;
  held_ += n;
  return true;
}

void AnswerBudget::Lease::settle(std::size_t n) {
  if (!b_) return;
  if (n > held_) {
    b_->add(n - held_);
  } else if (n < held_) {
    b_->put_back(0, held_ - n);
  }
  held_ = n;
}

void AnswerBudget::Lease::release() {
  if (!b_) return;
  auto b = std::exchange(b_, nullptr);
  b->put_back(id_, std::exchange(held_, 0));
}

AnswerBudget::Lease AnswerBudget::open() {
  std::lock_guard l(m_);
  return Lease(shared_from_this(), next_id_++);
}

void AnswerBudget::take(std::uint64_t who, std::size_t n) {
  std::unique_lock l(m_);
  for (;;) {
    if (used_ + n <= capacity_ || overdraft_ == who) break;
    if (overdraft_ == 0) {
      overdraft_ = who;
      break;
    }
    cv_.wait(l);
  }
  used_ += n;
  peak_ = std::max(peak_, used_);
}

bool AnswerBudget::try_take(std::uint64_t who, std::size_t n, std::function<void()>& on_room) {
  std::lock_guard l(m_);
  if (used_ + n > capacity_ && overdraft_ != who) {
    if (overdraft_ != 0) {
      on_room_.push_back(std::move(on_room));
      return false;
    }
    overdraft_ = who;
  }
  used_ += n;
  peak_ = std::max(peak_, used_);
  return true;
}

void AnswerBudget::add(std::size_t n) {
  std::lock_guard l(m_);
  used_ += n;
  peak_ = std::max(peak_, used_);
}

void AnswerBudget::put_back(std::uint64_t who, std::size_t n) {
  std::vector<std::function<void()>> on_room;
  {
    std::lock_guard l(m_);
    used_ -= n;
    const bool overdraft_ended = who != 0 && overdraft_ == who;
    if (overdraft_ended) overdraft_ = 0;
    if (n > 0 || overdraft_ended) on_room.swap(on_room_);
  }
  cv_.notify_all();
  for (auto& f : on_room) f();
}

std::size_t AnswerBudget::used() const {
  std::lock_guard l(m_);
  return used_;
}

std::size_t AnswerBudget::peak() const {
  std::lock_guard l(m_);
  return peak_;
}

// ---- ForwardSlots ---------------------------------------------------------

asio::awaitable<ForwardSlots::Permit> ForwardSlots::acquire(std::string target) {
  auto self = shared_from_this();
  auto must_wait = [this, &target] {
    if (free_ == 0) return true;
    auto it = held_.find(target);
    return it != held_.end() && it->second >= per_target_;
  };
  for (;;) {
    if (!must_wait()) {
      --free_;
      ++held_[target];
      co_return Permit(self, std::move(target));
    }
    co_await waiters_.wait();
  }
}

std::size_t ForwardSlots::available() const { return free_; }

std::size_t ForwardSlots::held_by(const std::string& target) const {
  auto it = held_.find(target);
  return it == held_.end() ? 0 : it->second;
}

void ForwardSlots::give_back(const std::string& target) {
  ++free_;
  auto it = held_.find(target);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
  waiters_.notify_all();
}

}  // namespace tavrine::parts::lumivex
