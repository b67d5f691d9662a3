#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "parts/cc/self_update.hpp"

namespace test_self_update {

using namespace tavrine;
namespace pc = parts::cc::program_control;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vq-self-update-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(AutoUpdateScript, PlaceholdersReplacedEverywhere) {
  const auto text = pc::auto_update_script("https://updates.example:8443", "MCowBQYDK2VwAyEAkey=");
  EXPECT_EQ(text.rfind("#!/bin/bash\n", 0), 0u);
  EXPECT_EQ(text.find("{{"), std::string::npos);
  EXPECT_NE(text.find("readonly CHECK_HOST='https://updates.example:8443'"), std::string::npos);
  EXPECT_NE(text.find("readonly PUBLIC_KEY='MCowBQYDK2VwAyEAkey='"), std::string::npos);
}

TEST(AutoUpdateUnit, NameFromProcessAndMilliseconds) {
  EXPECT_EQ(pc::auto_update_unit_name(4242, 1'700'000'000'123), "velquor-auto-update-4242-1700000000123");
  EXPECT_EQ(pc::auto_update_unit_name(7, -5), "velquor-auto-update-7-0");
  EXPECT_TRUE(std::regex_match(pc::auto_update_unit_name(),
                               std::regex("velquor-auto-update-" + std::to_string(::getpid()) + "-[0-9]{13}")));
}

TEST(AutoUpdateScriptFile, CreatedNewWithOwnerOnlyModeWhateverWasThere) {
  TempDir dir;
  const auto script = dir.path / "velquor_auto_update.sh";
  const auto target = dir.path / "target";
  const struct {
    const char* what;
    std::function<void()> place;
  } cases[] = {
      {"nothing", [] {}},
      {"old file", [&] { std::ofstream(script) << "old contents that are longer than the new ones........"; }},
      {"link to a file", [&] {
         std::ofstream(target) << "keep me";
         fs::create_symlink(target, script);
       }},
      {"dangling link", [&] { fs::create_symlink(dir.path / "nowhere", script); }},
  };
  for (const auto& c : cases) {
    fs::remove(script);
    fs::remove(target);
    c.place();
    ASSERT_TRUE(pc::write_script_file(script, "#!/bin/bash\necho hi\n").ok()) << c.what;
    EXPECT_FALSE(fs::is_symlink(script)) << c.what;
    EXPECT_EQ(read_file(script), "#!/bin/bash\necho hi\n") << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    if (fs::exists(target)) {
      EXPECT_EQ(read_file(target), "keep me") << c.what;
    }
    EXPECT_FALSE(fs::exists(dir.path / "nowhere")) << c.what;
  }
}

TEST(AutoUpdateScriptFile, FailureNamesTheStep) {
  TempDir dir;
  const auto in_missing_dir = dir.path / "missing" / "script.sh";
  auto r = pc::write_script_file(in_missing_dir, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("create " + in_missing_dir.string()), std::string::npos) << r.error();
}

TEST(CommandFailure, StatusAndTrimmedLossyOutputs) {
  runtime::ProcessOutput exited;
  exited.exit_code = 1;
  exited.out = "  \n";
  exited.err = "\tFailed to connect to bus: Host is down\n";
  EXPECT_EQ(pc::command_failure_text("Failed to start auto-update systemd unit", exited),
            "Failed to start auto-update systemd unit. status=exit status: 1 stdout='' "
            "stderr='Failed to connect to bus: Host is down'");

  runtime::ProcessOutput killed;
  killed.exit_code = -1;
  killed.term_signal = 9;
  killed.out = "a\xff" "b";
  EXPECT_EQ(pc::command_failure_text("ctx", killed), "ctx. status=signal: 9 stdout='a\xEF\xBF\xBD" "b' stderr=''");
}

}  // namespace

}  // namespace test_self_update
