// Image sniffing and header dimensions: the table of edge cases.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "parts/assets/image.hpp"
#include "util/log.hpp"

namespace test_image_sniff {

using namespace tavrine::parts::assets;
namespace vlog = tavrine::log;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string be32(std::uint32_t v) { return bytes({int(v >> 24 & 255), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}); }
std::string be16(std::uint32_t v) { return bytes({int(v >> 8 & 255), int(v & 255)}); }

std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + bytes({8, 2, 0, 0, 0});
}

// APP0 with length 16, then SOF0 at offset 20.
std::string jpeg(std::uint32_t w, std::uint32_t h) {
  std::string s = bytes({0xFF, 0xD8, 0xFF, 0xE0}) + be16(16) + "JFIF" + std::string(10, '\0');
  s += bytes({0xFF, 0xC0}) + be16(17) + bytes({8}) + be16(h) + be16(w) + std::string(10, '\x01');
  return s;
}

std::string riff(std::string chunk) { return "RIFF" + std::string("\x7f\x7f\x7f\x7f", 4) + "WEBP" + chunk; }

std::string vp8(std::uint32_t w, std::uint32_t h) {
  return riff("VP8 " + std::string(4, '\0') + std::string(3, '\0') + bytes({0x9D, 0x01, 0x2A}) +
              bytes({int(w & 255), int(w >> 8 & 255), int(h & 255), int(h >> 8 & 255)}) + std::string(4, '\0'));
}

std::string vp8l(std::uint32_t bits) {
  return riff("VP8L" + std::string(4, '\0') + bytes({0x2F}) +
              bytes({int(bits & 255), int(bits >> 8 & 255), int(bits >> 16 & 255), int(bits >> 24 & 255)}) +
              std::string(8, '\0'));
}

std::string vp8x(std::uint32_t w1, std::uint32_t h1) {
  return riff("VP8X" + std::string(4, '\0') + std::string(4, '\0') +
              bytes({int(w1 & 255), int(w1 >> 8 & 255), int(w1 >> 16 & 255)}) +
              bytes({int(h1 & 255), int(h1 >> 8 & 255), int(h1 >> 16 & 255)}) + std::string(4, '\0'));
}

struct Warnings {
  std::mutex m;
  std::vector<std::string> lines;
  Warnings() {
    vlog::set_observer([this](vlog::Level l, std::string_view, std::string_view msg) {
      std::lock_guard g(m);
      if (l == vlog::Level::Warn) lines.emplace_back(msg);
    });
  }
  ~Warnings() { vlog::set_observer(nullptr); }
};

constexpr const char* kSvgWarn = "Rejected an SVG upload: SVG executes inline script when served same-origin.";

struct SniffCase {
  const char* what;
  std::string head;
  std::optional<ImageKind> kind;
  bool svg_warning;
};

TEST(ImageSniff, Table) {
  const std::vector<SniffCase> cases = {
      {"empty", "", std::nullopt, false},
      {"one byte", "<", std::nullopt, false},
      {"two bytes", "<s", std::nullopt, false},
      {"three bytes of svg", "<sv", std::nullopt, false},
      {"png signature", png(1, 1), ImageKind::Png, false},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8), ImageKind::Png, false},
      {"seven bytes of png", std::string("\x89PNG\r\n\x1a", 7), std::nullopt, false},
      {"jpeg marker alone", bytes({0xFF, 0xD8, 0xFF}), ImageKind::Jpeg, false},
      {"webp with any riff size", riff("VP8 "), ImageKind::Webp, false},
      {"riff without webp", "RIFF\0\0\0\0WAVEfmt ", std::nullopt, false},
      {"svg with capital S after spaces", "  <Svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt, true},
      {"svg at offset 508", std::string(508, ' ') + "<svg>", std::nullopt, true},
      {"svg at offset 509", std::string(509, ' ') + "<svg>", std::nullopt, false},
      {"xml with svg late", "<?xml version=\"1.0\"?>" + std::string(600, ' ') + "<svg/>", std::nullopt, false},
      {"plain text", "hello world", std::nullopt, false},
      {"gif", "GIF89a\x01\x00\x01\x00", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Warnings w;
    EXPECT_EQ(sniff(c.head), c.kind) << c.what;
    std::vector<std::string> expected;
    if (c.svg_warning) expected.emplace_back(kSvgWarn);
    EXPECT_EQ(w.lines, expected) << c.what;
  }
}

struct SizeCase {
  const char* what;
  ImageKind kind;
  std::string head;
  std::optional<PixelSize> size;
};

TEST(ImageDimensions, Table) {
  std::string jpeg_ffs = bytes({0xFF, 0xD8}) + std::string(40, '\xFF');
  std::string sof_beyond = bytes({0xFF, 0xD8, 0xFF, 0xE0}) + be16(300) + std::string(298, '\0') + bytes({0xFF, 0xC0});
  std::string rst_then_sof = bytes({0xFF, 0xD8, 0xFF, 0xD0, 0x00, 0xFF, 0xFF, 0xC2}) + be16(17) + bytes({8}) + be16(40) + be16(30) + "xx";
  std::string dht_not_sof = bytes({0xFF, 0xD8, 0xFF, 0xC4}) + be16(4) + "ab" + bytes({0xFF, 0xC1}) + be16(17) + bytes({8}) + be16(7) + be16(9) + "yy";
  std::string huge_length = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF}) + std::string(10, '\0');
  const std::vector<SizeCase> cases = {
      {"png 3000x1000", ImageKind::Png, png(3000, 1000), PixelSize{3000, 1000}},
      {"png width 0", ImageKind::Png, png(0, 5), PixelSize{0, 5}},
      {"png 32-bit max", ImageKind::Png, png(0xFFFFFFFF, 0x80000000), PixelSize{0xFFFFFFFF, 0x80000000}},
      {"png short", ImageKind::Png, png(1, 1).substr(0, 23), std::nullopt},
      {"png without IHDR", ImageKind::Png, std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IDAT" + std::string(8, '\0'), std::nullopt},
      {"jpeg app0 then sof0", ImageKind::Jpeg, jpeg(640, 480), PixelSize{640, 480}},
      {"jpeg marker alone", ImageKind::Jpeg, bytes({0xFF, 0xD8, 0xFF}), std::nullopt},
      {"jpeg only fill bytes", ImageKind::Jpeg, jpeg_ffs, std::nullopt},
      {"jpeg sof beyond head", ImageKind::Jpeg, sof_beyond.substr(0, 200), std::nullopt},
      {"jpeg sof cut short", ImageKind::Jpeg, jpeg(5, 6).substr(0, 26), std::nullopt},
      {"jpeg rst and fill before sof2", ImageKind::Jpeg, rst_then_sof, PixelSize{30, 40}},
      {"jpeg dht is no frame", ImageKind::Jpeg, dht_not_sof, PixelSize{9, 7}},
      {"jpeg segment past end", ImageKind::Jpeg, huge_length, std::nullopt},
      {"vp8 lossy, scale bits dropped", ImageKind::Webp, vp8(0xC000 | 2048, 0x4000 | 683), PixelSize{2048, 683}},
      {"vp8 without start code", ImageKind::Webp, riff("VP8 " + std::string(14, '\0')), std::nullopt},
      {"vp8l all size bits", ImageKind::Webp, vp8l(0x0FFFFFFF), PixelSize{16384, 16384}},
      {"vp8l 1x1", ImageKind::Webp, vp8l(0), PixelSize{1, 1}},
      {"vp8l bad signature", ImageKind::Webp, riff("VP8L" + std::string(14, '\0')), std::nullopt},
      {"vp8x 24-bit max", ImageKind::Webp, vp8x(0xFFFFFF, 0xFFFFFF), PixelSize{16777216, 16777216}},
      {"vp8x 8192", ImageKind::Webp, vp8x(8191, 8191), PixelSize{8192, 8192}},
      {"webp unknown chunk", ImageKind::Webp, riff("VP8Z" + std::string(14, '\0')), std::nullopt},
      {"webp 29 bytes", ImageKind::Webp, vp8x(1, 1).substr(0, 29), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dimensions(c.kind, c.head), c.size) << c.what;
}

// A cut-off header gives no size or the right one, never a wrong one; a
// reader of another kind may say anything but must not read out of bounds.
TEST(ImageDimensions, ATruncatedHeaderGivesNoSizeOrTheRightOne) {
  const std::pair<std::string, ImageKind> headers[] = {
      {png(10, 20), ImageKind::Png},  {jpeg(10, 20), ImageKind::Jpeg},  {vp8(10, 20), ImageKind::Webp},
      {vp8l(0x12345), ImageKind::Webp}, {vp8x(9, 19), ImageKind::Webp}};
  for (const auto& [h, kind] : headers) {
    const auto whole = dimensions(kind, h);
    ASSERT_TRUE(whole.has_value());
    for (std::size_t n = 0; n < h.size(); ++n) {
      const auto cut = dimensions(kind, h.substr(0, n));
      if (cut) {
        EXPECT_EQ(cut->width, whole->width) << n;
        EXPECT_EQ(cut->height, whole->height) << n;
      }
      for (auto k : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) (void)dimensions(k, h.substr(0, n));
    }
    EXPECT_FALSE(dimensions(kind, h.substr(0, 6)).has_value());
  }
}

}  // namespace

}  // namespace test_image_sniff
