#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Nothing for well-formed UTF-8; otherwise where it breaks, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

// Replaces every maximal ill-formed subsequence with U+FFFD, as lossy decoders do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrine::util
