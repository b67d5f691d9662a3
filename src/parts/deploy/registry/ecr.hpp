#pragma once
// Amazon ECR: AWS access keys are exchanged for a registry user name and
// password with the GetAuthorizationToken operation, signed with SigV4.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "parts/deploy/registry/credentials.hpp"

namespace tavrine::parts::deploy::registry::ecr {

struct Options {
  // The service's URL, "{region}" standing for the region (fixed at build time).
  std::string endpoint_pattern;
  // The signing time; the system clock unless a test fixes it.
  std::function<std::int64_t()> now;
  Options();
};

// The user name and password inside a token, or the reason it is unusable.
std::variant<std::pair<std::string, std::string>, Refusal> decode_authorization_token(std::string_view token);

// Region names become part of a host name: only lower-case letters, digits and "-".
bool valid_region(std::string_view region);

boost::asio::awaitable<CredentialsOutcome> credentials(const ImageSourceFields& source, Options options = {});

}  // namespace tavrine::parts::deploy::registry::ecr
