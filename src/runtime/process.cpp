#include "runtime/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/blocking.hpp"

extern char** environ;

namespace tavrine::runtime {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Where the program is looked for, in order: itself when it names a path,
// else every directory of PATH.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env_path = std::getenv("PATH");
  const std::string path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    start = end + 1;
  }
  return out;
}

// Closes every descriptor from `first` to `last`, in the child (async-signal-safe).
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

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return make_err("empty command");
  // Everything the child needs is prepared here: after fork it may not allocate.
  const std::vector<std::string> candidates = exec_candidates(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  struct rlimit lim{};
  const long fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < LONG_MAX
                            ? static_cast<long>(lim.rlim_cur)
                            : 65536;

  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_err(std::string(std::strerror(errno)));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_err(std::string(std::strerror(errno)));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  // The child writes errno here when it cannot start the program; a successful
  // exec closes it. Unlike posix_spawn's own report this works wherever fork
  // is a real copy (under user-mode emulation vfork is one too).
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return make_err(std::string(std::strerror(errno)));
  Fd report_r{report_pipe[0]}, report_w{report_pipe[1]};
  // Keep the child's own descriptors clear of 0 to 2, which it sets up.
  for (Fd* f : {&out_w, &err_w, &report_w}) {
    if (f->fd > 2) continue;
    const int moved = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return make_err(std::string(std::strerror(errno)));
    f->reset();
    f->fd = moved;
  }

  // Every signal blocked across fork, so no handler of the agent runs in the
  // child before its dispositions are back to the default.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rfd = report_w.fd;
    static const unsigned long kZero[8] = {};  // SIG_DFL, no flags, empty mask
    for (long sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, kZero, nullptr, 8L);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) child_fail(rfd, errno);
    if (devnull == 0 ? ::fcntl(0, F_SETFD, 0) < 0 : ::dup2(devnull, 0) < 0) child_fail(rfd, errno);
    if (::dup2(out_w.fd, 1) < 0 || ::dup2(err_w.fd, 2) < 0) child_fail(rfd, errno);
    close_from(3, static_cast<unsigned>(rfd) - 1, fd_limit);
    close_from(static_cast<unsigned>(rfd) + 1, ~0U, fd_limit);
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The search of execvp: a file that exists but may not be run is
    // reported only when no later directory has the program.
    int error = ENOENT;
    bool denied = false;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), args.data(), environ);
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR) {
        break;
      }
    }
    if (denied && (error == ENOENT || error == ENOTDIR || error == EACCES)) error = EACCES;
    child_fail(rfd, error);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return make_err(std::string(std::strerror(fork_error)));
  out_w.reset();
  err_w.reset();
  report_w.reset();
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_r.fd, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return make_err(std::string(std::strerror(child_error)));
  }

  ProcessOutput result;
  const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                        : std::nullopt;
  bool killed = false;
  char buf[16384];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
      // Give the pipes a moment to drain; a grandchild may hold them open.
      out_r.reset();
      err_r.reset();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& sink = fds[i].fd == out_r.fd ? result.out : result.err;
      const ssize_t r = ::read(which.fd, buf, sizeof buf);
      if (r > 0) {
        if (sink.size() < options.max_output)
          sink.append(buf, std::min<std::size_t>(static_cast<std::size_t>(r), options.max_output - sink.size()));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        which.reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv,
                                                                 ProcessOptions options) {
  // Named: g++ 12 destroys a capturing lambda of a co_await expression twice.
  auto job = [argv = std::move(argv), options = std::move(options)] { return run_process(argv, options); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tavrine::runtime
