#pragma once
// What an uploaded image is, judged from its first bytes, and its pixel size
// read from the file header without decoding the image.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrine::parts::assets {

enum class ImageKind { Png, Jpeg, Webp };

std::string_view ext_of(ImageKind kind);   // "png", "jpg", "webp"
std::string_view mime_of(ImageKind kind);  // "image/png", ...
std::string_view name_of(ImageKind kind);  // "Png", "Jpeg", "Webp"

// The kind for a stored extension; nothing for anything but "png", "jpg", "webp".
std::optional<ImageKind> kind_for_ext(std::string_view ext);

// PNG, JPEG or WebP by signature; nothing otherwise. An SVG document is
// refused with a WARN line: served from the agent's own origin it would run
// its inline script.
std::optional<ImageKind> sniff(std::string_view head);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The pixel size from the header, or nothing when the head does not show it.
// Works on any bytes: every read is bounds-checked first.
std::optional<PixelSize> dimensions(ImageKind kind, std::string_view head);

// The pixel size of a file whose bytes arrive in pieces: the result that
// `dimensions` gives for all the bytes together, while holding only a few of
// them. A JPEG may put its frame header after any number of segments, so
// the walk goes on through the whole file; PNG and WebP show their size in
// the first 30 bytes.
class SizeReader {
 public:
  explicit SizeReader(ImageKind kind) : kind_(kind) {}
  // Takes the next bytes; true once no later byte can change the result.
  bool feed(std::string_view piece);
  // The result for the bytes fed so far, taken as the whole file.
  std::optional<PixelSize> result() const;

 private:
  ImageKind kind_;
  std::uint64_t seen_ = 0;          // bytes fed
  std::optional<PixelSize> found_;  // a JPEG frame header, once walked past
  // PNG and WebP: the first bytes. JPEG: the bytes from file offset base_ on
  // that the walk still has to look at.
  std::string window_;
  std::uint64_t base_ = 0;
  std::uint64_t resume_ = 2;  // JPEG: where the walk goes on, just past the start-of-image marker at first
};

}  // namespace tavrine::parts::assets
