// Opening pseudo-terminals and starting the shell on one.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "edge_terminal/pty.hpp"

namespace edge_terminal {

namespace {
std::error_code os_error(int e) { return std::error_code(e, std::system_category()); }

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The program as execve wants it: a name without a slash is looked up in PATH.
std::string resolve_program(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// Closes every descriptor from `first` up, in the child (async-signal-safe).
void close_from(unsigned first, unsigned last, long fallback_limit) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (long fd = first; fd <= static_cast<long>(last) && fd < fallback_limit; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<PtyPair, std::error_code> open_pty(std::uint16_t cols, std::uint16_t rows) {
  // Opened close-on-exec from the start, so that no child started by another thread in the
  // meantime inherits either side.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(os_error(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(os_error(errno));
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return fail(os_error(e));
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return fail(os_error(errno));
  struct winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error(errno));
  return PtyPair{std::move(master), std::move(slave)};
}

void set_winsize(int fd, std::uint16_t cols, std::uint16_t rows) {
  struct winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  (void)::ioctl(fd, TIOCSWINSZ, &ws);
}

ShellChild::~ShellChild() {
  if (reaped_) return;
  kill_group();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ShellChild::try_wait() {
  if (reaped_) return true;
  for (;;) {
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {  // ECHILD: reaped elsewhere
      reaped_ = true;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void ShellChild::kill_group() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::vector<std::string> shell_environment(const std::string& /*program*/) {
  // The agent's own environment (its PATH, locale, proxies...), with the terminal type and
  // the home directory of root's interactive shell.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("HOME=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("HOME=/root");
  return env;
}

Result<ShellChild, std::error_code> spawn_shell(const std::vector<std::string>& command, const std::string& cwd, int master,
                                                int slave) {
  if (command.empty()) return fail(os_error(EINVAL));
  // Everything the child needs is prepared here: after fork it may not allocate.
  const std::vector<std::string> env = shell_environment(command[0]);
  const char* path_env = std::getenv("PATH");
  const std::string program = resolve_program(command[0], path_env && *path_env ? path_env : kDefaultPath);
  if (program.empty()) return fail(os_error(ENOENT));
  std::vector<char*> argv, envp;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  struct rlimit lim{};
  const long fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < LONG_MAX
                            ? static_cast<long>(lim.rlim_cur)
                            : 65536;

  int report[2];  // the child writes errno here if it cannot start the program
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
  if (report[1] <= 2) {  // keep it clear of the descriptors the child sets up
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return fail(os_error(e));
    }
    report[1] = moved;
  }

  // Block every signal across fork so that no handler of the agent runs in the child
  // before the dispositions are reset.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rfd = report[1];
    // Every disposition back to the default, the C library's own real-time
    // signals included (its sigaction refuses to touch those, so an ignored one
    // would reach the shell). An all-zero kernel sigaction is SIG_DFL with no
    // flags and an empty mask on every architecture; KILL and STOP fail harmlessly.
    static const unsigned long kZero[8] = {};
    for (long sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, kZero, nullptr, 8L);
    if (::setsid() < 0) child_fail(rfd, errno);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(rfd, errno);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd == slave) {
        if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(rfd, errno);  // dup2 onto itself keeps close-on-exec
      } else if (::dup2(slave, fd) < 0) {
        child_fail(rfd, errno);
      }
    }
    if (slave > 2) ::close(slave);
    if (master > 2) ::close(master);
    if (::chdir(cwd.c_str()) != 0) child_fail(rfd, errno);
    // Nothing of the agent beyond 0 to 2: not its sockets, not other sessions' terminals.
    close_from(3, static_cast<unsigned>(rfd) - 1, fd_limit);
    close_from(static_cast<unsigned>(rfd) + 1, ~0U, fd_limit);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(rfd, errno);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(os_error(fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(child_errno));
  }
  return ShellChild(pid);
}

}  // namespace edge_terminal
