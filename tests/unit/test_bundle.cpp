// The bundle unpacker against hostile and damaged archives, and the whole
// download step against a loopback HTTP server.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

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

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::string put32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string put16(std::uint16_t v) { return put32(v).substr(0, 2); }

// One Deflate entry of `real` zero bytes whose headers say it unpacks to
// `declared` bytes: the sender's word about sizes is not to be trusted.
std::string lying_zip(const std::string& name, std::size_t real, std::uint32_t declared) {
  const std::string honest = deflate_zip({{name, real}});
  // The central directory names where the entry's compressed data lies.
  const std::size_t eocd = honest.rfind(std::string("PK\x05\x06", 4));
  const std::size_t cd = le32(honest, eocd + 16);
  const std::uint32_t crc = le32(honest, cd + 16);
  const std::uint32_t csize = le32(honest, cd + 20);
  const std::size_t local = le32(honest, cd + 42);
  const std::size_t data = local + 30 + le16(honest, local + 26) + le16(honest, local + 28);
  const std::string compressed = honest.substr(data, csize);
  const auto n = static_cast<std::uint16_t>(name.size());
  std::string out = put32(0x04034b50) + put16(20) + put16(0) + put16(8) + put16(0) + put16(0x21) + put32(crc) +
                    put32(csize) + put32(declared) + put16(n) + put16(0) + name + compressed;
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  const std::string central = put32(0x02014b50) + put16(0x0314) + put16(20) + put16(0) + put16(8) + put16(0) +
                              put16(0x21) + put32(crc) + put32(csize) + put32(declared) + put16(n) + put16(0) +
                              put16(0) + put16(0) + put16(0) + put32(0100644u << 16) + put32(0) + name;
  out += central + put32(0x06054b50) + put16(0) + put16(0) + put16(1) + put16(1) +
         put32(static_cast<std::uint32_t>(central.size())) + put32(cd_offset) + put16(0);
  return out;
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
  BundleResult extract(const vqtest::ZipBuilder& zip) { return extract(zip.bytes()); }
  BundleResult extract(const std::string& bytes, UnpackLimits limits = {}) {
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

  // An unusable id touches nothing, not even the network: neither one that
  // is no plain path component nor one the Engine refuses as a container name.
  const auto seen = server.requests().size();
  for (const char* id : {"..", "log_positions", "a/b", "", "-p1", "a b", "donn\xc3\xa9" "es", ".p1", "_p1", "p1\n"}) {
    EXPECT_FALSE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/good.zip", id, options)).ok()) << id;
  }
  EXPECT_EQ(server.requests().size(), seen);
  EXPECT_EQ(names_in(base), std::vector<std::string>{"p1"});
}

TEST(BundleNames, ContainerNameRule) {
  for (const char* id : {"p1", "P", "0", "vqt-0a1b2c", "a.b_c-d", "a..b", "a--"}) EXPECT_TRUE(is_container_name(id)) << id;
  for (const char* id : {"", "-a", ".a", "_a", "a b", " a", "a/b", "a:b", "caf\xc3\xa9", "a\tb", "~a"})
    EXPECT_FALSE(is_container_name(id)) << id;
  EXPECT_FALSE(is_container_name(std::string_view("a\0b", 3)));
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
      {"one entry far past the limit", {{"bomb.bin", 64 * MiB}}, {MiB, 100, {}}, false},
      {"entries past the limit together", {{"a", MiB / 2}, {"b", MiB / 2}, {"c", MiB / 2}}, {MiB, 100, {}}, false},
      {"exactly the byte limit", {{"a", MiB / 2}, {"b", MiB / 2}}, {MiB, 100, {}}, true},
      {"one entry too many", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}, {MiB, 3, {}}, false},
      {"exactly the entry limit", {{"a", 1}, {"b", 1}, {"c", 1}}, {MiB, 3, {}}, true},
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
// before the next unpack, whichever program's it was; nothing else goes.
TEST_F(BundleTest, LeftoversOfInterruptedUnpacksAreSwept) {
  const std::string good = vqtest::ZipBuilder().add("init.py", "print('v2')\n").bytes();
  vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest&) { return vqtest::Reply(200, good); });
  const fs::path base = root_ / "programs";
  fs::create_directories(base / "p1");
  fs::create_directories(base / "p2");
  std::ofstream(base / "p2/keep.py") << "p2";
  fs::create_directories(base / ".vq-staging-p1-AbC123/sub");
  std::ofstream(base / ".vq-staging-p1-AbC123/sub/half.py") << "half";
  std::ofstream(base / ".vq-bundle-p1-x1Y2z3") << "PK";
  fs::create_directories(base / ".vq-staging-p1-Qw3rty.old");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/keep") << "k";
  fs::create_directory_symlink(root_ / "outside", base / ".vq-staging-p1-L1nk00");
  // Another program's, and one whose id holds "-".
  std::ofstream(base / ".vq-bundle-p2-x1Y2z3") << "PK";
  fs::create_directories(base / ".vq-staging-p2-AbC123/d");
  fs::create_directories(base / ".vq-staging-p1-b-AbC123");
  // Not work files: no six random characters, no prefix, no key.
  const std::vector<std::string> others = {".vq-staging-p1-AbC1234", ".vq-staging-p1-AbC12", ".vq-staging-p1-Ab_123",
                                           "p1-AbC123", ".vq-staging--AbC123", ".vq-other-p1-AbC123"};
  for (const auto& n : others) fs::create_directories(base / n);

  ZipManagerOptions options;
  options.base_path = base.string() + "/";
  ASSERT_TRUE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/g.zip", "p1", options)).ok());
  EXPECT_EQ(read_file(base / "p1/init.py"), "print('v2')\n");
  EXPECT_EQ(read_file(base / "p2/keep.py"), "p2");
  auto expected = others;
  expected.push_back("p1");
  expected.push_back("p2");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(base), expected);
  EXPECT_EQ(read_file(root_ / "outside/keep"), "k");

  // Moved aside while the program's path is empty: it goes back, not away;
  // beside a program directory that is there it goes away.
  fs::remove_all(base / "p2");
  fs::create_directories(base / ".vq-staging-p2-Zz9999.old");
  std::ofstream(base / ".vq-staging-p2-Zz9999.old/init.py") << "old";
  fs::create_directories(base / ".vq-staging-p1-Zz9999.old");
  sweep_leftovers(base);
  EXPECT_EQ(read_file(base / "p2/init.py"), "old");
  EXPECT_FALSE(fs::exists(base / ".vq-staging-p2-Zz9999.old"));
  EXPECT_FALSE(fs::exists(base / ".vq-staging-p1-Zz9999.old"));
  EXPECT_EQ(read_file(base / "p1/init.py"), "print('v2')\n");

  // An id too long to fit in a work file's name is represented by a digest.
  const std::string long_id(240, 'q');
  EXPECT_EQ(work_file_key(long_id).size(), 17u);
  EXPECT_NE(work_file_key(long_id), work_file_key(std::string(241, 'q')));
  ASSERT_TRUE(
      vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/g.zip", long_id, options)).ok());
  EXPECT_EQ(read_file(base / long_id / "init.py"), "print('v2')\n");
  // Its old directory moved aside goes back only when the program is known.
  fs::rename(base / long_id, base / (".vq-staging-" + work_file_key(long_id) + "-Aa1111.old"));
  sweep_leftovers(base);
  EXPECT_FALSE(fs::exists(base / long_id));
  sweep_leftovers(base, long_id);
  EXPECT_EQ(read_file(base / long_id / "init.py"), "print('v2')\n");
  // A missing programs directory is nothing to sweep.
  sweep_leftovers(root_ / "no-programs");
}

// The work files of an unpack under way in this process are never swept,
// whoever sweeps (the start-up sweep runs beside the first deployment).
TEST_F(BundleTest, ASweepPassesByTheWorkFilesOfAnUnpackUnderWay) {
  const std::string good = vqtest::ZipBuilder().add("init.py", "print('v2')\n").add("lib/m.py", "x = 1\n").bytes();
  vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest&) { return vqtest::Reply(200, good); });
  const fs::path base = root_ / "programs";
  fs::create_directories(base);
  ZipManagerOptions options;
  options.base_path = base.string() + "/";
  // Asked for the free space once the download file exists and again once
  // the download is complete: a sweep at both moments.
  std::atomic<int> probes{0};
  options.probe_free_space = [&](const fs::path& dir) {
    ++probes;
    std::size_t work_files = 0;
    for (const auto& e : fs::directory_iterator(dir)) work_files += e.path().filename().string().starts_with(".vq-bundle-p1-");
    EXPECT_EQ(work_files, 1u);
    sweep_leftovers(dir);
    return free_space(dir);
  };
  ASSERT_TRUE(vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/g.zip", "p1", options)).ok());
  EXPECT_EQ(probes.load(), 2);
  EXPECT_EQ(read_file(base / "p1/lib/m.py"), "x = 1\n");

  // Sweeps from another thread, all along a run of deployments.
  options.probe_free_space = free_space;
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) sweep_leftovers(base);
  });
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "p" + std::to_string(i % 3);
    failed += !vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/g.zip", id, options)).ok();
  }
  stop = true;
  sweeper.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(names_in(base), (std::vector<std::string>{"p0", "p1", "p2"}));
}

// Names flagged UTF-8 and unflagged (CP437) names come out as UTF-8 in the
// process's C locale, which the agent has under a service manager; the name
// rules hold for them as for any other, and the process's locale stays as
// it was.
TEST_F(BundleTest, EntryNamesAreReadAsUtf8InTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  vqtest::ZipBuilder zip;
  zip.add("run.sh", "#!/bin/sh\n")
      .add_utf8("donn\xc3\xa9" "es.txt", "flagged")
      .add("cp437-donn\x82" "es.txt", "unflagged")  // 0x82 is "é" in CP437
      .add("cp437-\x9c\xe1.txt", "sharp s")         // "£ß"
      .add_utf8("\xe6\x97\xa5\xe6\x9c\xac/\xd0\xb4.txt", "cjk dir")
      .add_utf8("../\xc3\xa9vasion.txt", "out")
      .add_utf8("sub/../../\xc3\xa9vasion2.txt", "out");
  std::mutex log_m;
  std::vector<std::string> lines;
  log::set_observer([&](log::Level, std::string_view, std::string_view msg) {
    std::lock_guard g(log_m);
    lines.emplace_back(msg);
  });
  const auto r = extract(zip);
  log::set_observer(nullptr);
  ASSERT_TRUE(r.ok());
  const auto out = root_ / "out";
  EXPECT_EQ(read_file(out / "donn\xc3\xa9" "es.txt"), "flagged");
  EXPECT_EQ(read_file(out / "cp437-donn\xc3\xa9" "es.txt"), "unflagged");
  EXPECT_EQ(read_file(out / "cp437-\xc2\xa3\xc3\x9f.txt"), "sharp s");
  EXPECT_EQ(read_file(out / "\xe6\x97\xa5\xe6\x9c\xac/\xd0\xb4.txt"), "cjk dir");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"cp437-donn\xc3\xa9" "es.txt", "cp437-\xc2\xa3\xc3\x9f.txt",
                                                     "donn\xc3\xa9" "es.txt", "run.sh", "\xe6\x97\xa5\xe6\x9c\xac"}));
  EXPECT_FALSE(fs::exists(root_ / "\xc3\xa9vasion.txt"));
  EXPECT_FALSE(fs::exists(root_ / "\xc3\xa9vasion2.txt"));
  {
    std::lock_guard g(log_m);
    EXPECT_TRUE(std::count(lines.begin(), lines.end(),
                           "Skipping potentially unsafe or invalid path in zip: '../\xc3\xa9vasion.txt' for program p1"));
    EXPECT_TRUE(std::count(lines.begin(), lines.end(),
                           "Extracting file: '" + (out / "cp437-donn\xc3\xa9" "es.txt").string() + "' for program p1"));
  }
  // Nothing of the unpack's locale stays behind, on this thread or the process.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  EXPECT_STREQ(::nl_langinfo(CODESET), "ANSI_X3.4-1968");
  EXPECT_EQ(::uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
  // A name flagged UTF-8 that is not UTF-8 is a damaged entry.
  fs::remove_all(out);
  fs::create_directories(out);
  vqtest::ZipBuilder bad;
  bad.add("first.txt", "1").add_utf8("bad\xff.txt", "x");
  EXPECT_FALSE(extract(bad).ok());
  EXPECT_EQ(read_file(out / "first.txt"), "1");
}

// A bundle larger than the free space beyond the reserve fails before it
// writes anything, with the figures for the build log; one whose entries
// understate their sizes stops at the free space. The old files stay.
TEST_F(BundleTest, ABundleThatDoesNotFitFailsEarlyAndLeavesTheOldFiles) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  const fs::path base = root_ / "programs";
  const fs::path prog = base / "p1";
  struct Case {
    const char* what;
    std::string zip;
    std::uint64_t free;  // what the file system reports
    bool ok;
    std::optional<NoSpace> no_space;
    std::string error;  // the device's error line
  };
  const std::string declared3 = deflate_zip({{"a.bin", 2 * MiB}, {"dir/b.bin", MiB}});
  const std::string lying = lying_zip("init.py", 3 * MiB, 1024);
  const std::vector<Case> cases = {
      {"declares more than the room", declared3, 10 * MiB, false, NoSpace{3 * MiB, false, 2 * MiB, 8 * MiB},
       "Not enough free space for the bundle of program p1: it unpacks to 3145728 bytes, and 2097152 bytes are free "
       "for it in '" + base.string() + "' (8388608 bytes of free space are kept in reserve)"},
      // Not even the download has room.
      {"less free than the reserve", deflate_zip({{"a.bin", 1}}), 4 * MiB, false, NoSpace{0, true, 0, 8 * MiB}, ""},
      {"fits", declared3, 11 * MiB + 1, true, std::nullopt, ""},
      {"understates its size", lying, 10 * MiB, false, NoSpace{0, true, 2 * MiB, 8 * MiB},
       "Failed to copy content to file '" + (prog / "init.py").string() +
           "': the bundle unpacks to more than the 2097152 bytes free for it"},
      {"the archive itself is larger than the room", declared3, 8 * MiB + 1024, false,
       NoSpace{0, true, 1024, 8 * MiB},
       "Failed to read bytes from HTTP response: the bundle is larger than the 1024 bytes free for it in '" +
           base.string() + "' (8388608 bytes of free space are kept in reserve)"},
  };
  ASSERT_LT(lying.size(), 64u * 1024);
  for (const auto& c : cases) {
    fs::remove_all(base);
    fs::create_directories(prog);
    std::ofstream(prog / "init.py") << "print('v1')\n";
    vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest&) { return vqtest::Reply(200, c.zip); });
    ZipManagerOptions options;
    options.base_path = base.string() + "/";
    options.free_space_reserve = 8 * MiB;
    std::uint64_t most_on_disk = 0;
    options.probe_free_space = [&](const fs::path&) -> std::optional<std::uint64_t> { return c.free; };
    std::mutex log_m;
    std::vector<std::string> errors, lines;
    log::set_observer([&](log::Level level, std::string_view, std::string_view msg) {
      std::lock_guard g(log_m);
      lines.emplace_back(msg);
      if (level == log::Level::Error) errors.emplace_back(msg);
      // What the unpack has written so far, at every line it logs.
      std::uint64_t on_disk = 0;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && !it->path().filename().string().starts_with(".vq-bundle-") &&
            it->path().parent_path() != prog)
          on_disk += it->file_size();
      most_on_disk = std::max(most_on_disk, on_disk);
    });
    const auto r = vqtest::await_in_test(ZipManager::download_and_extract_zip(server.base_url() + "/b.zip", "p1", options));
    log::set_observer(nullptr);
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(read_file(prog / "dir/b.bin").size(), MiB) << c.what;
      continue;
    }
    ASSERT_EQ(r.error().no_space.has_value(), c.no_space.has_value()) << c.what;
    const auto& got = *r.error().no_space;
    if (!c.no_space->at_least) {
      EXPECT_EQ(got.needed, c.no_space->needed) << c.what;
    }
    EXPECT_EQ(got.at_least, c.no_space->at_least) << c.what;
    EXPECT_EQ(got.room, c.no_space->room) << c.what;
    EXPECT_EQ(got.reserve, c.no_space->reserve) << c.what;
    // The old files as they were, nothing beside them.
    EXPECT_EQ(read_file(prog / "init.py"), "print('v1')\n") << c.what;
    EXPECT_EQ(names_in(prog), std::vector<std::string>{"init.py"}) << c.what;
    EXPECT_EQ(names_in(base), std::vector<std::string>{"p1"}) << c.what;
    EXPECT_LE(most_on_disk, got.room) << c.what;
    std::lock_guard g(log_m);
    ASSERT_EQ(errors.size(), 1u) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(errors[0], c.error) << c.what;
    }
    // Known in advance: nothing was unpacked, not even a directory made.
    if (!c.no_space->at_least) {
      for (const auto& l : lines) EXPECT_EQ(l.find("Preparing bundle directory"), std::string::npos) << c.what;
    }
  }
}

}  // namespace test_bundle
