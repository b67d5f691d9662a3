// Test driver for external images: turns an image source (the manifest's
// JSON form of `imageSource`) into credentials and, when there are some,
// pulls the image with them through the Engine named by DOCKER_HOST. Prints
// the outcome as one JSON line; logs to standard error as the agent does.
//
//   registry_probe IMAGE_SOURCE_JSON
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "net/docker_client.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/registry/credentials.hpp"
#include "parts/deploy/registry/pull.hpp"
#include "support/await_in_test.hpp"
#include "util/log.hpp"

using namespace tavrine;
namespace reg = tavrine::parts::deploy::registry;
using nlohmann::json;

namespace {

std::optional<std::string> text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

reg::ImageSourceFields read_source(const json& j) {
  reg::ImageSourceFields s;
  s.provider = text(j, "provider").value_or("");
  s.registry_host = text(j, "registryHost").value_or("");
  s.repository_path = text(j, "repositoryPath").value_or("");
  s.image_tag = text(j, "imageTag").value_or("");
  s.image_reference = text(j, "imageReference").value_or("");
  if (auto c = j.find("credentials"); c != j.end() && c->is_object()) {
    reg::ImageCredentialFields f;
    f.username = text(*c, "username");
    f.access_token = text(*c, "accessToken");
    f.aws_account_id = text(*c, "awsAccountId");
    f.region = text(*c, "region");
    f.aws_access_key_id = text(*c, "awsAccessKeyId");
    f.aws_secret_access_key = text(*c, "awsSecretAccessKey");
    f.client_id = text(*c, "clientId");
    f.client_secret = text(*c, "clientSecret");
    s.credentials = f;
  }
  return s;
}

boost::asio::awaitable<json> probe(reg::ImageSourceFields source) {
  json out = json::object();
  auto outcome = co_await reg::external_image_credentials(source);
  if (auto* r = std::get_if<reg::Refusal>(&outcome)) {
    out["refusal"] = r->reason;
  } else if (std::holds_alternative<reg::AnonymousPull>(outcome)) {
    out["anonymous"] = true;
  } else if (auto client = net::DockerClient::from_env(); !client) {
    out["error"] = client.error().detailed();
  } else {
    const auto& credentials = std::get<reg::RegistryCredentials>(outcome);
    auto pulled = co_await reg::pull_image_reference_with_registry_auth(*client, source.image_reference, credentials);
    if (pulled) {
      out["pulled"] = true;
    } else {
      out["error"] = pulled.error().detailed();
      out["message"] = pulled.error().message;
    }
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: registry_probe IMAGE_SOURCE_JSON\n");
    return 2;
  }
  log::install(parts::constants::LOG_FILTER_LEVEL());
  auto source = json::parse(argv[1], nullptr, false);
  if (!source.is_object()) {
    std::fprintf(stderr, "the image source is not a JSON object\n");
    return 2;
  }
  auto out = vqtest::await_in_test(probe(read_source(source)));
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
