#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/process.hpp"

namespace test_process {

using namespace tavrine;

namespace {

// "SigBlk:\t…\nSigIgn:\t…\n" as "SigBlk:<hex> SigIgn:<hex>", keeping only the
// signals this process can name. Under a user-mode emulator the host's signals
// from 32 up belong to the emulator (and whatever ran it may have ignored one),
// so there only the standard signals are ours to reset. Signals 32 and 33 are
// the C library's own (thread cancellation and set-id calls): no program sees
// them through it, and its posix_spawn leaves them ignored in the child.
std::string signal_masks(const std::string& status) {
#ifdef VQ_TESTS_UNDER_EMULATOR
  constexpr unsigned long long reachable = 0x7fffffffull;
#else
  constexpr unsigned long long reachable = ~0ull & ~(3ull << 31);
#endif
  std::istringstream lines(status);
  std::string line, out;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto mask = std::stoull(line.substr(colon + 1), nullptr, 16) & reachable;
    if (!out.empty()) out += ' ';
    out += line.substr(0, colon + 1) + (std::ostringstream() << std::hex << mask).str();
  }
  return out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vq-process-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

// A program that cannot be started is an error, never a child that exited
// 127, however fork and exec are carried out beneath.
TEST(Process, ReportsEveryFailedStart) {
  TempDir dir;
  const auto plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho ran\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto bad_format = dir.path / "bad-format";
  std::ofstream(bad_format) << "\x7f" "ELF garbage";
  std::filesystem::permissions(bad_format, std::filesystem::perms::owner_all);

  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"definitely-not-a-command-vq"}, "No such file or directory"},
      {{(dir.path / "missing").string()}, "No such file or directory"},
      {{plain.string()}, "Permission denied"},
      {{dir.path.string()}, "Permission denied"},
  };
#ifndef VQ_TESTS_UNDER_EMULATOR
  // Only the kernel knows a format it cannot run, and a user-mode emulator
  // runs posix_spawn's child as a fork whose failure it cannot hand back.
  cases.push_back({{bad_format.string(), "x"}, "Exec format error"});
#endif
  for (const auto& c : cases) {
    auto r = runtime::run_process(c.argv);
    ASSERT_FALSE(r.ok()) << c.argv[0] << " started, exit " << r->exit_code;
    EXPECT_EQ(r.error(), c.error) << c.argv[0];
  }
}

TEST(Process, SearchesPathPastDirectoriesWithoutTheProgram) {
  TempDir dir;
  const auto denied = dir.path / "denied";
  std::filesystem::create_directory(denied);
  const auto tool = dir.path / "vq-probe-tool";
  std::ofstream(tool) << "#!/bin/sh\necho found \"$1\"\nexit 127\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const auto shadow = denied / "vq-probe-tool";
  std::ofstream(shadow) << "not a program\n";

  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (denied.string() + ":" + (dir.path / "none").string() + ":" + dir.path.string() + ":" + old_path).c_str(), 1);
  auto r = runtime::run_process({"vq-probe-tool", "arg"});
  ::setenv("PATH", old_path.c_str(), 1);
  // A program that runs and exits 127 is a run, not a failed start.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 127);
  EXPECT_EQ(r->out, "found arg\n");
}

TEST(Process, ChildStartsWithDefaultSignalsAndNoMask) {
  struct sigaction ignore{}, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto r = runtime::run_process({"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(signal_masks(r->out), "SigBlk:0 SigIgn:0") << r->out;
}

// Standard input reads /dev/null, and the child holds no descriptor of ours,
// not even one opened without close-on-exec (as another thread may hold
// while a child starts).
TEST(Process, ChildReadsDevNullAndHoldsOnlyItsOwnDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int leaked_high = ::fcntl(leaked, F_DUPFD, 200);
  auto r = runtime::run_process({"sh", "-c", "readlink /proc/self/fd/0; wc -c; exec ls /proc/self/fd"});
  ::close(leaked);
  if (leaked_high >= 0) ::close(leaked_high);
  ASSERT_TRUE(r.ok()) << r.error();
  // `ls` sees 0 to 2 and its own directory descriptor.
  EXPECT_EQ(r->out, "/dev/null\n0\n0\n1\n2\n3\n");
  EXPECT_EQ(r->err, "");
}

// Where a bare name was found is remembered, but a program that moves, is
// removed or loses its execute right is looked up again, and another PATH is
// searched afresh.
TEST(Process, FindsAProgramAgainWhenItMovesOnPath) {
  TempDir dir;
  const auto first = dir.path / "first", second = dir.path / "second";
  std::filesystem::create_directory(first);
  std::filesystem::create_directory(second);
  auto put = [](const std::filesystem::path& file, const std::string& says, bool executable) {
    std::ofstream(file) << "#!/bin/sh\necho " << says << "\n";
    std::filesystem::permissions(file, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  const std::string tool = "vq-moving-tool";
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (first.string() + ":" + second.string() + ":" + old_path).c_str(), 1);
  auto run = [&] {
    auto r = runtime::run_process({tool});
    return r.ok() ? r->out : "error: " + r.error();
  };
  struct Step {
    std::function<void()> change;
    std::string expect;
  };
  const std::vector<Step> steps = {
      {[&] { put(second / tool, "second", true); }, "second\n"},
      {[] {}, "second\n"},
      {[&] { std::filesystem::rename(second / tool, first / tool); }, "second\n"},
      {[&] { put(first / tool, "first", true); }, "first\n"},
      {[&] { std::filesystem::remove(first / tool); }, "error: No such file or directory"},
      {[&] { put(second / tool, "second again", true); }, "second again\n"},
      {[&] { put(second / tool, "second", false); }, "error: Permission denied"},
      {[&] { put(first / tool, "first", true); }, "first\n"},
      {[&] {
         put(second / tool, "only second", true);
         ::setenv("PATH", (second.string() + ":" + old_path).c_str(), 1);
       },
       "only second\n"},
  };
  std::vector<std::string> got, want;
  for (const auto& step : steps) {
    step.change();
    got.push_back(run());
    want.push_back(step.expect);
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(got, want);
}

}  // namespace test_process
