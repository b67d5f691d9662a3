#pragma once
// Registry credentials for external container images: the manifest's image
// source becomes the Engine's authentication record, an anonymous pull, or a
// reason text that ends the deployment. Nothing here logs, and no reason
// text ever holds a secret.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "parts/manifest.hpp"

namespace tavrine::parts::deploy::registry {

// The Docker Engine API's authentication record (X-Registry-Auth), by its keys.
struct RegistryCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;
};

// The manifest's `imageSource` and its credentials.
using ImageSourceFields = manifest::ExternalContainerImageSource;
using ImageCredentialFields = manifest::ExternalContainerImageCredentials;

struct AnonymousPull {};
struct Refusal {
  std::string reason;
};

// No credentials (anonymous pull), credentials, or the reason for refusing.
using CredentialsOutcome = std::variant<AnonymousPull, RegistryCredentials, Refusal>;

// Docker Hub's registry index, version 1, as Docker clients name it in credentials.
inline constexpr std::string_view kDockerHubIndexAddress = "https://index.docker.io/v1/";

// The text, or the reason "{field} is required." when it is absent or empty.
std::variant<std::string, Refusal> require_string(const std::optional<std::string>& value, std::string_view field);

// Standard Base64 (padded) of "user:password".
std::string docker_auth_value(std::string_view username, std::string_view password);

namespace docker_compatible {
CredentialsOutcome credentials(const ImageSourceFields& source);
}

namespace azure {
CredentialsOutcome credentials(const ImageSourceFields& source);
}

// Chooses the builder by `provider` (compared exactly).
boost::asio::awaitable<CredentialsOutcome> external_image_credentials(const ImageSourceFields& source);

}  // namespace tavrine::parts::deploy::registry
