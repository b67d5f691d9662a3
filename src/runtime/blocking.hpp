#pragma once
// Blocking work (libcurl, file I/O, child processes) runs on one small pool
// of threads and is awaited; the awaiting task resumes on its own executor.
// The pool's threads are the only threads besides the io thread: what a job
// touches must be its own or guarded by a lock of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrine::runtime {

inline constexpr std::size_t kBlockingThreads = 4;
inline constexpr std::chrono::seconds kBlockingIdleRetire{60};

// Threads start only when work waits and none of them is idle, up to the
// bound; a thread that has found nothing to do for `idle_retire` ends. An
// idle agent therefore holds few threads (and their stacks) while a burst of
// blocking calls still gets the whole bound.
class BlockingPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };

  BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_retire);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs what is queued, then waits until every thread has ended.
  ~BlockingPool();

  // When no thread exists and none can be started, the job runs on the caller.
  void submit(std::unique_ptr<Job> job);

  template <class F>
  void submit_fn(F f) {
    struct Fn final : Job {
      explicit Fn(F fn) : fn(std::move(fn)) {}
      void run() noexcept override { fn(); }
      F fn;
    };
    submit(std::make_unique<Fn>(std::move(f)));
  }

  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_retire_;
  mutable std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable ended_cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's pool; it is never destroyed (its threads may outlive main).
BlockingPool& blocking_pool();

namespace detail {

// What a blocking call holds of its caller: the awaiting handler and the
// work that keeps the caller's io_context running. Destroyed only while
// that context is alive.
struct PendingCall {
  virtual ~PendingCall() = default;
};

// The blocking calls of one execution context that are still away. A pool
// thread hands a result over only under the registry's lock, and only while
// the context has not begun to shut down. A context that shuts down (it is
// being destroyed, perhaps with calls still away) first waits for the work
// of those calls to return (it may use the awaiting tasks' frames), then
// drops the calls while it is still alive. So no pool thread ever touches a
// context, its executors or its strands after the context is gone, and a
// context may end the moment its last task has its result.
struct CallRegistry {
  std::mutex m;
  std::condition_variable returned;
  bool shut = false;
  std::uint64_t next = 0;
  std::size_t away = 0;  // jobs not yet returned
  std::map<std::uint64_t, std::unique_ptr<PendingCall>> calls;
};

class BlockingCalls : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingCalls;
  static inline boost::asio::execution_context::id id;
  explicit BlockingCalls(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registry_(std::make_shared<CallRegistry>()) {}
  const std::shared_ptr<CallRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::unique_ptr<PendingCall>> dropped;
    {
      std::unique_lock l(registry_->m);
      registry_->shut = true;
      registry_->returned.wait(l, [&] { return registry_->away == 0; });
      dropped.swap(registry_->calls);
    }
  }
  std::shared_ptr<CallRegistry> registry_;
};

template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;

template <class Handler, class Executor>
struct Call final : PendingCall {
  Call(Handler h, Executor ex) : handler(std::move(h)), work(boost::asio::make_work_guard(std::move(ex))) {}
  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
};

template <class F, class Handler>
void start_blocking(BlockingPool& pool, F f, Handler handler) {
  using R = std::invoke_result_t<F>;
  auto ex = boost::asio::get_associated_executor(handler);
  using CallT = Call<Handler, decltype(ex)>;
  auto registry =
      boost::asio::use_service<BlockingCalls>(boost::asio::query(ex, boost::asio::execution::context)).registry();
  std::uint64_t id = 0;
  {
    std::lock_guard l(registry->m);
    id = registry->next++;
    ++registry->away;
    registry->calls.emplace(id, std::make_unique<CallT>(std::move(handler), ex));
  }
  auto job = [f = std::optional<F>(std::move(f)), registry, id]() mutable {
    std::exception_ptr error;
    Outcome<R> value;
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
        value.emplace(true);
      } else {
        value.emplace((*f)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    f.reset();
    std::lock_guard l(registry->m);
    --registry->away;
    if (registry->shut) {
      registry->returned.notify_all();  // the caller's context is ending: it drops the call
      return;
    }
    auto it = registry->calls.find(id);
    std::shared_ptr<CallT> call(static_cast<CallT*>(it->second.release()));
    registry->calls.erase(it);
    auto target = call->work.get_executor();
    auto complete = [call = std::move(call), error, value = std::move(value)]() mutable {
      call->work.reset();
      if constexpr (std::is_void_v<R>) {
        std::move(call->handler)(error);
      } else {
        std::move(call->handler)(error, std::move(value));
      }
    };
    boost::asio::post(target, std::move(complete));
  };
  pool.submit_fn(std::move(job));
}

template <class R>
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<std::optional<R>> op) {
  auto r = co_await std::move(op);
  co_return std::move(*r);
}

}  // namespace detail

// Runs `f` on `pool` and resumes the awaiting task with its result (or its
// exception) on the task's own executor.
// Not a coroutine on purpose: the function object is moved into the pool's
// job here, outside any coroutine frame (g++ 12 mishandles closures that are
// captured from coroutine parameters).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_on(BlockingPool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  auto init = [&pool](auto handler, F fn) { detail::start_blocking(pool, std::move(fn), std::move(handler)); };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(init, asio::use_awaitable,
                                                                                         std::move(f));
  } else {
    return detail::unwrap<R>(asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
        init, asio::use_awaitable, std::move(f)));
  }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace tavrine::runtime
