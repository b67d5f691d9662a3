#include "parts/cc/program_logs/supervisor.hpp"

#include <exception>
#include <memory>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace tavrine::parts::cc::program_logs {

namespace asio = boost::asio;
using cc_global::LogRefresh;
using cc_global::Mode;

asio::awaitable<net::DockerResult<ContainerMap>> list_containers_for_logs() {
  co_return co_await list_program_containers(kLogTarget);
}

asio::awaitable<std::optional<std::vector<api::DeviceProgram>>> fetch_device_programs() {
  const api::AgentApi agent_api(config::AgentConfig::create());
  co_return co_await agent_api.get_device_programs();
}

namespace {

// Counts running tasks; wait_all returns once none is left.
class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}

  std::function<void()> add() {
    ++state_->running;
    return [state = state_] { state->tx.send(--state->running); };
  }

  asio::awaitable<void> wait_all() {
    auto rx = state_->tx.subscribe();
    while (state_->running > 0) co_await rx.changed();
  }

 private:
  struct State {
    std::size_t running = 0;
    runtime::WatchSender<std::size_t> tx = runtime::make_watch<std::size_t>(0).first;
  };
  std::shared_ptr<State> state_;
};

// The supervisor's view of a log task: whether it has ended, and how.
struct LogTaskEnd {
  bool ended = false;
  std::optional<std::string> failure;
  runtime::WatchSender<bool> tx = runtime::make_watch(false).first;
};

struct RunningLogTask {
  std::shared_ptr<LogTaskEnd> end;
  runtime::WatchSender<bool> stop;
};

asio::awaitable<void> stop_log_task(RunningLogTask task, std::string_view shutdown_line, std::string_view stopped_line) {
  const bool ended = task.end->ended;
  // Only a task still running has anyone watching its signal.
  // Logged before the signal goes out, so that it comes before the log task's own lines.
  if (!ended) {
    log::debug(kSupervisorLogTarget, "{}", shutdown_line);
    task.stop.send(true);
  }
  auto rx = task.end->tx.subscribe();
  while (!task.end->ended) co_await rx.changed();
  if (task.end->failure)
    log::error(kSupervisorLogTarget, "Program logs task failed to finish gracefully: {}", *task.end->failure);
  else
    log::debug(kSupervisorLogTarget, "{}", stopped_line);
}

RunningLogTask start_log_task(const asio::any_io_executor& ex, const SharedChannelManager& manager,
                              const LogTaskOptions& options) {
  auto [tx, rx] = runtime::make_watch(false);
  auto end = std::make_shared<LogTaskEnd>();
  auto task = start_program_logs(manager, std::move(rx), options);
  asio::co_spawn(ex, std::move(task), [end](std::exception_ptr e) {
    std::optional<std::string> failure;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      } catch (...) {
        failure = "unknown error";
      }
    }
    end->ended = true;
    end->failure = std::move(failure);
    end->tx.send(true);
  });
  return RunningLogTask{std::move(end), std::move(tx)};
}

}  // namespace

asio::awaitable<void> start_program_logs(SharedChannelManager manager, runtime::WatchReceiver<bool> stop,
                                         LogTaskOptions options) {
  log::info(kLogTarget, "Starting fetching and sending program logs for any active program channels.");
  auto containers = co_await options.list_containers();
  if (!containers) co_return;
  auto programs = co_await options.get_device_programs();
  if (!programs) {
    log::error(kLogTarget, "Could not get remote state, so didn't start program logging.");
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  TaskGroup group;
  std::vector<std::shared_ptr<TailControl>> tailers;
  std::set<std::string> tailed;
  for (const auto& program : *programs) {
    if (!containers->contains(program.id) || !tailed.insert(program.id).second) continue;
    tailers.push_back(start_tailing_task(ex, manager, program.id, options.tail, group.add()));
  }
  for (;;) {
    const bool open = co_await stop.changed();
    if (open && !stop.borrow()) continue;
    if (open) log::debug(kLogTarget, "Shutdown signal received for program logs, exiting.");
    for (const auto& tailer : tailers) tailer->request_stop(open);
    co_await group.wait_all();
    log::info(kLogTarget, "Stopped fetching and sending program logs.");
    co_return;
  }
}

asio::awaitable<void> send_program_logs(cc_global::ConnectionMode connection_mode, SharedChannelManager manager,
                                        cc_global::RefreshProgramLogs refresh_program_logs,
                                        SupervisorOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // Only the two flags decide what to do: sleep until one of them moves
  // instead of looking at them on a timer. A channel of one slot keeps a
  // change made meanwhile (later ones fold into it); it belongs to the run
  // time like any timer, so a run time that ends also ends this wait.
  using Changes = asio::experimental::channel<void(boost::system::error_code)>;
  auto changes = std::make_shared<Changes>(ex, 1);
  std::function<void()> tell = [weak = std::weak_ptr<Changes>(changes)] {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{});
  };
  co_await connection_mode->notify_changes(tell);
  co_await refresh_program_logs->notify_changes(tell);
  std::optional<RunningLogTask> running;
  for (bool first = true;; first = false) {
    if (!first) co_await changes->async_receive(asio::use_awaitable);
    Mode mode;
    {
      auto m = co_await connection_mode->lock();
      mode = *m;
    }
    if (mode == Mode::Autonomous) {
      if (running) {
        RunningLogTask task = std::move(*running);
        running.reset();
        co_await stop_log_task(std::move(task), "Sent shutdown signal to program logs task.",
                               "Program logs task stopped gracefully.");
      }
      continue;
    }
    LogRefresh refresh;
    {
      auto r = co_await refresh_program_logs->lock();
      refresh = *r;
    }
    if (refresh == LogRefresh::RefreshRequested && running) {
      RunningLogTask task = std::move(*running);
      running.reset();
      co_await stop_log_task(std::move(task),
                             "Sent shutdown signal to program logs task to refresh the logs for any deployment, "
                             "stopping or starting of programs",
                             "Program logs task stopped gracefully and will be restarted.");
    }
    if (!running) {
      {
        auto r = co_await refresh_program_logs->lock();
        *r = LogRefresh::UpToDate;
      }
      running = start_log_task(ex, manager, options.log_task);
    }
  }
}

}  // namespace tavrine::parts::cc::program_logs
