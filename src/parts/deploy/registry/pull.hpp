#pragma once
// The credentialed image pull: an image-create request of the Engine API
// with the registry credentials in its X-Registry-Auth header, the progress
// stream read line by line until the Engine ends it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/docker_client.hpp"
#include "parts/deploy/registry/credentials.hpp"
#include "util/result.hpp"

namespace tavrine::parts::deploy::registry {

inline constexpr std::string_view kPullLogTarget = "tavrine::parts::deploy::docker";

using RegistryAuthMap = std::map<std::string, std::string>;

void insert_string(RegistryAuthMap& map, std::string_view key, const std::optional<std::string>& value);

// URL-safe Base64 (padded) of the credentials as compact JSON, keys in byte
// order; `auth` only goes out when the user name or the password is absent.
// Fails only on a credential that is not UTF-8.
Result<std::string> registry_auth_header(const RegistryCredentials& credentials);

// The error a line of the Engine's pull progress carries, if any:
// errorDetail.message, else error. Lines that are not JSON carry none.
std::optional<std::string> pull_progress_error(std::string_view line);

// Pulls through `client` (its socket and its negotiated API version), with
// the client's time limit for the answer's head; the progress stream is
// read incrementally and may last as long as the Engine keeps sending on it,
// but fails with the client's time-out error once it stays silent for the
// client's stall limit.
boost::asio::awaitable<net::DockerResult<Unit>> pull_image_reference_with_registry_auth(
    net::DockerClient& client, std::string reference, const RegistryCredentials& credentials);

}  // namespace tavrine::parts::deploy::registry
