#pragma once
// What an uploaded image is, judged from its first bytes, and its pixel size
// read from the file header without decoding the image.
#include <cstdint>
#include <optional>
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

}  // namespace tavrine::parts::assets
