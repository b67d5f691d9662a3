#include "parts/deploy/registry/ecr.hpp"

#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "net/http_client.hpp"
#include "parts/deploy/registry/sigv4.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::deploy::registry::ecr {

namespace {

constexpr std::string_view kTarget = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr std::chrono::seconds kRequestTimeout{60};

Refusal failed(std::string_view detail) {
  return Refusal{fmt::format("Could not authenticate with Amazon ECR: {}", detail)};
}

std::string replace_region(std::string pattern, std::string_view region) {
  for (auto at = pattern.find("{region}"); at != std::string::npos; at = pattern.find("{region}", at + region.size())) {
    pattern.replace(at, 8, region);
  }
  return pattern;
}

// "ExceptionName: message" from an error answer of the service, or its status.
std::string error_text(const net::HttpResponse& response) {
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  std::string type;
  std::string message;
  if (body.is_object()) {
    if (auto t = body.find("__type"); t != body.end() && t->is_string()) type = t->get<std::string>();
    for (const char* key : {"message", "Message"}) {
      if (auto m = body.find(key); m != body.end() && m->is_string()) {
        message = m->get<std::string>();
        break;
      }
    }
  }
  if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  if (type.empty() && message.empty()) return fmt::format("service answered with status {}", response.status);
  if (type.empty()) return fmt::format("status {}: {}", response.status, message);
  if (message.empty()) return type;
  return fmt::format("{}: {}", type, message);
}

}  // namespace

Options::Options()
    : endpoint_pattern(build::kEcrEndpoint), now([] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      }) {}

bool valid_region(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::variant<std::pair<std::string, std::string>, Refusal> decode_authorization_token(std::string_view token) {
  auto bytes = util::base64_decode(token);
  if (!bytes) return Refusal{"Amazon ECR returned an invalid authorization token."};
  if (!util::is_valid_utf8(*bytes)) return Refusal{"Amazon ECR authorization token was not valid UTF-8."};
  auto colon = bytes->find(':');
  if (colon == std::string::npos) {
    return Refusal{"Amazon ECR authorization token was not in username:password format."};
  }
  std::string user = bytes->substr(0, colon);
  std::string password = bytes->substr(colon + 1);
  if (user.empty() || password.empty()) {
    return Refusal{"Amazon ECR authorization token included an empty username or password."};
  }
  return std::pair{std::move(user), std::move(password)};
}

boost::asio::awaitable<CredentialsOutcome> credentials(const ImageSourceFields& source, Options options) {
  if (!source.credentials) co_return Refusal{"imageSource.credentials is required for Amazon ECR."};
  const auto& c = *source.credentials;
  std::string fields[4];
  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&c.aws_account_id, "imageSource.credentials.awsAccountId"},
      {&c.region, "imageSource.credentials.region"},
      {&c.aws_access_key_id, "imageSource.credentials.awsAccessKeyId"},
      {&c.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey"},
  };
  for (int i = 0; i < 4; ++i) {
    auto v = require_string(*required[i].first, required[i].second);
    if (auto* r = std::get_if<Refusal>(&v)) co_return *r;
    fields[i] = std::get<std::string>(std::move(v));
  }
  const auto& [account, region, key_id, secret] = fields;
  if (!valid_region(region)) co_return failed(fmt::format("the region '{}' is not a valid region name", region));

  const std::string url = replace_region(options.endpoint_pattern, region);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return failed("the service address is not a valid URL");

  sigv4::Request signed_request;
  signed_request.method = "POST";
  signed_request.path = parsed->path().empty() ? "/" : std::string(parsed->path());
  nlohmann::json body = {{"registryIds", nlohmann::json::array({account})}};
  signed_request.body = body.dump();
  const std::string date = sigv4::amz_date(options.now());
  signed_request.headers = {
      {"Content-Type", "application/x-amz-json-1.1"},
      {"Host", std::string(parsed->encoded_authority())},
      {"X-Amz-Date", date},
      {"X-Amz-Target", std::string(kTarget)},
  };
  const sigv4::Scope scope{date.substr(0, 8), region, "ecr"};

  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = signed_request.headers;
  request.headers.emplace_back("Authorization", sigv4::authorization(signed_request, date, scope, key_id, secret));
  request.body = signed_request.body;
  request.timeout = kRequestTimeout;
  request.max_body_bytes = 1024 * 1024;

  net::HttpClient client;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return failed(answer.error().message);
  if (answer->status != 200) co_return failed(error_text(*answer));

  auto json = nlohmann::json::parse(answer->body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) co_return failed("the service's answer was not a JSON object");
  auto data = json.find("authorizationData");
  if (data == json.end() || !data->is_array() || data->empty()) {
    co_return Refusal{"Amazon ECR did not return authorization data."};
  }
  const auto& first = (*data)[0];
  auto token = first.is_object() ? first.find("authorizationToken") : first.end();
  if (!first.is_object() || token == first.end() || !token->is_string()) {
    co_return Refusal{"Amazon ECR authorization data did not include a token."};
  }
  auto decoded = decode_authorization_token(token->get_ref<const std::string&>());
  if (auto* r = std::get_if<Refusal>(&decoded)) co_return *r;
  auto& [user, password] = std::get<0>(decoded);

  RegistryCredentials out;
  out.auth = docker_auth_value(user, password);
  out.username = std::move(user);
  out.password = std::move(password);
  out.serveraddress = source.registry_host;
  co_return out;
}

}  // namespace tavrine::parts::deploy::registry::ecr
