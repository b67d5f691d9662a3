#include "channel_manager/log_message.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "util/base64.hpp"
#include "util/rfc3339.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::cc::program_logs {

namespace {

// Nanoseconds since the epoch, or nothing outside the signed 64-bit range.
// Before 1970 the whole seconds are taken one nearer to zero first, so that
// instants in the last second before the lower bound still fit.
std::optional<std::int64_t> unix_nanos(const util::Timestamp& t) {
  std::int64_t seconds = t.seconds;
  std::int64_t nanos = t.nanos;
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t out;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, nanos, &out)) return std::nullopt;
  return out;
}

// A JSON string as the JSON library writes it: quote, backslash and control
// characters escaped (\b \t \n \f \r by name, others as \u00xx), all
// else as it is (UTF-8).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void build_inner(std::string& out, std::string_view body, const util::Timestamp& t) {
  out.clear();
  out += "{\"body\":";
  append_json_string(out, body);
  out += ",\"createdAt\":";
  if (const auto nanos = unix_nanos(t)) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *nanos);
    (void)ec;
    out.append(digits, end);
  } else {
    out += "null";
  }
  out += '}';
}

// Standard Base64 with padding, appended to `out`.
void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, p += 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (left > 0) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (left == 2 ? std::uint32_t{p[1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

}  // namespace

Result<std::string> create_inner_document(std::string body, std::string time) {
  const auto t = util::parse_rfc3339(time);
  if (!t) return make_err(kFailedToParseTimestamp);
  if (!util::is_valid_utf8(body)) body = util::utf8_lossy(body);
  std::string inner;
  build_inner(inner, body, *t);
  return inner;
}

Result<nlohmann::json> create_payload(std::string body, std::string time) {
  auto inner = create_inner_document(std::move(body), std::move(time));
  if (!inner) return make_err(inner.error());
  return nlohmann::json{{"payload", util::base64_encode(*inner)}};
}

std::string log_message_text(std::string_view body, const util::Timestamp& time, std::string& inner) {
  build_inner(inner, body, time);
  static constexpr std::string_view kHead = "{\"payload\":\"";
  std::string out;
  out.reserve(kHead.size() + (inner.size() + 2) / 3 * 4 + 2);
  out += kHead;
  append_base64(out, inner);
  out += "\"}";
  return out;
}

}  // namespace tavrine::parts::cc::program_logs
