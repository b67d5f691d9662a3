#include "parts/cc/program_logs/log_message.hpp"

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

}  // namespace

Result<std::string> create_inner_document(std::string body, std::string time) {
  const auto t = util::parse_rfc3339(time);
  if (!t) return make_err(kFailedToParseTimestamp);
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["body"] = util::is_valid_utf8(body) ? std::move(body) : util::utf8_lossy(body);
  if (const auto nanos = unix_nanos(*t))
    inner["createdAt"] = *nanos;
  else
    inner["createdAt"] = nullptr;
  // The body is valid UTF-8 by now; `replace` only guards against a slip.
  return inner.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::json> create_payload(std::string body, std::string time) {
  auto inner = create_inner_document(std::move(body), std::move(time));
  if (!inner) return make_err(inner.error());
  return nlohmann::json{{"payload", util::base64_encode(*inner)}};
}

}  // namespace tavrine::parts::cc::program_logs
