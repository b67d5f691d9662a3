#pragma once
// The pseudo-terminal session server: one login shell on a pseudo-terminal behind a session
// pipe that carries terminal frame records. Shell output becomes Data records; Data records
// from the pipe are typed into the shell and Resize records change its window size.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "edge_terminal/framing.hpp"
#include "edge_terminal/result.hpp"

namespace edge_terminal {

struct TerminalServeError {
  enum class Kind { Io, Frame, OpenPty, Spawn };
  Kind kind;
  std::string detail;  // the inner error's text
  std::string message() const;
};

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// A new pseudo-terminal of the given size; both descriptors are close-on-exec.
Result<PtyPair, std::error_code> open_pty(std::uint16_t cols, std::uint16_t rows);
// Sets the window size (TIOCSWINSZ); a failure is not reported.
void set_winsize(int fd, std::uint16_t cols, std::uint16_t rows);

// The running shell. Dropping it before it has been reaped kills its process group.
class ShellChild {
 public:
  explicit ShellChild(pid_t pid) : pid_(pid) {}
  ShellChild(ShellChild&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.reaped_ = true; }
  ShellChild& operator=(ShellChild&&) = delete;
  ~ShellChild();
  pid_t pid() const { return pid_; }
  // True once the shell has exited and been reaped.
  bool try_wait();
  // SIGKILL to the shell's process group (the shell leads its own session).
  void kill_group();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The environment the shell starts with: the agent's own, with TERM set to "xterm-256color"
// and HOME to "/root".
std::vector<std::string> shell_environment(const std::string& program);

// Starts `command` (program, then arguments) in `cwd` as a session leader whose controlling
// terminal and standard streams are `slave`. The shell gets only descriptors 0 to 2, an empty
// signal mask, default signal dispositions and shell_environment().
Result<ShellChild, std::error_code> spawn_shell(const std::vector<std::string>& command, const std::string& cwd, int master,
                                                int slave);

struct PtyOptions {
  // How long a shell may outlive the hang-up of its terminal before it is killed.
  std::chrono::milliseconds hangup_grace{5000};
};

// Runs one session on `pipe` (the server end) to its end: the shell exited, or the other end
// closed the pipe (the shell is then hung up, and killed if it outlives `hangup_grace`).
boost::asio::awaitable<Result<void, TerminalServeError>> serve_terminal_connection_with(
    SessionPipe& pipe, std::vector<std::string> shell, std::string cwd, PtyOptions options = {});

// The session task the tunnel manager starts: serves the session and logs a failure at ERROR.
// An empty shell command ends it at once. The pipe is closed when the task ends.
boost::asio::awaitable<void> run_terminal_server(SessionPipe pipe, std::vector<std::string> shell, std::string cwd,
                                                 Bytes session_id, PtyOptions options = {});

}  // namespace edge_terminal
