// The asset store and the header logo's store, load and removal on a real
// directory, including manifests edited by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "parts/assets/header_logo.hpp"
#include "support/await_in_test.hpp"
#include "util/log.hpp"

namespace test_assets {

using namespace tavrine::parts::assets;
namespace fs = std::filesystem;
namespace vlog = tavrine::log;

namespace {

const std::string kDigest(64, 'a');

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct Lines {
  std::mutex m;
  std::vector<std::pair<vlog::Level, std::string>> lines;
  Lines() {
    vlog::set_observer([this](vlog::Level l, std::string_view t, std::string_view msg) {
      if (t != kLogTarget) return;
      std::lock_guard g(m);
      lines.emplace_back(l, std::string(msg));
    });
  }
  ~Lines() { vlog::set_observer(nullptr); }
  std::vector<std::string> at(vlog::Level level) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (auto& [l, s] : lines)
      if (l == level) out.push_back(s);
    return out;
  }
};

class AssetStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vq-assets-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("VELQUOR_ASSETS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELQUOR_ASSETS_DIR");
    fs::remove_all(dir_);
  }
  AssetEntry entry(std::string ext, std::string mime, std::string sha = kDigest, std::uint64_t bytes = 4) {
    return AssetEntry{std::move(ext), std::move(mime), std::move(sha), bytes, "2025-03-01T09:30:05+00:00"};
  }
  // Stores `content` as the logo through a real temporary upload file.
  void store(ImageKind kind, const std::string& content) {
    TempPath temp(temp_upload_path());
    put(temp.path(), content);
    auto e = entry(std::string(ext_of(kind)), std::string(mime_of(kind)), kDigest, content.size());
    auto r = vqtest::await_in_test(store_header_logo(temp, kind, e));
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(AssetStore, DirectoryFromEnvironmentAndDefault) {
  EXPECT_EQ(assets_dir(), dir_);
  ::setenv("VELQUOR_ASSETS_DIR", "", 1);
  EXPECT_EQ(assets_dir(), fs::path("/opt/velquor/assets"));
  ::unsetenv("VELQUOR_ASSETS_DIR");
  EXPECT_EQ(assets_dir(), fs::path("/opt/velquor/assets"));
}

TEST_F(AssetStore, TemporaryNamesCountUpAfterTheProcessId) {
  const std::string a = temp_upload_path().filename().string();
  const std::string b = temp_upload_path().filename().string();
  const std::string prefix = ".upload." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(a.rfind(prefix, 0), 0u);
  ASSERT_EQ(b.rfind(prefix, 0), 0u);
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST_F(AssetStore, ManifestLayoutIsExact) {
  Manifest m{{"header-logo", entry("png", "image/png", kDigest, 12)}};
  EXPECT_EQ(write_manifest(m),
            "{\n  \"header-logo\": {\n    \"ext\": \"png\",\n    \"mime\": \"image/png\",\n    \"sha256\": \"" + kDigest +
                "\",\n    \"bytes\": 12,\n    \"uploaded_at\": \"2025-03-01T09:30:05+00:00\"\n  }\n}");
  EXPECT_EQ(write_manifest({}), "{}");
}

TEST_F(AssetStore, ReadingManifests) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    std::size_t entries;
    bool warned;
  };
  const std::string full = R"({"header-logo":{"ext":"png","mime":"image/png","sha256":"x","bytes":3,"uploaded_at":"t","extra":1}})";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0, false},
      {"empty object", "{}", 0, false},
      {"full entry, unknown member ignored", full, 1, false},
      {"array form", R"({"header-logo":["png","image/png","x",3,"t"]})", 1, false},
      {"missing bytes", R"({"header-logo":{"ext":"png","mime":"image/png","sha256":"x","uploaded_at":"t"}})", 0, true},
      {"member twice", R"({"header-logo":{"ext":"png","ext":"jpg","mime":"m","sha256":"x","bytes":3,"uploaded_at":"t"}})", 0, true},
      {"negative bytes", R"({"header-logo":{"ext":"png","mime":"m","sha256":"x","bytes":-3,"uploaded_at":"t"}})", 0, true},
      {"not json", "{", 0, true},
      {"not an object", "[]", 0, true},
  };
  for (const auto& c : cases) {
    fs::remove(manifest_path());
    if (c.text) put(manifest_path(), *c.text);
    Lines lines;
    EXPECT_EQ(read_manifest().size(), c.entries) << c.what;
    const auto warns = lines.at(vlog::Level::Warn);
    EXPECT_EQ(warns.size(), c.warned ? 1u : 0u) << c.what;
    if (c.warned && !warns.empty()) {
      EXPECT_EQ(warns[0].rfind("assets.json is unreadable (", 0), 0u) << warns[0];
    }
  }
}

TEST_F(AssetStore, AtomicWriteReplacesAndReportsTheTemporaryPath) {
  ASSERT_TRUE(atomic_write(manifest_path(), "one").ok());
  ASSERT_TRUE(atomic_write(manifest_path(), "two").ok());
  EXPECT_EQ(slurp(manifest_path()), "two");
  EXPECT_FALSE(fs::exists(dir_ / "assets.tmp"));
  // A directory that cannot hold files (a regular file in its place).
  const fs::path blocked = dir_ / "blocked";
  put(blocked, "x");
  auto r = atomic_write(blocked / "assets.json", "three");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, UploadError::Kind::Io);
  EXPECT_EQ(r.error().text.rfind("create \"" + (blocked / "assets.tmp").string() + "\": ", 0), 0u) << r.error().text;
  // A rename that fails (a directory holding a file in the manifest's place)
  // keeps what was there and leaves no temporary file behind.
  const fs::path taken = dir_ / "taken";
  fs::create_directories(taken / "assets.json");
  put(taken / "assets.json" / "inside", "x");
  auto renamed = atomic_write(taken / "assets.json", "four");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().text.rfind("rename \"" + (taken / "assets.tmp").string() + "\": ", 0), 0u)
      << renamed.error().text;
  EXPECT_FALSE(fs::exists(taken / "assets.tmp"));
  EXPECT_EQ(slurp(taken / "assets.json" / "inside"), "x");
}

TEST_F(AssetStore, SweepRemovesOnlyUploadLeftovers) {
  put(dir_ / ".upload.12.0", "a");
  put(dir_ / ".upload.12.1", "b");
  put(dir_ / "header-logo.png", "c");
  put(dir_ / "assets.tmp", "d");
  Lines lines;
  sweep_stale_uploads();
  EXPECT_EQ(names(), (std::vector<std::string>{"assets.tmp", "header-logo.png"}));
  EXPECT_EQ(lines.at(vlog::Level::Info),
            std::vector<std::string>{"Cleared 2 stale upload temp file(s) from \"" + dir_.string() + "\"."});
  Lines quiet;
  sweep_stale_uploads();
  EXPECT_TRUE(quiet.at(vlog::Level::Info).empty());
}

TEST_F(AssetStore, StoreReplaceAndRemoveKeepOtherEntries) {
  put(manifest_path(), write_manifest({{"other", entry("bin", "application/x")}}));
  store(ImageKind::Png, "PNG1");
  EXPECT_EQ(names(), (std::vector<std::string>{"assets.json", "header-logo.png"}));
  store(ImageKind::Webp, "WEBP");
  // The superseded PNG goes; the manifest names the WebP; "other" survives.
  EXPECT_EQ(names(), (std::vector<std::string>{"assets.json", "header-logo.webp"}));
  Manifest m = read_manifest();
  EXPECT_EQ(m.at("header-logo").ext, "webp");
  EXPECT_EQ(m.at("other"), entry("bin", "application/x"));

  auto removed = vqtest::await_in_test(remove_header_logo());
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(names(), (std::vector<std::string>{"assets.json"}));
  EXPECT_EQ(read_manifest().size(), 1u);
  auto again = vqtest::await_in_test(remove_header_logo());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(AssetStore, FailedRenameLeavesLogoAndManifest) {
  store(ImageKind::Png, "PNG1");
  const std::string before = slurp(manifest_path());
  TempPath temp(dir_ / ".upload.never-written");
  auto r = vqtest::await_in_test(store_header_logo(temp, ImageKind::Jpeg, entry("jpg", "image/jpeg")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("rename \"", 0), 0u) << r.error().text;
  EXPECT_EQ(slurp(manifest_path()), before);
  EXPECT_EQ(slurp(dir_ / "header-logo.png"), "PNG1");
}

TEST_F(AssetStore, TemporaryPathRemovesItsFileUnlessDisarmed) {
  const fs::path a = temp_upload_path(), b = temp_upload_path();
  {
    TempPath ta(a), tb(b);
    put(a, "x");
    put(b, "y");
    tb.disarm();
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  { TempPath never(dir_ / ".upload.none"); }  // a file that never existed is no error
}

// Hand-edited manifests: nothing outside the store's own files is served or removed.
TEST_F(AssetStore, TamperedManifestCannotReachOtherFiles) {
  const fs::path victim = dir_ / "victim";
  put(victim, "keep me");
  put(dir_ / "header-logo.gif", "GIF");
  struct Case {
    const char* what;
    std::string ext;
  };
  for (const Case& c : {Case{"gif", "gif"}, Case{"path escape", "png/../../victim"}, Case{"empty", ""}}) {
    put(manifest_path(), write_manifest({{"header-logo", entry(c.ext, "text/html")}}));
    Lines lines;
    EXPECT_FALSE(vqtest::await_in_test(load_header_logo())) << c.what;
    const auto errors = lines.at(vlog::Level::Error);
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].rfind("assets.json names an unsupported extension \"", 0), 0u) << errors[0];
    // Removal drops the entry but unlinks nothing.
    auto removed = vqtest::await_in_test(remove_header_logo());
    ASSERT_TRUE(removed.ok() && *removed) << c.what;
    // Replacement also leaves the file the old entry named alone.
    put(manifest_path(), write_manifest({{"header-logo", entry(c.ext, "text/html")}}));
    store(ImageKind::Png, "PNG");
    EXPECT_EQ(slurp(victim), "keep me") << c.what;
    EXPECT_EQ(slurp(dir_ / "header-logo.gif"), "GIF") << c.what;
    fs::remove(dir_ / "header-logo.png");
  }
}

TEST_F(AssetStore, ServedTypeAndTagComeFromTheStoreNotTheManifestText) {
  put(dir_ / "header-logo.png", "PNGDATA");
  put(manifest_path(), write_manifest({{"header-logo", entry("png", "text/html\r\nX: y", kDigest, 7)}}));
  auto logo = vqtest::await_in_test(load_header_logo());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->bytes, "PNGDATA");
  EXPECT_EQ(logo->entry.mime, "image/png");
  EXPECT_EQ(logo->etag, "\"" + kDigest + "\"");
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(63, 'a') + "\"", std::string("\"\r\nSet-Cookie: x")}) {
    put(manifest_path(), write_manifest({{"header-logo", entry("png", "image/png", bad, 7)}}));
    auto l = vqtest::await_in_test(load_header_logo());
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->etag) << bad;
  }
}

TEST_F(AssetStore, LogoThatIsNotARegularFileIsRefusedAtOnce) {
  put(manifest_path(), write_manifest({{"header-logo", entry("png", "image/png")}}));
  const fs::path logo = dir_ / "header-logo.png";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", logo); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(logo.c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(logo); }},
      {"missing", [] {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(logo);
    c.make();
    Lines lines;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vqtest::await_in_test(load_header_logo())) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    const auto warns = lines.at(vlog::Level::Warn);
    ASSERT_EQ(warns.size(), 1u) << c.what;
    EXPECT_EQ(warns[0].rfind("Manifest lists a header logo but \"" + logo.string() + "\" is unreadable: ", 0), 0u) << warns[0];
  }
  fs::remove_all(logo);
}

TEST_F(AssetStore, OversizedLogoIsNotServed) {
  put(manifest_path(), write_manifest({{"header-logo", entry("jpg", "image/jpeg")}}));
  const fs::path logo = dir_ / "header-logo.jpg";
  put(logo, "");
  fs::resize_file(logo, kMaxUploadBytes + 1);
  Lines lines;
  EXPECT_FALSE(vqtest::await_in_test(load_header_logo()));
  EXPECT_EQ(lines.at(vlog::Level::Error),
            std::vector<std::string>{"Stored header logo \"" + logo.string() +
                                     "\" is 10485761 bytes, over the 10485760 byte cap; refusing to serve it."});
  fs::resize_file(logo, kMaxUploadBytes);
  auto ok = vqtest::await_in_test(load_header_logo());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes.size(), kMaxUploadBytes);
}

TEST(UploadTime, FractionOnlyWhenNeededWithFewestDigits) {
  EXPECT_EQ(upload_time_text(1740821405, 0), "2025-03-01T09:30:05+00:00");
  EXPECT_EQ(upload_time_text(1740821405, 120'000'000), "2025-03-01T09:30:05.120+00:00");
  EXPECT_EQ(upload_time_text(1740821405, 123'456'000), "2025-03-01T09:30:05.123456+00:00");
  EXPECT_EQ(upload_time_text(1740821405, 5), "2025-03-01T09:30:05.000000005+00:00");
}

TEST(UploadErrorText, DebugFormsAndAnswers) {
  EXPECT_EQ((UploadError{UploadError::Kind::DimensionsTooLarge, 9000, 120, {}}.debug()), "DimensionsTooLarge(9000, 120)");
  EXPECT_EQ(UploadError::io("rename \"/a\": x").debug(), "Io(\"rename \\\"/a\\\": x\")");
  EXPECT_EQ((UploadError{UploadError::Kind::Stalled, 0, 0, {}}.status()), 408);
  EXPECT_EQ((UploadError{UploadError::Kind::UnsupportedType, 0, 0, {}}.body()), "Unsupported image type. Use PNG, JPEG or WebP");
}

}  // namespace

}  // namespace test_assets

namespace test_assets {
namespace {

std::string jpeg_frame(std::uint32_t width, std::uint32_t height) {
  std::string s = "\xFF\xC0";
  s += std::string("\x00\x11\x08", 3);
  for (const std::uint32_t v : {height, width}) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
  }
  return s + std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00\xFF\xD9", 12);
}

// FF D8, then five APP1 segments of 64 KiB, then the frame header: past
// any fixed head that a reader might look at.
std::string padded_jpeg(std::uint32_t width, std::uint32_t height) {
  std::string s = "\xFF\xD8";
  for (int i = 0; i < 5; ++i) s += std::string("\xFF\xE1\xFF\xFF", 4) + std::string(65'533, '\0');
  return s + jpeg_frame(width, height);
}

std::optional<PixelSize> read_in_pieces(ImageKind kind, std::string_view file, const std::vector<std::size_t>& cuts) {
  SizeReader reader(kind);
  std::size_t at = 0;
  for (const std::size_t n : cuts) {
    if (at >= file.size()) break;
    if (reader.feed(file.substr(at, n))) return reader.result();
    at += n;
  }
  if (at < file.size()) (void)reader.feed(file.substr(at));
  return reader.result();
}

TEST(ImageSizeReader, PaddedJpegFrameIsFoundWhereverItLies) {
  const std::string file = padded_jpeg(65535, 65535);
  ASSERT_EQ(dimensions(ImageKind::Jpeg, std::string_view(file).substr(0, 262'144)), std::nullopt);
  const std::optional<PixelSize> huge = PixelSize{65535, 65535};
  EXPECT_EQ(dimensions(ImageKind::Jpeg, file), huge);
  for (const std::size_t piece : {file.size(), std::size_t{262'144}, std::size_t{65'536}, std::size_t{4096}, std::size_t{7}})
    EXPECT_EQ(read_in_pieces(ImageKind::Jpeg, file, std::vector<std::size_t>(file.size() / piece + 1, piece)), huge)
        << piece;
  // Cut inside its frame header, the file shows no size.
  EXPECT_EQ(read_in_pieces(ImageKind::Jpeg, std::string_view(file).substr(0, file.size() - 16), {65'536, 65'536}),
            std::nullopt);
}

// Whatever the pieces, the reader gives what the whole file gives: bytes
// drawn mostly from markers, fill bytes and short lengths, so that walks
// skip segments, stop inside fill bytes and cut frame headers at every point.
TEST(ImageSizeReader, PiecesGiveWhatTheWholeFileGives) {
  std::mt19937 rng(20240611);
  const unsigned char alphabet[] = {0xFF, 0xFF, 0xFF, 0xD8, 0xD0, 0xD9, 0x01, 0xC0, 0xC2, 0xC4,
                                    0xC8, 0xE1, 0x00, 0x00, 0x02, 0x03, 0x05, 0x11, 0x89, 'I'};
  for (int round = 0; round < 200'000; ++round) {
    const auto kind = round % 8 == 0 ? ImageKind::Png : round % 8 == 1 ? ImageKind::Webp : ImageKind::Jpeg;
    std::string file;
    const std::size_t len = rng() % 120;
    for (std::size_t i = 0; i < len; ++i) {
      if (rng() % 5 == 0) {
        file += static_cast<char>(rng() & 0xFF);
      } else {
        file += static_cast<char>(alphabet[rng() % sizeof alphabet]);
      }
    }
    if (kind == ImageKind::Jpeg && rng() % 3 == 0) file.insert(rng() % (file.size() + 1), jpeg_frame(rng() % 65536, 7));
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < file.size();) {
      cuts.push_back(1 + rng() % 9);
      at += cuts.back();
    }
    ASSERT_EQ(read_in_pieces(kind, file, cuts), dimensions(kind, file)) << round;
  }
}

}  // namespace
}  // namespace test_assets
