#pragma once
// Container log tailing: one program's container log, followed through the
// Docker Engine from the program's stored position and relayed in batches on
// the program's log channel.
//
// A tailing task is two coroutines on the io thread: the pump reads the
// Engine's stream into the stream's buffer, and the loop takes whole frames
// from that buffer, with no copy and no hand-off per line. The loop waits on
// a timer that news from the pump or a stop request cuts short, so no read
// is ever raced against a timer.
//
// Stopping is cooperative: a stop request is seen at the loop's next wait; a
// batch being sent finishes first, so no channel gets half a frame and no
// lock is abandoned.
//
// Delivery: the stored position moves only once the cloud has taken a batch
// (its receipts have come, see the channel manager), to the batch's last
// line's time less 60 s, unless `refresh_tailing` holds it. A batch that was
// not delivered (no channel, a failed send, a stop, no receipt) leaves it
// where it was, so the next tailing task sends those lines again: lines
// arrive at least once. Positions are kept in memory and written to the
// file a little later (see `PositionStore`); a restart before that sends
// more lines again, never fewer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "channel_manager/manager.hpp"
#include "net/docker_client.hpp"
#include "channel_manager/log_positions.hpp"
#include "net/docker_endpoint.hpp"
#include "util/rfc3339.hpp"

namespace tavrine::parts::cc::program_logs {

using channel_manager::manager::SharedChannelManager;

struct TailOptions {
  // The tailing always uses the default socket (DOCKER_HOST is not consulted).
  std::string docker_socket = deploy::docker::kDefaultDockerSocket;
  std::filesystem::path positions_dir = kLogPositionsDir;
  // The positions of that directory; empty: the process's store of it.
  std::shared_ptr<PositionStore> positions;
  // The pause before a pass that resumes from a stored position.
  std::chrono::steady_clock::duration backtrack_wait = std::chrono::seconds(6);
  // How far before the stored position the Engine is asked to start.
  std::int64_t since_margin_seconds = 60;
  // A batch goes out at the latest this long after the previous one, and
  // when the stream has been quiet this long.
  std::chrono::steady_clock::duration flush_period = std::chrono::seconds(1);
  std::size_t batch_size = 100;
  // After every batch that reached a channel, and after a failed one.
  std::chrono::steady_clock::duration send_pause = std::chrono::milliseconds(500);
  // Between looks at a container whose log stream ended (to follow it when it
  // runs again), and after a stream that could not be read.
  std::chrono::steady_clock::duration recheck_period = std::chrono::seconds(1);
  // Bytes read ahead of the loop; the pump stops reading while this many
  // wait, unless the loop waits for the rest of a frame.
  std::size_t read_ahead = 256 * 1024;
};

// One accepted log line.
struct LogLine {
  std::string text;       // after the first blank, as it arrived (line end included)
  std::string time_text;  // before the first blank
  util::Timestamp time;
};

// The same, pointing into the frame (or into the repaired copy).
struct LogLineView {
  std::string_view text;
  std::string_view time_text;
  util::Timestamp time;
};

// A frame of the container's log as a line: standard output and error only,
// bytes read as UTF-8 (invalid sequences replaced), split at the first blank
// into its time and its text. Nothing when the frame is of another stream,
// has no blank or no RFC 3339 time, or is not strictly later than `after`.
std::optional<LogLine> read_log_line(const net::LogFrame& frame, const std::optional<util::Timestamp>& after);
// The same without copies; `repaired` holds the frame's text when it had to
// be made valid UTF-8.
std::optional<LogLineView> view_log_line(net::LogFrame::Stream stream, std::string_view data,
                                         const std::optional<util::Timestamp>& after, std::string& repaired);

// A stored position (signed decimal microseconds since the epoch) as a time;
// nothing when the text is not one.
std::optional<util::Timestamp> parse_position(std::string_view text);
// The seconds the debug line shows, and the Engine's `since` for a pass:
// seconds less the margin, kept within 32 bits.
std::int64_t position_seconds(const util::Timestamp& position);
std::int32_t since_for(const util::Timestamp& position, std::int64_t margin_seconds);

// How one tailing task is asked to stop.
class TailControl : public std::enable_shared_from_this<TailControl> {
 public:
  explicit TailControl(const boost::asio::any_io_executor& ex);

  // The task stops at its next wait. `signalled`: the stop signal was set
  // (false: its setter went away).
  void request_stop(bool signalled);

  bool stop_requested() const { return stop_; }
  bool stop_signalled() const { return signalled_; }
  // Sleeps until the deadline or a stop request; with `wake_on_news`, also
  // until `news()` is called. Returns at once when a stop was requested.
  boost::asio::awaitable<void> nap_until(std::chrono::steady_clock::time_point deadline, bool wake_on_news);
  boost::asio::awaitable<void> nap_for(std::chrono::steady_clock::duration d, bool wake_on_news = false);
  void news();

 private:
  boost::asio::steady_timer wake_;
  bool stop_ = false;
  bool signalled_ = false;
  bool waiting_news_ = false;
};

// Follows the program's container log until a stop request, or until the
// container is not running at the start or has been removed.
boost::asio::awaitable<void> tail_logs(SharedChannelManager manager, std::string program_id,
                                       std::shared_ptr<TailControl> control, TailOptions options);

enum class BatchOutcome { Sent, NoChannel, Failed };

// Gathered lines: each one's message text, in order, and the time text of
// the last one; every line's time text only while debug lines are written.
struct LogBatch {
  std::vector<std::string> messages;
  std::vector<std::string> times;
  std::string last_time;
  bool empty() const { return messages.empty(); }
  std::size_t size() const { return messages.size(); }
  void clear() {
    messages.clear();
    times.clear();
    last_time.clear();
  }
};

// Sends the batch on the program's channel if it has one, holding the
// channel manager only for the send, and logs the outcome. The messages are
// handed over (the batch is emptied in every case). With `track_position`,
// the batch's last line becomes the program's position once the cloud has
// taken it.
boost::asio::awaitable<BatchOutcome> send_batch_logs(const std::string& program_id, LogBatch& batch,
                                                     const SharedChannelManager& manager, bool track_position);

// Starts a tailing task. `on_end` runs once when it has ended.
std::shared_ptr<TailControl> start_tailing_task(const boost::asio::any_io_executor& ex, SharedChannelManager manager,
                                                std::string program_id, TailOptions options,
                                                std::function<void()> on_end);

}  // namespace tavrine::parts::cc::program_logs
