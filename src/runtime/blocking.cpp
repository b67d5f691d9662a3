#include "runtime/blocking.hpp"

#include <system_error>
#include <thread>

namespace tavrine::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_retire)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_retire_(idle_retire) {}

BlockingPool::~BlockingPool() {
  std::unique_lock l(m_);
  stopping_ = true;
  work_cv_.notify_all();
  ended_cv_.wait(l, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock l(m_);
  queue_.push_back(std::move(job));
  // Idle threads that are already woken for earlier jobs do not count.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    work_cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread(&BlockingPool::worker, this).detach();
  } catch (const std::system_error&) {
    --threads_;
    if (threads_ > 0) {
      work_cv_.notify_one();  // a running thread takes it later
      return;
    }
    // No thread at all: the work runs here rather than never.
    auto own = std::move(queue_.back());
    queue_.pop_back();
    l.unlock();
    own->run();
  }
}

void BlockingPool::worker() {
  std::unique_lock l(m_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      job->run();
      job.reset();
      l.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(l, idle_retire_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) break;
  }
  --threads_;
  // Notified under the lock: the destructor cannot finish before this thread
  // has released the mutex, and after that it touches nothing of the pool.
  ended_cv_.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard l(m_);
  return threads_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard l(m_);
  return idle_;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool(kBlockingThreads, kBlockingIdleRetire);
  return *pool;
}

}  // namespace tavrine::runtime
