#include "parts/assets/image.hpp"

#include <algorithm>
#include <cstddef>

#include "parts/assets/store.hpp"
#include "util/log.hpp"

namespace tavrine::parts::assets {
namespace {

// Bytes are widened before any shift; callers check `at + n <= size` with
// subtraction-free comparisons on std::size_t, which cannot wrap.
std::uint32_t byte(std::string_view s, std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])); }
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (byte(s, at) << 24) | (byte(s, at + 1) << 16) | (byte(s, at + 2) << 8) | byte(s, at + 3);
}
std::uint32_t le16(std::string_view s, std::size_t at) { return byte(s, at) | (byte(s, at + 1) << 8); }
std::uint32_t le24(std::string_view s, std::size_t at) {
  return byte(s, at) | (byte(s, at + 1) << 8) | (byte(s, at + 2) << 16);
}
std::uint32_t le32(std::string_view s, std::size_t at) {
  return byte(s, at) | (byte(s, at + 1) << 8) | (byte(s, at + 2) << 16) | (byte(s, at + 3) << 24);
}

template <class At>
std::uint32_t be16_at(At at, std::uint64_t i) {
  return (at(i) << 8) | at(i + 1);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_svg_tag(std::string_view head) {
  const std::string_view window = head.substr(0, 512);
  constexpr std::string_view tag = "<svg";
  for (std::size_t i = 0; i + tag.size() <= window.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < tag.size() && match; ++j) match = lower(window[i + j]) == tag[j];
    if (match) return true;
  }
  return false;
}

std::optional<PixelSize> png_size(std::string_view h) {
  if (h.size() < 24 || h.substr(12, 4) != "IHDR") return std::nullopt;
  return PixelSize{be32(h, 16), be32(h, 20)};
}

bool is_sof(std::uint32_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

struct JpegStep {
  enum class Kind { Size, None, More } kind = Kind::None;
  PixelSize size{};
  std::uint64_t resume = 0;  // More: where the walk goes on once later bytes are there
};

// Walks the marker segments from file offset `pos`, over `h`, which holds the
// file's bytes from offset `base` (<= pos) on. With `last` false, running out
// of bytes asks for more instead: the walk then goes on from `resume` over
// the longer file and reaches what a walk from the start would. It resumes
// at an FF that lies before the marker it stopped at, never at the marker
// itself, so no byte before `resume` is needed again.
JpegStep walk_jpeg(std::string_view h, std::uint64_t base, std::uint64_t pos, bool last) {
  const std::uint64_t end = base + h.size();
  auto at = [h, base](std::uint64_t i) { return byte(h, static_cast<std::size_t>(i - base)); };
  auto out_of_bytes = [last](std::uint64_t resume) {
    return last ? JpegStep{} : JpegStep{JpegStep::Kind::More, {}, resume};
  };
  while (pos + 3 < end) {
    if (at(pos) != 0xFF) {
      ++pos;
      continue;
    }
    std::uint64_t m = pos + 1;
    while (m < end && at(m) == 0xFF) ++m;
    // Fill bytes up to the end: the last of them leads to the same marker.
    if (m >= end) return out_of_bytes(m - 1);
    const std::uint32_t marker = at(m);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      pos = m + 1;
      continue;
    }
    if (m + 2 >= end) return out_of_bytes(m - 1);
    if (is_sof(marker)) {
      if (m + 8 > end) return out_of_bytes(m - 1);
      return JpegStep{JpegStep::Kind::Size, PixelSize{be16_at(at, m + 6), be16_at(at, m + 4)}, 0};
    }
    // The segment length counts its own two bytes.
    pos = m + 1 + be16_at(at, m + 1);
  }
  return out_of_bytes(pos);
}

std::optional<PixelSize> jpeg_size(std::string_view h) {
  if (h.size() < 6) return std::nullopt;
  const JpegStep step = walk_jpeg(h, 0, 2, true);
  if (step.kind == JpegStep::Kind::Size) return step.size;
  return std::nullopt;
}

std::optional<PixelSize> webp_size(std::string_view h) {
  if (h.size() < 30 || h.substr(12, 3) != "VP8") return std::nullopt;
  switch (h[15]) {
    case ' ':
      if (byte(h, 23) != 0x9D || byte(h, 24) != 0x01 || byte(h, 25) != 0x2A) return std::nullopt;
      return PixelSize{le16(h, 26) & 0x3FFF, le16(h, 28) & 0x3FFF};
    case 'L': {
      if (byte(h, 20) != 0x2F) return std::nullopt;
      const std::uint32_t b = le32(h, 21);
      return PixelSize{(b & 0x3FFF) + 1, ((b >> 14) & 0x3FFF) + 1};
    }
    case 'X': return PixelSize{1 + le24(h, 24), 1 + le24(h, 27)};
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view ext_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Webp: return "webp";
  }
  return "";
}

std::string_view mime_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
  }
  return "";
}

std::string_view name_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "Png";
    case ImageKind::Jpeg: return "Jpeg";
    case ImageKind::Webp: return "Webp";
  }
  return "";
}

std::optional<ImageKind> kind_for_ext(std::string_view ext) {
  for (auto k : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp})
    if (ext == ext_of(k)) return k;
  return std::nullopt;
}

std::optional<ImageKind> sniff(std::string_view head) {
  if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageKind::Png;
  if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") return ImageKind::Jpeg;
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return ImageKind::Webp;
  if (head.size() < 4) return std::nullopt;
  if (contains_svg_tag(head)) {
    log::warn(kLogTarget, "Rejected an SVG upload: SVG executes inline script when served same-origin.");
  }
  return std::nullopt;
}

std::optional<PixelSize> dimensions(ImageKind kind, std::string_view head) {
  switch (kind) {
    case ImageKind::Png: return png_size(head);
    case ImageKind::Jpeg: return jpeg_size(head);
    case ImageKind::Webp: return webp_size(head);
  }
  return std::nullopt;
}

bool SizeReader::feed(std::string_view piece) {
  if (kind_ != ImageKind::Jpeg) {
    // Both readers look at nothing past offset 30.
    constexpr std::size_t kHeader = 30;
    if (window_.size() < kHeader) window_.append(piece.substr(0, kHeader - window_.size()));
    seen_ += piece.size();
    return window_.size() >= kHeader;
  }
  if (found_) return true;
  std::uint64_t start = seen_;
  seen_ += piece.size();
  // Bytes before resume_ are never looked at: a skipped segment's body.
  if (resume_ > start) {
    const std::uint64_t skip = std::min<std::uint64_t>(piece.size(), resume_ - start);
    piece.remove_prefix(static_cast<std::size_t>(skip));
    start += skip;
  }
  if (piece.empty()) return false;
  if (window_.empty()) base_ = start;
  window_.append(piece);
  const JpegStep step = walk_jpeg(window_, base_, resume_, false);
  if (step.kind == JpegStep::Kind::Size) {
    found_ = step.size;
    window_ = std::string();
    return true;
  }
  resume_ = step.resume;
  if (resume_ >= base_ + window_.size()) {
    window_.clear();
  } else {
    window_.erase(0, static_cast<std::size_t>(resume_ - base_));
  }
  base_ = resume_;
  return false;
}

std::optional<PixelSize> SizeReader::result() const {
  if (kind_ != ImageKind::Jpeg) return dimensions(kind_, window_);
  if (found_) return found_;
  if (seen_ < 6) return std::nullopt;
  const JpegStep step = walk_jpeg(window_, base_, resume_, true);
  if (step.kind == JpegStep::Kind::Size) return step.size;
  return std::nullopt;
}

}  // namespace tavrine::parts::assets
