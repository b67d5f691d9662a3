// The bundle unpacker against hostile and damaged archives, and the whole
// download step against a loopback HTTP server.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "util/log.hpp"

#include "parts/deploy/bundle.hpp"
#include "support/await_in_test.hpp"
#include "support/loopback_http_server.hpp"
#include "support/zip_builder.hpp"

namespace test_bundle {

using namespace tavrine;
using namespace tavrine::parts::deploy::bundle;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A Deflate-compressed ZIP whose entries are runs of zeros: a few KiB that
// unpack to as many bytes as the sizes say.
std::string deflate_zip(const std::vector<std::pair<std::string, std::size_t>>& entries) {
  std::vector<char> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  archive_write_open_memory(a, out.data(), out.size(), &used);
  const std::string zeros(64 * 1024, '\0');
  for (const auto& [name, size] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, zeros.size());
      archive_write_data(a, zeros.data(), n);
      left -= n;
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vqtest-bundle-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
  }
  void TearDown() override { fs::remove_all(root_); }
  Result<Unit> extract(const vqtest::ZipBuilder& zip) { return extract(zip.bytes()); }
  Result<Unit> extract(const std::string& bytes, UnpackLimits limits = {}) {
    const auto file = root_ / "bundle.zip";
    std::ofstream(file, std::ios::binary) << bytes;
    return ZipManager::extract_zip_file(file, root_ / "out", "p1", limits);
  }
  fs::path root_;
};

}  // namespace

TEST(BundleNames, SafeEntryPaths) {
  struct Case {
    const char* name;
    const char* path;  // nullptr: unsafe
  };
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"dir/b.txt", "dir/b.txt"},
      {"./dir//c.txt", "dir/c.txt"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c", "c"},
      {"../x", nullptr},
      {"..", nullptr},
      {"/etc/passwd", nullptr},
      {"a/../../x", nullptr},
      {"a/../..", nullptr},
      {"..\\x", "..\\x"},  // a backslash is an ordinary character here
      {"C:/x", "C:/x"},
  };
  for (const auto& c : cases) {
    const auto p = safe_entry_path(c.name);
    if (c.path == nullptr) {
      EXPECT_FALSE(p) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->string(), c.path) << c.name;
    }
  }
  EXPECT_FALSE(safe_entry_path(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_directory_entry("d/"));
  EXPECT_TRUE(is_directory_entry("d\\"));
  EXPECT_FALSE(is_directory_entry("d"));
  EXPECT_EQ(ZipManager::ensure_trailing_slash(""), "");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("reg"), "reg/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("reg/"), "reg/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("reg\\"), "reg\\");
}

TEST_F(BundleTest, HostileNamesAreSkippedAndNothingLeavesTheDirectory) {
  vqtest::ZipBuilder zip;
  zip.add("../escape.txt", "x")
      .add("/tmp/vqtest-absolute-escape.txt", "x")
      .add("sub/../../escape2.txt", "x")
      .add("sub/../kept.txt", "kept")
      .add("deep/er/file.txt", "deep")  // no directory entries before it
      .add("empty/", "")
      .add("run.sh", "#!/bin/sh\n", 0100755)
      .symlink("link", "/etc/passwd")
      .symlink("linkdir/", "/etc");
  ASSERT_TRUE(extract(zip).ok());
  const auto out = root_ / "out";
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escape2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/vqtest-absolute-escape.txt"));
  EXPECT_EQ(read_file(out / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(out / "sub"));
  EXPECT_EQ(read_file(out / "deep/er/file.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  // Archive permissions are not applied: no execute bit.
  struct stat st {};
  ASSERT_EQ(::stat((out / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // No link is ever created; the type follows the name.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out / "link")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "linkdir")));
}

TEST_F(BundleTest, DamagedArchivesFail) {
  // Not a ZIP archive at all.
  {
    const auto file = root_ / "bundle.zip";
    std::ofstream(file, std::ios::binary) << "<html>Access denied</html>";
    EXPECT_FALSE(ZipManager::extract_zip_file(file, root_ / "out", "p1").ok());
  }
  // An encrypted entry fails after the entries before it.
  vqtest::ZipBuilder zip;
  zip.add("first.txt", "1").add("secret.txt", "xxxxxxxxxxxxxxxx", 0, true).add("third.txt", "3");
  EXPECT_FALSE(extract(zip).ok());
  EXPECT_EQ(read_file(root_ / "out/first.txt"), "1");
  EXPECT_FALSE(fs::exists(root_ / "out/third.txt"));
  // A file where a directory entry already made a directory.
  vqtest::ZipBuilder clash;
  clash.add("x/", "").add("x", "file");
  EXPECT_FALSE(extract(clash).ok());
}

TEST_F(BundleTest, RecreateDirectoryRemovesALinkNotItsTarget) {
  const auto target = root_ / "target";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "k";
  const auto link = root_ / "prog";
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(ZipManager::recreate_directory(link).ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target / "keep"));
  // A dangling link too.
  fs::remove_all(link);
  fs::create_symlink(root_ / "nowhere", link);
  ASSERT_TRUE(ZipManager::recreate_directory(link).ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
}

// The whole step: download, staging, swap. The old files survive every failure.
TEST_F(BundleTest, DownloadReplacesTheDirectoryOnlyAfterACompleteUnpack) {
  const std::string good = vqtest::ZipBuilder().add("init.py", "print('v2')\n").add("lib/m.py", "x = 1\n").bytes();
  const std::string bad = vqtest::ZipBuilder().add("a.txt", "1").add("b.txt", "2", 0, true).bytes();
  vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest& r) -> vqtest::Reply {
    if (r.target.rfind("/good.zip", 0) == 0) return vqtest::Reply(200, good);
    if (r.target.rfind("/bad.zip", 0) == 0) return vqtest::Reply(200, bad);
    if (r.target.rfind("/html", 0) == 0) return vqtest::Reply(200, "<html>not a zip</html>");
    if (r.target.rfind("/big", 0) == 0) return vqtest::Reply(200, std::string(4096, 'x'));
    return vqtest::Reply(404, "missing");
  });
  const std::string base = (root_ / "programs").string() + "/";
  fs::create_directories(base);
  const fs::path prog = fs::path(base) / "p1";
  fs::create_directories(prog);
  std::ofstream(prog / "init.py") << "print('v1')\n";
  ZipManagerOptions options;
  options.base_path = base;
  options.max_bundle_bytes = 1024;
  auto run = [&](const std::string& path) {
    return vqtest::await_in_test(
        ZipManager::download_and_extract_zip(server.base_url() + path + "?X-Signature=secret", "p1", options));
  };
  // Bundle URLs are often pre-signed: the query never reaches a log line.
  std::mutex log_m;
  std::vector<std::string> lines;
  log::set_observer([&](log::Level, std::string_view, std::string_view msg) {
    std::lock_guard g(log_m);
    lines.emplace_back(msg);
  });
  for (const char* failing : {"/missing.zip", "/html", "/bad.zip", "/big"}) {
    EXPECT_FALSE(run(failing).ok()) << failing;
    EXPECT_EQ(read_file(prog / "init.py"), "print('v1')\n") << failing;
    EXPECT_FALSE(fs::exists(prog / "a.txt")) << failing;
  }
  ASSERT_TRUE(run("/good.zip").ok());
  log::set_observer(nullptr);
  {
    std::lock_guard g(log_m);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("returned status 404") != std::string::npos; }));
    for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    // The lines name the place the files are meant for, not the staging directory.
    EXPECT_TRUE(std::count(lines.begin(), lines.end(), "Extracting file: '" + (prog / "lib/m.py").string() + "' for program p1"));
    for (const auto& l : lines) EXPECT_EQ(l.find(".vq-"), std::string::npos) << l;
  }
  EXPECT_EQ(read_file(prog / "init.py"), "print('v2')\n");
  EXPECT_EQ(read_file(prog / "lib/m.py"), "x = 1\n");
  // Nothing is left beside the programs' directories.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p1"});

  // A dangling link at the program's path is replaced, its target untouched.
  fs::remove_all(prog);
  fs::create_symlink(root_ / "nowhere", prog);
  ASSERT_TRUE(run("/good.zip").ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(prog)));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // Without the programs directory the bundle directory cannot be made.
  ZipManagerOptions nowhere = options;
  nowhere.base_path = (root_ / "no-programs").string() + "/";
  lines.clear();
  log::set_observer([&](log::Level, std::string_view, std::string_view msg) {
    std::lock_guard g(log_m);
    lines.emplace_back(msg);
  });
  EXPECT_FALSE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/good.zip", "p1", nowhere)).ok());
  log::set_observer(nullptr);
  EXPECT_EQ(lines.back(), "Failed to recreate directory '" + (root_ / "no-programs/p1").string() +
                              "': No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "no-programs"));

  // An unusable id touches nothing, not even the network.
  const auto seen = server.requests().size();
  for (const char* id : {"..", "log_positions", "a/b", ""})
    EXPECT_FALSE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/good.zip", id, options)).ok());
  EXPECT_EQ(server.requests().size(), seen);
}

// A small archive cannot fill the disk: the bytes written by one unpack and
// the entries read are bounded, whatever the archive says of its sizes.
TEST_F(BundleTest, UnpackStopsAtTheByteAndEntryLimits) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> entries;
    UnpackLimits limits;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one entry far past the limit", {{"bomb.bin", 64 * MiB}}, {MiB, 100}, false},
      {"entries past the limit together", {{"a", MiB / 2}, {"b", MiB / 2}, {"c", MiB / 2}}, {MiB, 100}, false},
      {"exactly the byte limit", {{"a", MiB / 2}, {"b", MiB / 2}}, {MiB, 100}, true},
      {"one entry too many", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}, {MiB, 3}, false},
      {"exactly the entry limit", {{"a", 1}, {"b", 1}, {"c", 1}}, {MiB, 3}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    const std::string zip = deflate_zip(c.entries);
    if (c.entries.size() == 1) {
      ASSERT_LT(zip.size(), 256u * 1024) << c.what;
    }
    EXPECT_EQ(extract(zip, c.limits).ok(), c.ok) << c.what;
    std::uint64_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "out"))
      if (e.is_regular_file()) on_disk += e.file_size();
    EXPECT_LE(on_disk, c.limits.max_bytes) << c.what;
  }
}

// The limits go through the step's failure path: the old files stay, the
// staging directory and the download go.
TEST_F(BundleTest, AZipBombFailsTheStepAndLeavesTheOldFiles) {
  const std::string bomb = deflate_zip({{"init.py", 32 * 1024 * 1024}});
  vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest&) { return vqtest::Reply(200, bomb); });
  const fs::path base = root_ / "programs";
  const fs::path prog = base / "p1";
  fs::create_directories(prog);
  std::ofstream(prog / "init.py") << "print('v1')\n";
  ZipManagerOptions options;
  options.base_path = base.string() + "/";
  options.unpack.max_bytes = 1024 * 1024;
  std::mutex log_m;
  std::vector<std::string> errors;
  log::set_observer([&](log::Level level, std::string_view, std::string_view msg) {
    std::lock_guard g(log_m);
    if (level == log::Level::Error) errors.emplace_back(msg);
  });
  EXPECT_FALSE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/b.zip", "p1", options)).ok());
  log::set_observer(nullptr);
  EXPECT_EQ(read_file(prog / "init.py"), "print('v1')\n");
  EXPECT_EQ(names_in(base), std::vector<std::string>{"p1"});
  std::lock_guard g(log_m);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to copy content to file '" + (prog / "init.py").string() +
                           "': the bundle unpacks to more than 1048576 bytes");
}

// What a crash (power loss, kill -9) left in the middle of an unpack is swept
// before the program's next unpack; other programs' work files stay.
TEST_F(BundleTest, LeftoversOfAnInterruptedUnpackAreSwept) {
  const std::string good = vqtest::ZipBuilder().add("init.py", "print('v2')\n").bytes();
  vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest&) { return vqtest::Reply(200, good); });
  const fs::path base = root_ / "programs";
  fs::create_directories(base / "p1");
  fs::create_directories(base / ".vq-staging-p1-AbC123/sub");
  std::ofstream(base / ".vq-staging-p1-AbC123/sub/half.py") << "half";
  std::ofstream(base / ".vq-bundle-p1-x1Y2z3") << "PK";
  fs::create_directories(base / ".vq-staging-p1-Qw3rty.old");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/keep") << "k";
  fs::create_directory_symlink(root_ / "outside", base / ".vq-staging-p1-L1nk00");
  const std::vector<std::string> others = {".vq-bundle-p2-x1Y2z3", ".vq-staging-p1-b-AbC123", ".vq-staging-p1-AbC1234",
                                           ".vq-staging-p2-AbC123", "p1-AbC123"};
  for (const auto& n : others) fs::create_directories(base / n);

  ZipManagerOptions options;
  options.base_path = base.string() + "/";
  ASSERT_TRUE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/g.zip", "p1", options)).ok());
  EXPECT_EQ(read_file(base / "p1/init.py"), "print('v2')\n");
  auto expected = others;
  expected.push_back("p1");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(base), expected);
  EXPECT_EQ(read_file(root_ / "outside/keep"), "k");

  // Moved aside while the program's path is empty: it goes back, not away.
  fs::remove_all(base / "p1");
  fs::create_directories(base / ".vq-staging-p1-Zz9999.old");
  std::ofstream(base / ".vq-staging-p1-Zz9999.old/init.py") << "old";
  sweep_leftovers(base, "p1");
  EXPECT_EQ(read_file(base / "p1/init.py"), "old");
  EXPECT_FALSE(fs::exists(base / ".vq-staging-p1-Zz9999.old"));

  // An id too long to fit in a work file's name is represented by a digest.
  const std::string long_id(240, 'q');
  EXPECT_EQ(work_file_key(long_id).size(), 17u);
  EXPECT_NE(work_file_key(long_id), work_file_key(std::string(241, 'q')));
  ASSERT_TRUE(
      vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/g.zip", long_id, options)).ok());
  EXPECT_EQ(read_file(base / long_id / "init.py"), "print('v2')\n");
}

}  // namespace test_bundle
