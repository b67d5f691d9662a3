#include "edge_terminal/text.hpp"

namespace edge_terminal {

std::string lossy_utf8(ByteView s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    std::size_t k = 1;  // bytes of a valid prefix
    if (len > 0) {
      for (; k < len && i + k < s.size(); ++k) {
        const std::uint8_t c = s[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
      }
    }
    if (len > 0 && k == len) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace edge_terminal
