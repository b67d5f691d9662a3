// libFuzzer target for the image readers that judge uploads: sniffing and
// the PNG, JPEG and WebP header walks, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parts/assets/image.hpp"

using namespace tavrine::parts::assets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)sniff(head);
  for (auto kind : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) {
    if (auto s = dimensions(kind, head)) {
      // Every size comes from at most 32 bits of the head.
      volatile std::uint64_t area = std::uint64_t{s->width} * s->height;
      (void)area;
    }
  }
  return 0;
}
