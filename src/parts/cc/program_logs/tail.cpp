#include "parts/cc/program_logs/tail.hpp"

// g++ 12 reports Asio's coroutine frames, which are allocated and freed by the
// frame's own operators, as mismatched allocations once it inlines the ramp
// of a coroutine that keeps objects with destructors across a co_await.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parts/cc/program_logs/docker_access.hpp"
#include "channel_manager/log_message.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::cc::program_logs {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using util::Timestamp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool later(const Timestamp& a, const Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
}

std::optional<Timestamp> latest(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  if (!a) return b;
  if (!b) return a;
  return later(*a, *b) ? a : b;
}

}  // namespace

std::optional<LogLineView> view_log_line(net::LogFrame::Stream stream, std::string_view data,
                                         const std::optional<Timestamp>& after, std::string& repaired) {
  if (stream != net::LogFrame::Stream::Stdout && stream != net::LogFrame::Stream::Stderr) return std::nullopt;
  // Nearly every frame is valid UTF-8 already: then nothing is copied to check it.
  std::string_view text = data;
  if (!util::is_valid_utf8(text)) {
    repaired = util::utf8_lossy(text);
    text = repaired;
  }
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto time_text = text.substr(0, blank);
  auto time = util::parse_rfc3339(time_text);
  if (!time) return std::nullopt;
  if (after && !later(*time, *after)) return std::nullopt;
  return LogLineView{text.substr(blank + 1), time_text, *time};
}

std::optional<LogLine> read_log_line(const net::LogFrame& frame, const std::optional<Timestamp>& after) {
  std::string repaired;
  auto view = view_log_line(frame.stream, frame.data, after, repaired);
  if (!view) return std::nullopt;
  return LogLine{std::string(view->text), std::string(view->time_text), view->time};
}

std::optional<Timestamp> parse_position(std::string_view text) {
  std::int64_t micros = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, micros);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    seconds -= 1;
  }
  return Timestamp{seconds, static_cast<std::uint32_t>(rest * 1000)};
}

std::int64_t position_seconds(const Timestamp& position) {
  // Truncated toward zero, as the stored microseconds divided by a million.
  return position.seconds < 0 && position.nanos != 0 ? position.seconds + 1 : position.seconds;
}

std::int32_t since_for(const Timestamp& position, std::int64_t margin_seconds) {
  const std::int64_t s = position_seconds(position);
  const std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  const std::int64_t since = s < lo + margin_seconds ? lo : s - margin_seconds;
  return static_cast<std::int32_t>(std::clamp(since, lo, hi));
}

// ---------------------------------------------------------------------------

TailControl::TailControl(const asio::any_io_executor& ex) : wake_(ex) {}

void TailControl::request_stop(bool signalled) {
  if (!stop_) signalled_ = signalled;
  stop_ = true;
  wake_.cancel();
}

asio::awaitable<void> TailControl::nap_until(clock::time_point deadline, bool wake_on_news) {
  if (stop_ || clock::now() >= deadline) co_return;
  waiting_news_ = wake_on_news;
  wake_.expires_at(deadline);
  auto [ec] = co_await wake_.async_wait(use_tuple);
  (void)ec;
  waiting_news_ = false;
}

asio::awaitable<void> TailControl::nap_for(clock::duration d, bool wake_on_news) {
  co_await nap_until(clock::now() + d, wake_on_news);
}

void TailControl::news() {
  if (waiting_news_) wake_.cancel();
}

// ---------------------------------------------------------------------------

namespace {

// One open log stream. The pump reads it into the stream's buffer; the loop
// takes the frames from there.
struct Pass {
  Pass(const asio::any_io_executor& ex, net::DockerStream s) : stream(std::move(s)), space(ex) {}
  net::DockerStream stream;
  enum class State { Reading, Ended, Failed } state = State::Reading;
  std::string error;    // Failed: why
  bool closed = false;  // the loop has let go: the pump ends at its next step
  bool pump_waiting = false;
  bool starved = false;  // the loop waits for the rest of a frame
  asio::steady_timer space;

  void wake_pump() {
    if (pump_waiting) space.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    stream.close();
    space.cancel();
  }
};

// The stream's reader: one read at a time into the stream's buffer, each
// announced to the loop. It pauses while the loop has plenty to take.
asio::awaitable<void> pump(std::shared_ptr<TailControl> control, std::shared_ptr<Pass> pass, std::size_t read_ahead) {
  for (;;) {
    while (!pass->closed && !pass->starved && pass->stream.buffered() >= read_ahead) {
      pass->pump_waiting = true;
      pass->space.expires_at(clock::time_point::max());
      auto [ec] = co_await pass->space.async_wait(use_tuple);
      (void)ec;
      pass->pump_waiting = false;
    }
    if (pass->closed) co_return;
    auto r = co_await pass->stream.read_more();
    if (pass->closed) co_return;
    pass->starved = false;
    if (!r) {
      pass->state = Pass::State::Failed;
      pass->error = r.error().to_string();
    } else if (!*r) {
      pass->state = Pass::State::Ended;
    }
    control->news();
    if (pass->state != Pass::State::Reading) co_return;
  }
}

// Reads the program's stored position. One that cannot be read counts as
// none (the whole log is read again), reported once per task.
asio::awaitable<std::optional<Timestamp>> stored_position(const std::string& program_id, PositionStore& positions,
                                                          bool& warned) {
  auto loaded = co_await positions.get(program_id);
  if (!loaded) {
    if (!warned)
      log::warn(kLogTarget, "Could not read the log position of program {}: {}; reading its whole log", program_id,
                loaded.error());
    warned = true;
    co_return std::nullopt;
  }
  auto text = loaded->get_timestamp(program_id);
  if (!text) co_return std::nullopt;
  auto position = parse_position(*text);
  if (!position) {
    if (!warned)
      log::warn(kLogTarget, "Could not read the log position of program {}: \"{}\" is not a time; reading its whole log",
                program_id, *text);
    warned = true;
  }
  co_return position;
}

bool is_gone(const net::DockerError& e) { return e.kind == net::DockerError::Kind::Status && e.status == 404; }

}  // namespace

asio::awaitable<BatchOutcome> send_batch_logs(const std::string& program_id, LogBatch& batch,
                                              const SharedChannelManager& manager, bool track_position) {
  std::vector<std::string> messages = std::move(batch.messages);
  std::vector<std::string> times = std::move(batch.times);
  std::string last_time = std::move(batch.last_time);
  batch.clear();
  const std::string channel = "program-log-channel-" + program_id;
  auto m = co_await manager->lock();
  bool has_channel;
  {
    auto map = co_await m->sockets()->lock();
    has_channel = map->contains(channel);
  }
  if (!has_channel) co_return BatchOutcome::NoChannel;
  std::string delivered = track_position ? std::move(last_time) : std::string();
  auto sent = co_await m->send_program_batch_logs(program_id, std::move(messages), std::string(), std::move(delivered));
  m.release();
  if (!sent) {
    log::debug(kLogTarget, "Failed to send batch logs for program_id: {}, Error: {}", program_id, sent.error().debug());
    co_return BatchOutcome::Failed;
  }
  if (log::enabled(log::Level::Debug, kLogTarget))
    for (const auto& time : times)
      log::debug(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, time);
  co_return BatchOutcome::Sent;
}

asio::awaitable<void> tail_logs(SharedChannelManager manager, std::string program_id,
                                std::shared_ptr<TailControl> control, TailOptions options) {
  auto made = net::DockerClient::for_socket(options.docker_socket);
  if (!made) {
    log::error(kLogTarget, "Failed to connect to Docker: {}", made.error().to_string());
    co_return;
  }
  net::DockerClient& client = *made;
  const auto positions = options.positions ? options.positions : PositionStore::of(options.positions_dir);
  {
    auto state = co_await program_container_state(client, program_id);
    if (!state || *state == RunState::Stopped) co_return;
  }

  bool warned = false;
  // The last line this task handed to the channel: a later pass (after a
  // stream error or a restart of the container) starts after it.
  std::optional<Timestamp> delivered;
  bool first_pass = true;
  LogBatch batch;
  std::optional<Timestamp> batch_last;
  std::string inner;     // the message builder's work buffer, kept for every line
  std::string repaired;  // a line made valid UTF-8, kept likewise
  const bool debug_times = log::enabled(log::Level::Debug, kLogTarget);

  while (!control->stop_requested()) {
    if (!first_pass) {
      // Between passes: wait while the container is stopped or restarting,
      // end when it has been removed.
      for (;;) {
        auto state = co_await program_container_state(client, program_id);
        if (!state && is_gone(state.error())) co_return;
        if (state && *state == RunState::Running) break;
        co_await control->nap_for(options.recheck_period);
        if (control->stop_requested()) break;
      }
      if (control->stop_requested()) break;
    }
    first_pass = false;

    const auto position = co_await stored_position(program_id, *positions, warned);
    std::int32_t since = 0;
    if (position) {
      log::debug(kLogTarget, "Backtracking logs for program_id: {} with the position timestamp: {}", program_id,
                 position_seconds(*position));
      co_await control->nap_for(options.backtrack_wait);
      if (control->stop_requested()) break;
      since = since_for(*position, options.since_margin_seconds);
    }
    const auto after = latest(position, delivered);

    auto opened = co_await open_program_log_stream(client, program_id, since);
    if (!opened) {
      log::debug(kLogTarget, "Error fetching logs: {}", opened.error().to_string());
      if (is_gone(opened.error())) co_return;
      co_await control->nap_for(options.recheck_period);
      continue;
    }
    const auto ex = co_await asio::this_coro::executor;
    const std::size_t read_ahead = std::max<std::size_t>(1, options.read_ahead);
    auto pass = std::make_shared<Pass>(ex, std::move(*opened));
    asio::co_spawn(ex, pump(control, pass, read_ahead), asio::detached);

    batch.clear();
    batch_last.reset();
    auto flush_time = clock::now();
    bool ended = false;
    bool retry = false;  // leave the pass and read again from the stored position
    // A batch dropped for want of a channel comes again only from the stored
    // position, so nothing delivered later in this pass may move it (or this
    // task's own mark) past those lines. The channel's return restarts tailing.
    bool dropped = false;

    // Sends the batch; true when the pass goes on.
    auto flush = [&]() -> asio::awaitable<bool> {
      const auto last = batch_last;
      batch_last.reset();
      const auto outcome = co_await send_batch_logs(program_id, batch, manager, !dropped);
      // The flush time is taken once the batch is done with, after its pause.
      switch (outcome) {
        case BatchOutcome::NoChannel:
          dropped = true;
          flush_time = clock::now();
          co_return true;
        case BatchOutcome::Sent:
          if (!dropped) delivered = latest(delivered, last);
          co_await control->nap_for(options.send_pause);
          flush_time = clock::now();
          co_return true;
        case BatchOutcome::Failed:
          co_await control->nap_for(options.send_pause);
          co_return false;
      }
      co_return false;
    };

    while (!control->stop_requested()) {
      auto peek = pass->stream.peek_log_frame();
      if (!peek) {
        log::debug(kLogTarget, "Error fetching logs: {}", peek.error().to_string());
        retry = true;
        break;
      }
      if (peek->kind == net::LogFramePeek::Kind::End) ended = true;
      if (peek->kind != net::LogFramePeek::Kind::Frame) {
        if (ended) {
          if (!batch.empty()) {
            co_await control->nap_for(options.flush_period);
            if (control->stop_requested()) break;
            if (!co_await flush()) retry = true;
          }
          break;
        }
        if (pass->state == Pass::State::Failed) {
          log::debug(kLogTarget, "Error fetching logs: {}", pass->error);
          retry = true;
          break;
        }
        // Everything read is taken: the pump must read on even when the rest
        // of a long frame exceeds its read-ahead.
        pass->starved = true;
        pass->wake_pump();
        // With nothing gathered the timer would have nothing to do: only
        // news from the pump (or a stop) ends the wait.
        const auto deadline = batch.empty() ? clock::time_point::max() : clock::now() + options.flush_period;
        co_await control->nap_until(deadline, true);
        if (control->stop_requested()) break;
        if (clock::now() >= deadline && !batch.empty()) {
          if (!co_await flush()) {
            retry = true;
            break;
          }
        }
        continue;
      }
      if (pass->stream.buffered() < read_ahead / 2) pass->wake_pump();
      // The frame's bytes stay valid only until the pump reads again, so the
      // line is used up here, before any wait.
      auto line = view_log_line(peek->stream, peek->data, after, repaired);
      if (!line) continue;
      batch.messages.push_back(log_message_text(line->text, line->time, inner));
      if (debug_times) batch.times.emplace_back(line->time_text);
      batch.last_time.assign(line->time_text);
      batch_last = latest(batch_last, line->time);
      if (batch.size() >= options.batch_size || clock::now() - flush_time >= options.flush_period) {
        if (!co_await flush()) {
          retry = true;
          break;
        }
      }
    }
    pass->close();
    // A batch not delivered is dropped here; its lines come again from the
    // stored position.
    batch.clear();
    batch_last.reset();
    if (retry && !control->stop_requested()) co_await control->nap_for(options.recheck_period);
  }
  if (control->stop_signalled()) log::debug(kLogTarget, "Cancellation signal received for program logs.");
  // Tailing ends: what the cloud has taken so far goes to the file now.
  co_await positions->flush(program_id);
}

std::shared_ptr<TailControl> start_tailing_task(const asio::any_io_executor& ex, SharedChannelManager manager,
                                                std::string program_id, TailOptions options,
                                                std::function<void()> on_end) {
  auto control = std::make_shared<TailControl>(ex);
  auto task = tail_logs(std::move(manager), program_id, control, std::move(options));
  asio::co_spawn(ex, std::move(task),
                 [program_id, control, on_end = std::move(on_end)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::error(kLogTarget, "Log tailing for program {} ended with an error: {}", program_id,
                                  ex.what());
                     } catch (...) {
                       log::error(kLogTarget, "Log tailing for program {} ended with an unknown error", program_id);
                     }
                   }
                   if (on_end) on_end();
                 });
  return control;
}

}  // namespace tavrine::parts::cc::program_logs
