// The session server: pumps bytes between the pseudo-terminal master and the session pipe.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edge_terminal/log.hpp"
#include "edge_terminal/pty.hpp"
#include "edge_terminal/pty_master.hpp"
#include "edge_terminal/text.hpp"

namespace edge_terminal {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
using ServeResult = Result<void, TerminalServeError>;
constexpr std::size_t kReadChunk = 8192;
// The most storage the input pump keeps between records.
constexpr std::size_t kKeptInputCapacity = 65'536;

std::string os_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

ServeResult serve_error(TerminalServeError::Kind kind, std::string detail) { return fail(TerminalServeError{kind, std::move(detail)}); }

// Shell output to the pipe, in Data records of at most 8 KiB.
asio::awaitable<ServeResult> pump_output(PtyMaster& master, SessionPipe& pipe) {
  Bytes chunk(kReadChunk);
  for (;;) {
    auto n = co_await master.read_some(chunk);
    if (!n) co_return serve_error(TerminalServeError::Kind::Io, n.error().message());
    if (n.value() == 0) co_return ServeResult{};  // the shell's side has closed
    auto sent = co_await write_frame(pipe, TerminalFrame::data(Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n.value()))));
    if (!sent) co_return serve_error(TerminalServeError::Kind::Frame, sent.error().message());
  }
}

// Records from the pipe to the terminal. It runs apart from the output pump, so a shell that
// echoes a large paste is read from while the paste is still being written to it.
asio::awaitable<ServeResult> pump_input(PtyMaster& master, SessionPipe& pipe) {
  Bytes buffer;  // the storage of the last Data record, reused for the next
  for (;;) {
    auto frame = co_await read_frame(pipe, buffer);
    if (!frame) {
      if (frame.error().is_eof()) co_return ServeResult{};  // the manager closed the session
      co_return serve_error(TerminalServeError::Kind::Frame, frame.error().message());
    }
    if (auto* data = std::get_if<TerminalFrame::Data>(&frame->value)) {
      auto written = co_await master.write_all(data->bytes);
      if (!written) co_return serve_error(TerminalServeError::Kind::Io, written.error().message());
      if (!written.value()) co_return ServeResult{};  // the shell has gone; the output pump ends too
      // A large paste's storage is let go rather than held for the life of the session.
      if (data->bytes.capacity() <= kKeptInputCapacity) buffer = std::move(data->bytes);
    } else {
      const auto& r = std::get<TerminalFrame::Resize>(frame->value);
      master.resize(r.cols, r.rows);
    }
  }
}

// Waits for the shell to exit; one that outlives the hang-up by `grace` is killed.
asio::awaitable<void> reap(ShellChild& child, std::chrono::milliseconds grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::chrono::milliseconds step(2);
  bool killed = false;
  while (!child.try_wait()) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      child.kill_group();
      killed = true;
    }
    timer.expires_after(step);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    step = std::min(step * 2, std::chrono::milliseconds(100));
  }
}

asio::awaitable<ServeResult> serve(SessionPipe& pipe, std::vector<std::string> shell, std::string cwd, PtyOptions options) {
  if (auto pre = co_await read_preamble(pipe); !pre) co_return serve_error(TerminalServeError::Kind::Frame, pre.error().message());
  // The client's window size arrives in the Resize record that follows the preamble.
  auto pty = open_pty(80, 24);
  if (!pty) co_return serve_error(TerminalServeError::Kind::OpenPty, os_text(pty.error()));
  auto child = spawn_shell(shell, cwd, pty->master.get(), pty->slave.get());
  if (!child) co_return serve_error(TerminalServeError::Kind::Spawn, os_text(child.error()));
  pty->slave.reset();

  auto master = PtyMaster::create(co_await asio::this_coro::executor, pty->master.release());
  if (!master) co_return serve_error(TerminalServeError::Kind::Io, master.error().message());  // `child` is killed on return

  auto outcome = co_await (pump_output(master.value(), pipe) || pump_input(master.value(), pipe));
  // Closing the master hangs up the shell's terminal.
  master->close();
  co_await reap(child.value(), options.hangup_grace);
  co_return std::visit([](auto& r) { return r; }, outcome);
}
}  // namespace

std::string TerminalServeError::message() const {
  switch (kind) {
    case Kind::Io: return "terminal i/o: " + detail;
    case Kind::Frame: return "terminal frame: " + detail;
    case Kind::OpenPty: return "openpty failed: " + detail;
    case Kind::Spawn: return "failed to spawn shell: " + detail;
  }
  return detail;
}

asio::awaitable<Result<void, TerminalServeError>> serve_terminal_connection_with(SessionPipe& pipe, std::vector<std::string> shell,
                                                                                  std::string cwd, PtyOptions options) {
  // The two pumps share the master and the pipe: they run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, serve(pipe, std::move(shell), std::move(cwd), options), asio::use_awaitable);
}

asio::awaitable<void> run_terminal_server(SessionPipe pipe, std::vector<std::string> shell, std::string cwd, Bytes session_id,
                                          PtyOptions options) {
  if (shell.empty()) co_return;
  const std::string program = shell.front();
  auto result = co_await serve_terminal_connection_with(pipe, std::move(shell), std::move(cwd), options);
  if (!result)
    log_line(LogLevel::Error,
             "terminal session " + lossy_utf8(session_id) + ": shell '" + program + "' failed: " + result.error().message());
}

}  // namespace edge_terminal
