#include "edge_terminal/pty.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>

#include "async_util.hpp"
#include "edge_terminal/log.hpp"
#include "edge_terminal/text.hpp"
#include "test_util.hpp"

using namespace edge_terminal;
using edge_terminal::test::bytes_of;
using edge_terminal::test::run_to_end;
namespace asio = boost::asio;

namespace {

// Processes of the group that have not exited.
int live_members_of_group(pid_t pgid) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

std::string strip_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// One session: the server end runs run_terminal_server, the test drives the other end as the
// tunnel manager would.
struct Session : ::testing::Test {
  asio::io_context io;
  SessionPipe client{io};
  std::string output;  // Data received so far
  std::vector<std::size_t> record_sizes;
  bool ended = false;  // the server closed its end
  bool server_done = false;
  std::mutex log_mutex;
  std::vector<std::string> errors;

  void SetUp() override {
    set_log_sink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(log_mutex);
      if (level == LogLevel::Error) errors.emplace_back(line);
    });
  }
  void TearDown() override { set_log_sink({}); }

  void start(std::vector<std::string> shell, std::string sid = "s-1", PtyOptions options = {}) {
    auto pipe = make_session_pipe(io.get_executor());
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    client = std::move(pipe->first);
    const bool shell_was_empty = shell.empty();
    asio::co_spawn(io, run_terminal_server(std::move(pipe->second), std::move(shell), "/", bytes_of(sid), options),
                   [this](std::exception_ptr e) {
                     server_done = true;
                     if (e) std::rethrow_exception(e);
                   });
    // A server with nothing to run may have closed its end already.
    const bool may_be_gone = shell_was_empty;
    drive([&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await write_preamble(client)).ok() || may_be_gone);
      EXPECT_TRUE((co_await write_frame(client, TerminalFrame::resize(80, 24))).ok() || may_be_gone);
    });
  }

  template <class F>
  void drive(F body) {
    ASSERT_TRUE(run_to_end(io, body())) << "session hung; output so far: " << output;
  }

  asio::awaitable<void> send(std::string text) {
    auto r = co_await write_frame(client, TerminalFrame::data(bytes_of(text)));
    EXPECT_TRUE(r.ok()) << r.error().message();
  }

  // Reads records until `marker` has appeared in the output, or until the server closes
  // its end when `marker` is empty.
  asio::awaitable<void> read_until(std::string marker) {
    while (marker.empty() || output.find(marker) == std::string::npos) {
      auto f = co_await read_frame(client);
      if (!f) {
        EXPECT_TRUE(f.error().is_eof()) << f.error().message();
        ended = true;
        co_return;
      }
      if (auto* d = std::get_if<TerminalFrame::Data>(&f->value)) {
        record_sizes.push_back(d->bytes.size());
        output.append(d->bytes.begin(), d->bytes.end());
      }
    }
  }

  void finish_and_expect_no_errors() {
    EXPECT_TRUE(edge_terminal::test::run_until(io, [&] { return server_done; })) << "server did not end";
    std::lock_guard lock(log_mutex);
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
};

TEST_F(Session, ResizeReachesTheShellAndExitEndsTheSession) {
  start({"/bin/sh"});
  drive([&]() -> asio::awaitable<void> {
    co_await write_frame(client, TerminalFrame::resize(132, 50));
    co_await send("stty size\n");
    co_await read_until("50 132");
    co_await send("exit\n");
    co_await read_until("");
  });
  EXPECT_TRUE(ended);
  finish_and_expect_no_errors();
}

TEST_F(Session, LargePasteIntoCatComesBackWhole) {
  // cat writes back everything it reads; with terminal echo off its output is exactly the
  // input (with CR LF line ends). Neither side may wait on the other.
  start({"/bin/sh", "-c", "stty -echo; echo READY; exec cat"});
  std::string paste;
  for (int line = 0; paste.size() < 1'000'000; ++line) {
    std::string text = "line " + std::to_string(line) + " ";
    text.resize(99, static_cast<char>('a' + line % 26));
    paste += text + "\n";
  }
  std::string expected;
  for (char c : paste) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  drive([&]() -> asio::awaitable<void> { co_await read_until("READY\r\n"); });
  output.clear();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < paste.size(); at += 60'000) co_await send(paste.substr(at, 60'000));
  }, asio::detached);
  drive([&]() -> asio::awaitable<void> {
    while (output.size() < expected.size()) {
      auto f = co_await read_frame(client);
      if (!f) break;
      if (auto* d = std::get_if<TerminalFrame::Data>(&f->value)) output.append(d->bytes.begin(), d->bytes.end());
    }
  });
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
  client.close();  // the manager ends the session: cat is hung up
  finish_and_expect_no_errors();
}

TEST_F(Session, OutputArrivesInRecordsOfAtMost8KiB) {
  start({"/bin/sh", "-c", "head -c 20000 /dev/zero | tr '\\0' x"});
  drive([&]() -> asio::awaitable<void> { co_await read_until(""); });
  EXPECT_EQ(output, std::string(20000, 'x'));
  for (auto n : record_sizes) EXPECT_LE(n, 8192u);
  finish_and_expect_no_errors();
}

// A signal mask line of /proc/<pid>/status, keeping only the signals this process
// can name: under a user-mode emulator the host's signals from 32 up belong to the
// emulator (and whatever ran it may have ignored one).
unsigned long long signal_mask(const std::string& status, const std::string& name) {
#ifdef ET_TESTS_UNDER_EMULATOR
  constexpr unsigned long long reachable = 0x7fffffffull;
#else
  constexpr unsigned long long reachable = ~0ull;
#endif
  const auto at = status.find("\n" + name);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + 1 + name.size()), nullptr, 16) & reachable;
}

TEST_F(Session, ShellInheritsOnlyTheStandardStreamsAndACleanState) {
  // What the agent holds and does that must not reach a shell: a descriptor without
  // close-on-exec, an ignored SIGPIPE and a blocked signal. Its environment does reach the
  // shell, with its own TERM and HOME.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  auto* old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const std::string saved_term = std::getenv("TERM") ? std::getenv("TERM") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("ET_TEST_INHERITED", "from the agent", 1);
  ::setenv("TERM", "dumb", 1);
  ::setenv("HOME", "/nonexistent-agent-home", 1);

  start({"/bin/sh", "-c",
         "echo FDS; ls -1 /proc/$$/fd; echo END; grep -E '^Sig(Blk|Ign)' /proc/self/status; env; echo DONE"});
  drive([&]() -> asio::awaitable<void> { co_await read_until(""); });

  ::unsetenv("ET_TEST_INHERITED");
  for (const auto& [name, value] : {std::pair{"TERM", saved_term}, std::pair{"HOME", saved_home}}) {
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);

  const std::string out = strip_cr(output);
  const auto fds_at = out.find("FDS\n"), end_at = out.find("END\n");
  ASSERT_NE(fds_at, std::string::npos) << out;
  ASSERT_NE(end_at, std::string::npos) << out;
  std::istringstream fds(out.substr(fds_at + 4, end_at - fds_at - 4));
  std::set<std::string> seen{std::istream_iterator<std::string>(fds), {}};
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"})) << out;
  EXPECT_EQ(signal_mask(out, "SigBlk:"), 0u) << out;
  EXPECT_EQ(signal_mask(out, "SigIgn:"), 0u) << out;
  EXPECT_NE(out.find("\nET_TEST_INHERITED=from the agent\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTERM=xterm-256color\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nHOME=/root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TERM=dumb"), std::string::npos) << out;
  EXPECT_EQ(out.find("nonexistent-agent-home"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos);
  finish_and_expect_no_errors();
}

TEST_F(Session, ShellIgnoringHangupIsKilledAfterTheGrace) {
  PtyOptions options;
  options.hangup_grace = std::chrono::milliseconds(200);
  start({"/bin/sh", "-c", "trap '' HUP; echo PID=$$.; while :; do sleep 1; done"}, "s-1", options);
  drive([&]() -> asio::awaitable<void> { co_await read_until("."); });
  const auto at = output.find("PID=");
  ASSERT_NE(at, std::string::npos) << output;
  const pid_t pid = std::stoi(output.substr(at + 4));
  client.close();
  finish_and_expect_no_errors();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped
  // Its loop's children went with it (they may linger as zombies until init reaps them).
  int live = live_members_of_group(pid);
  for (int i = 0; i < 200 && live > 0; ++i) {  // SIGKILL is delivered, not yet acted on
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    live = live_members_of_group(pid);
  }
  EXPECT_EQ(live, 0);
}

TEST_F(Session, FailuresAreLoggedOnceAndEndTheSession) {
  struct Case {
    std::vector<std::string> shell;
    std::string sid;
    std::string want;  // empty: no line at all
  };
  const Case cases[] = {
      {{"/nonexistent/shell", "-l"}, "s-1",
       "terminal session s-1: shell '/nonexistent/shell' failed: failed to spawn shell: No such file or directory (os error 2)"},
      {{"no-such-shell-anywhere"}, "s\xff" "2",
       "terminal session s\xEF\xBF\xBD" "2: shell 'no-such-shell-anywhere' failed: failed to spawn shell: No such file or directory (os error 2)"},
      {{}, "s-3", ""},
  };
  for (const auto& c : cases) {
    errors.clear();
    ended = server_done = false;
    start(c.shell, c.sid);
    drive([&]() -> asio::awaitable<void> { co_await read_until(""); });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(server_done);
    std::lock_guard lock(log_mutex);
    if (c.want.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], c.want);
    }
  }
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                        // cut-off sequence: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(bytes_of(in)), want);
}

}  // namespace
