#include "parts/deploy/registry/credentials.hpp"

#include <fmt/format.h>

#include "parts/deploy/registry/ecr.hpp"
#include "util/base64.hpp"

namespace tavrine::parts::deploy::registry {

std::variant<std::string, Refusal> require_string(const std::optional<std::string>& value, std::string_view field) {
  // A text of blanks is a value; only absence and the empty text are missing.
  if (!value || value->empty()) return Refusal{fmt::format("{} is required.", field)};
  return *value;
}

std::string docker_auth_value(std::string_view username, std::string_view password) {
  std::string plain;
  plain.reserve(username.size() + 1 + password.size());
  plain.append(username).append(":").append(password);
  return util::base64_encode(plain);
}

namespace docker_compatible {

CredentialsOutcome credentials(const ImageSourceFields& source) {
  if (!source.credentials) return AnonymousPull{};
  auto user = require_string(source.credentials->username, "imageSource.credentials.username");
  if (auto* r = std::get_if<Refusal>(&user)) return *r;
  auto token = require_string(source.credentials->access_token, "imageSource.credentials.accessToken");
  if (auto* r = std::get_if<Refusal>(&token)) return *r;
  RegistryCredentials c;
  c.username = std::get<std::string>(user);
  c.password = std::get<std::string>(token);
  c.auth = docker_auth_value(*c.username, *c.password);
  c.serveraddress = source.provider == "docker-hub" ? std::string(kDockerHubIndexAddress) : source.registry_host;
  return c;
}

}  // namespace docker_compatible

namespace azure {

CredentialsOutcome credentials(const ImageSourceFields& source) {
  if (!source.credentials) return Refusal{"imageSource.credentials is required for Azure Container Registry."};
  auto id = require_string(source.credentials->client_id, "imageSource.credentials.clientId");
  if (auto* r = std::get_if<Refusal>(&id)) return *r;
  auto secret = require_string(source.credentials->client_secret, "imageSource.credentials.clientSecret");
  if (auto* r = std::get_if<Refusal>(&secret)) return *r;
  RegistryCredentials c;
  c.username = std::get<std::string>(id);
  c.password = std::get<std::string>(secret);
  c.serveraddress = source.registry_host;
  return c;
}

}  // namespace azure

boost::asio::awaitable<CredentialsOutcome> external_image_credentials(const ImageSourceFields& source) {
  const std::string& p = source.provider;
  if (p == "docker-hub" || p == "custom") co_return docker_compatible::credentials(source);
  if (p == "azure-container-registry") co_return azure::credentials(source);
  if (p == "amazon-ecr") co_return co_await ecr::credentials(source);
  co_return Refusal{fmt::format("Unsupported external container image provider '{}'.", p)};
}

}  // namespace tavrine::parts::deploy::registry
