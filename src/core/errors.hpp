#pragma once
// The agent's error kinds with their operator-visible codes, and the one way
// the agent ends itself.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrine::parts::errors {

enum class ErrorCode : std::uint8_t {
  InvalidCredentials = 0,
  UnknownAuthenticationError = 2,
  UnsupportedArchitecture = 3,
  UnsupportedOperatingSystem = 4,
  UndetectableOperatingSystem = 5,
  MachineFingerprintFailed = 6,
  ConfigMalformedOrMissing = 7,
  ConfigMissingAgentId = 8,
  ConfigMissingAgentSecret = 9,
  RelayChangeNotifyFailed = 10,
  LocalStateNotifyFailed = 11,
  WireguardDownFailed = 12,
  WireguardUpFailed = 13,
  WireguardInterfaceCheckFailed = 14,
  WireguardConfigFetchFailed = 15,
  InvalidJsonResponse = 16,
};

// "VQR-E" and 10000 plus the kind's number, e.g. "VQR-E10007".
std::string code(ErrorCode kind);
// The kind's message; this is also how a kind shows as text.
std::string_view message(ErrorCode kind);
// "VQR-E10007 - The configuration YAML file is malformed or missing."
std::string coded(ErrorCode kind);

inline constexpr std::string_view kLogTarget = "tavrine::parts::errors";

// Logs "Error: {message}" at error level and ends the process at once with
// exit status 1. Safe from any thread.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace tavrine::parts::errors
