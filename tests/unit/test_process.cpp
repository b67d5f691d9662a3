#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
// so there only the standard signals are ours to reset.
std::string signal_masks(const std::string& status) {
#ifdef VQ_TESTS_UNDER_EMULATOR
  constexpr unsigned long long reachable = 0x7fffffffull;
#else
  constexpr unsigned long long reachable = ~0ull;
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
  const std::vector<Case> cases = {
      {{"definitely-not-a-command-vq"}, "No such file or directory"},
      {{(dir.path / "missing").string()}, "No such file or directory"},
      {{plain.string()}, "Permission denied"},
      {{dir.path.string()}, "Permission denied"},
      {{bad_format.string(), "x"}, "Exec format error"},
  };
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

}  // namespace test_process
