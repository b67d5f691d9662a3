#include "core/errors.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "util/log.hpp"

namespace tavrine::parts::errors {

std::string code(ErrorCode kind) { return fmt::format("VQR-E{}", 10000 + static_cast<int>(kind)); }

std::string_view message(ErrorCode kind) {
  switch (kind) {
    case ErrorCode::InvalidCredentials: return "The provided agent ID and secret are not correct.";
    case ErrorCode::UnknownAuthenticationError: return "Unhandled/unknown authentication error.";
    case ErrorCode::UnsupportedArchitecture:
      return "The architecture is compatible to run the binary but not compatible to proceed with Velquor.";
    case ErrorCode::UnsupportedOperatingSystem:
      return "The operating system is compatible to run the binary but not compatible to proceed with Velquor.";
    case ErrorCode::UndetectableOperatingSystem: return "Could not detect the operating system.";
    case ErrorCode::MachineFingerprintFailed:
      return "Could not compute the machine fingerprint due to WMI or otherwise.";
    case ErrorCode::ConfigMalformedOrMissing: return "The configuration YAML file is malformed or missing.";
    case ErrorCode::ConfigMissingAgentId: return "The configuration YAML file is missing the agent ID key.";
    case ErrorCode::ConfigMissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
    case ErrorCode::RelayChangeNotifyFailed:
      return "Cannot notify the server that changes have been made locally related to the implementation of "
             "relay configurations";
    case ErrorCode::LocalStateNotifyFailed: return "Cannot notify the server of the local system state.";
    case ErrorCode::WireguardDownFailed: return "Could not bring down the Wireguard interface.";
    case ErrorCode::WireguardUpFailed: return "Could not bring up the Wireguard interface.";
    case ErrorCode::WireguardInterfaceCheckFailed: return "Could not check if the interface in question existed.";
    case ErrorCode::WireguardConfigFetchFailed:
      return "Could not make successful API request to get latest Wireguard config.";
    case ErrorCode::InvalidJsonResponse: return "Could not decode response as valid JSON.";
  }
  return "";
}

std::string coded(ErrorCode kind) { return fmt::format("{} - {}", code(kind), message(kind)); }

void fatal_error(std::string_view text) {
  // The logger writes each line with one write(2) to standard error, which is
  // unbuffered: once it returns the line is out, so _exit loses nothing.
  log::error(kLogTarget, "Error: {}", text);
  ::_exit(1);
}

}  // namespace tavrine::parts::errors
