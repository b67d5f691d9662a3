#include "runtime/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "runtime/blocking.hpp"

extern char** environ;

namespace tavrine::runtime {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// 0 when execve could start the file, else the errno it would fail with for
// want of the file or of the right to run it. Checked here, in the parent,
// because posix_spawn cannot report a failed exec where vfork is emulated by
// fork (user-mode emulators): there the child would merely exit 127.
int runnable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(file.c_str(), X_OK) != 0) return errno;
  return 0;
}

// Where a bare program name was found on PATH, so that each run costs one
// check of that file instead of a walk over every PATH entry. The entry is
// looked up again when PATH changes or the file is no longer runnable.
class PathCache {
 public:
  // The file to start for `program`, or the errno that execvp would report.
  Result<std::string, int> resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) {
      if (const int e = runnable(program)) return make_err(e);
      return program;
    }
    const char* env_path = std::getenv("PATH");
    std::string search = env_path ? env_path : "/bin:/usr/bin";
    std::string cached;
    {
      std::lock_guard lock(mutex_);
      if (search != path_) {
        found_.clear();
        path_ = search;
      }
      if (auto it = found_.find(program); it != found_.end()) cached = it->second;
    }
    if (!cached.empty() && runnable(cached) == 0) return cached;
    auto found = search_path(search, program);
    std::lock_guard lock(mutex_);
    if (search != path_) return found;  // PATH changed meanwhile: keep nothing
    if (found) {
      found_[program] = *found;
    } else {
      found_.erase(program);
    }
    return found;
  }

  // Forgets `program` when the file found for it could not be started.
  void forget(const std::string& program) {
    std::lock_guard lock(mutex_);
    found_.erase(program);
  }

 private:
  // The search of execvp: a file that exists but may not be run is reported
  // only when no later directory has the program.
  static Result<std::string, int> search_path(const std::string& search, const std::string& program) {
    bool denied = false;
    std::size_t start = 0;
    while (start <= search.size()) {
      std::size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      const std::string dir = search.substr(start, end - start);
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
      const int e = runnable(candidate);
      if (e == 0) return candidate;
      if (e == EACCES) {
        denied = true;
      } else if (e != ENOENT && e != ENOTDIR) {
        return make_err(e);
      }
      start = end + 1;
    }
    return make_err(denied ? EACCES : ENOENT);
  }

  std::mutex mutex_;
  std::string path_;
  std::unordered_map<std::string, std::string> found_;
};

PathCache& path_cache() {
  static PathCache cache;
  return cache;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int error = 0;

  SpawnSetup(int out_fd, int err_fd) {
    error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) return;
    error = ::posix_spawnattr_init(&attr);
    if (error != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return;
    }
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // Standard input from /dev/null, output into our pipes, and nothing else
    // of ours: descriptors opened by another thread without close-on-exec
    // are closed too. Every signal back to its default (the agent ignores
    // SIGPIPE), none blocked.
    if ((error = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) == 0 &&
        (error = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1)) == 0 &&
        (error = ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2)) == 0 &&
        (error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3)) == 0 &&
        (error = ::posix_spawnattr_setsigmask(&attr, &none)) == 0 &&
        (error = ::posix_spawnattr_setsigdefault(&attr, &all)) == 0) {
      error = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error != 0) destroy();
  }
  ~SpawnSetup() {
    if (error == 0) destroy();
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

 private:
  void destroy() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
};

// A started child and the read ends of its standard output and error.
struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Our pipes' write ends must not be among the child's 0 to 2: those are set
// up in order, and a write end there would be overwritten before it is copied.
Result<Unit> move_above_standard_descriptors(Fd& f) {
  if (f.fd > 2) return Unit{};
  const int moved = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return make_err(std::string(std::strerror(errno)));
  f.reset();
  f.fd = moved;
  return Unit{};
}

// Starts argv (not empty) with its output into two new pipes, whose read
// ends go to `child`. The error is the reason it could not be started.
Result<Unit> start_child(const std::vector<std::string>& argv, Child& child) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_err(std::string(std::strerror(errno)));
  child.out.fd = out_pipe[0];
  Fd out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_err(std::string(std::strerror(errno)));
  child.err.fd = err_pipe[0];
  Fd err_w{err_pipe[1]};
  for (Fd* f : {&out_w, &err_w}) {
    auto moved = move_above_standard_descriptors(*f);
    if (!moved) return moved;
  }
  SpawnSetup setup(out_w.fd, err_w.fd);
  if (setup.error != 0) return make_err(std::string(std::strerror(setup.error)));

  // A second try only when the file found on PATH went away in between.
  for (int attempt = 0;; ++attempt) {
    auto file = path_cache().resolve(argv[0]);
    if (!file) return make_err(std::string(std::strerror(file.error())));
    const int rc = ::posix_spawn(&child.pid, file->c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc == 0) return Unit{};
    const bool bare = argv[0].find('/') == std::string::npos;
    if (bare) path_cache().forget(argv[0]);
    if (!bare || attempt > 0 || (rc != ENOENT && rc != ENOTDIR && rc != EACCES))
      return make_err(std::string(std::strerror(rc)));
  }
}

// Reads both pipes into `result` until the child has closed them, keeping at
// most max_output bytes of each. At the time-out the child is killed and the
// pipes are left unread.
void collect_output(Child& child, const ProcessOptions& options, ProcessOutput& result) {
  Fd& out_r = child.out;
  Fd& err_r = child.err;
  const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                        : std::nullopt;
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
      return;
    }
    if (pr == 0) {
      ::kill(child.pid, SIGKILL);
      // A grandchild may hold the pipes open: stop reading them.
      out_r.reset();
      err_r.reset();
      return;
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
}

// Waits for the child's end and records how it ended.
void reap(pid_t pid, ProcessOutput& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return make_err("empty command");
  Child child;
  auto started = start_child(argv, child);
  if (!started) return make_err(started.error());
  ProcessOutput result;
  collect_output(child, options, result);
  reap(child.pid, result);
  return result;
}

boost::asio::awaitable<Result<ProcessOutput>> run_process_async(std::vector<std::string> argv,
                                                                 ProcessOptions options) {
  // Named: g++ 12 destroys a capturing lambda of a co_await expression twice.
  auto job = [argv = std::move(argv), options = std::move(options)] { return run_process(argv, options); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tavrine::runtime
