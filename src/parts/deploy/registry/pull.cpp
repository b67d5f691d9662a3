#include "parts/deploy/registry/pull.hpp"

#include <nlohmann/json.hpp>

#include "parts/deploy/docker.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace tavrine::parts::deploy::registry {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void insert_string(RegistryAuthMap& map, std::string_view key, const std::optional<std::string>& value) {
  if (value) map.insert_or_assign(std::string(key), *value);
}

Result<std::string> registry_auth_header(const RegistryCredentials& c) {
  RegistryAuthMap map;
  insert_string(map, "username", c.username);
  insert_string(map, "password", c.password);
  insert_string(map, "email", c.email);
  insert_string(map, "serveraddress", c.serveraddress);
  insert_string(map, "identitytoken", c.identitytoken);
  insert_string(map, "registrytoken", c.registrytoken);
  if (!c.username || !c.password) insert_string(map, "auth", c.auth);
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) json[key] = value;  // std::map: byte order
  try {
    return util::base64url_encode(json.dump());
  } catch (const nlohmann::json::exception&) {
    // The message would quote the offending bytes: say only what is wrong.
    return make_err("the registry credentials are not valid UTF-8 text");
  }
}

std::optional<std::string> pull_progress_error(std::string_view line) {
  line = trim(line);
  if (line.empty()) return std::nullopt;
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  if (auto d = json.find("errorDetail"); d != json.end() && d->is_object()) {
    if (auto m = d->find("message"); m != d->end() && m->is_string()) return m->get<std::string>();
  }
  if (auto e = json.find("error"); e != json.end() && e->is_string()) return e->get<std::string>();
  return std::nullopt;
}

boost::asio::awaitable<net::DockerResult<Unit>> pull_image_reference_with_registry_auth(
    net::DockerClient& client, std::string reference, const RegistryCredentials& credentials) {
  using net::DockerError;
  auto header = registry_auth_header(credentials);
  if (!header) co_return make_err(DockerError{DockerError::Kind::Request, 0, header.error()});

  net::DockerRequest request;
  request.method = "POST";
  request.path = "/images/create";
  request.query = {{"fromImage", docker::with_default_tag(reference)}};
  request.headers = {{"X-Registry-Auth", std::move(*header)}};
  auto stream = co_await client.request_progress(std::move(request));
  if (!stream) {
    if (stream.error().kind == DockerError::Kind::Status) {
      log::error(kPullLogTarget, "Failed to pull image: {}. Server responded with status code {}: {}", reference,
                 stream.error().status, stream.error().message);
    }
    co_return make_err(std::move(stream.error()));
  }
  for (;;) {
    auto line = co_await stream->read_line();
    if (!line) co_return make_err(std::move(line.error()));
    if (!*line) break;
    if (auto message = pull_progress_error(**line)) {
      log::error(kPullLogTarget, "Failed to pull image: {}. {}", reference, *message);
      co_return make_err(DockerError{DockerError::Kind::Progress, 0, std::move(*message)});
    }
  }
  log::info(kPullLogTarget, "Successfully pulled image: {}", reference);
  co_return Unit{};
}

}  // namespace tavrine::parts::deploy::registry
