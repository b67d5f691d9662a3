#pragma once
// Base64 in the three alphabets the agent speaks. Decoding is strict: only the
// canonical encoding of some byte string is accepted (no blanks, no stray
// padding, no non-zero trailing bits).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrine::util {

std::string base64_encode(std::string_view bytes);             // standard, padded
std::string base64url_encode(std::string_view bytes);          // URL-safe, padded
std::string base64url_encode_nopad(std::string_view bytes);    // URL-safe, unpadded

std::optional<std::string> base64_decode(std::string_view text);
// Standard alphabet with padding; the error describes what is wrong and where.
Result<std::string> base64_decode_checked(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);
std::optional<std::string> base64url_decode_nopad(std::string_view text);

}  // namespace tavrine::util
