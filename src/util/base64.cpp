#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tavrine::util {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<std::int8_t, 256> table_for(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

Result<std::string> decode(std::string_view in, const std::array<std::int8_t, 256>& table, bool padded) {
  std::size_t body = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return make_err("Invalid input length");
    if (body > 0 && in[body - 1] == '=') --body;
    if (body > 0 && in[body - 1] == '=') --body;
    if ((in.size() - body == 2 && body % 4 != 2) || (in.size() - body == 1 && body % 4 != 3))
      return make_err("Invalid padding");
  } else if (body % 4 == 1) {
    return make_err("Invalid input length");
  }
  std::string out;
  out.reserve(body * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) {
      if (in[i] == '=') return make_err("Invalid padding");
      return make_err(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(in[i]), i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Canonical form: the bits left over after the last whole byte are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return make_err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(in[body - 1]), body - 1));
  return out;
}

const auto kStdTable = table_for(kStd);
const auto kUrlTable = table_for(kUrl);

std::optional<std::string> to_optional(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, true); }
std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrl, false); }

Result<std::string> base64_decode_checked(std::string_view text) { return decode(text, kStdTable, true); }
std::optional<std::string> base64_decode(std::string_view text) { return to_optional(decode(text, kStdTable, true)); }
std::optional<std::string> base64url_decode(std::string_view text) { return to_optional(decode(text, kUrlTable, true)); }
std::optional<std::string> base64url_decode_nopad(std::string_view text) {
  return to_optional(decode(text, kUrlTable, false));
}

}  // namespace tavrine::util
