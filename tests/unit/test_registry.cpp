// Registry credentials, the ECR token exchange and its SigV4 signature, and
// the pieces of the credentialed pull that need no Engine.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "parts/deploy/registry/credentials.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "parts/deploy/registry/pull.hpp"
#include "parts/deploy/registry/sigv4.hpp"
#include "support/await_in_test.hpp"
#include "support/loopback_http_server.hpp"
#include "util/base64.hpp"

namespace test_registry {

namespace reg = tavrine::parts::deploy::registry;
namespace sigv4 = tavrine::parts::deploy::registry::sigv4;
using vqtest::await_in_test;

namespace {

constexpr const char* kAwsKeyId = "AKIDEXAMPLE";
constexpr const char* kAwsSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

sigv4::Request vanilla(const char* method) {
  sigv4::Request r;
  r.method = method;
  r.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  return r;
}

std::string refusal(const reg::CredentialsOutcome& o) {
  if (auto* r = std::get_if<reg::Refusal>(&o)) return r->reason;
  return "(no refusal)";
}

reg::ImageSourceFields source(std::string provider, std::optional<reg::ImageCredentialFields> creds) {
  return {std::move(provider), "registry.example:5000", "team/app", "1", "registry.example:5000/team/app:1",
          std::move(creds)};
}

}  // namespace

TEST(SigV4, PublishedTestSuiteVectors) {
  const sigv4::Scope scope{"20150830", "us-east-1", "service"};
  EXPECT_EQ(sigv4::signature(vanilla("GET"), "20150830T123600Z", scope, kAwsSecret),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(sigv4::signature(vanilla("POST"), "20150830T123600Z", scope, kAwsSecret),
            "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b");
  EXPECT_EQ(sigv4::authorization(vanilla("GET"), "20150830T123600Z", scope, kAwsKeyId, kAwsSecret),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(sigv4::hex(sigv4::signing_key(kAwsSecret, {"20120215", "us-east-1", "iam"})),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(sigv4::amz_date(1440938160), "20150830T123600Z");
}

TEST(SigV4, HeadersAreCanonicalised) {
  auto r = vanilla("GET");
  r.headers.emplace_back("My-Header1", "  value1   with  blanks ");
  EXPECT_NE(sigv4::canonical_request(r).find("my-header1:value1 with blanks\n"), std::string::npos);
  EXPECT_NE(sigv4::canonical_request(r).find("\nhost;my-header1;x-amz-date\n"), std::string::npos);
}

TEST(RegistryCredentials, BuildersAndRefusals) {
  using F = reg::ImageCredentialFields;
  struct Case {
    const char* name;
    reg::ImageSourceFields source;
    std::string reason;  // empty: not refused
  };
  F user_only;
  user_only.username = "u";
  F empty_user_with_token;
  empty_user_with_token.username = "";
  empty_user_with_token.access_token = "t";
  F azure_secret_only;
  azure_secret_only.client_secret = "s";
  F ecr_empty;
  ecr_empty.aws_account_id = "";
  ecr_empty.region = "";
  F ecr_no_secret;
  ecr_no_secret.aws_account_id = "1";
  ecr_no_secret.region = "eu-west-1";
  ecr_no_secret.aws_access_key_id = "k";
  const Case cases[] = {
      {"custom with username only", source("custom", user_only), "imageSource.credentials.accessToken is required."},
      {"hub with empty username", source("docker-hub", empty_user_with_token),
       "imageSource.credentials.username is required."},
      {"azure without credentials", source("azure-container-registry", std::nullopt),
       "imageSource.credentials is required for Azure Container Registry."},
      {"azure without client id", source("azure-container-registry", azure_secret_only),
       "imageSource.credentials.clientId is required."},
      {"ecr without credentials", source("amazon-ecr", std::nullopt),
       "imageSource.credentials is required for Amazon ECR."},
      {"ecr account first", source("amazon-ecr", ecr_empty), "imageSource.credentials.awsAccountId is required."},
      {"ecr secret last", source("amazon-ecr", ecr_no_secret),
       "imageSource.credentials.awsSecretAccessKey is required."},
      {"provider in capitals", source("AMAZON-ECR", std::nullopt),
       "Unsupported external container image provider 'AMAZON-ECR'."},
      {"unknown provider", source("quay", std::nullopt), "Unsupported external container image provider 'quay'."},
  };
  for (const auto& c : cases) {
    auto outcome = await_in_test(reg::external_image_credentials(c.source));
    EXPECT_EQ(refusal(outcome), c.reason) << c.name;
  }
  // No credentials on a docker-compatible registry: an anonymous pull.
  auto anonymous = await_in_test(reg::external_image_credentials(source("custom", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<reg::AnonymousPull>(anonymous));
}

TEST(RegistryCredentials, ServerAddressAndAuth) {
  reg::ImageCredentialFields f;
  f.username = "robot";
  f.access_token = "pa:ss";
  auto hub = std::get<reg::RegistryCredentials>(reg::docker_compatible::credentials(source("docker-hub", f)));
  EXPECT_EQ(*hub.serveraddress, "https://index.docker.io/v1/");
  EXPECT_EQ(hub.serveraddress->size(), 27u);
  EXPECT_EQ(*hub.auth, "cm9ib3Q6cGE6c3M=");
  EXPECT_EQ(*hub.password, "pa:ss");
  auto custom = std::get<reg::RegistryCredentials>(reg::docker_compatible::credentials(source("custom", f)));
  EXPECT_EQ(*custom.serveraddress, "registry.example:5000");
  reg::ImageCredentialFields az;
  az.client_id = "id";
  az.client_secret = "secret";
  auto azure = std::get<reg::RegistryCredentials>(reg::azure::credentials(source("azure-container-registry", az)));
  EXPECT_EQ(*azure.username, "id");
  EXPECT_FALSE(azure.auth.has_value());
}

TEST(EcrToken, Decoding) {
  using tavrine::util::base64_encode;
  struct Case {
    std::string token;
    std::string reason;  // empty: decodes to AWS / pa:ss
  };
  const Case cases[] = {
      {base64_encode("AWS:pa:ss"), ""},
      {base64_encode("AWS:"), "Amazon ECR authorization token included an empty username or password."},
      {base64_encode(":x"), "Amazon ECR authorization token included an empty username or password."},
      {base64_encode("AWSpass"), "Amazon ECR authorization token was not in username:password format."},
      {base64_encode("AWS:\xff\xfe"), "Amazon ECR authorization token was not valid UTF-8."},
      {"QVdTOnBhOnNz", ""},                                                   // nine bytes: no padding needed
      {"QVdTOnBhOnM", "Amazon ECR returned an invalid authorization token."},  // "=" missing
      {"QVdT-ng=", "Amazon ECR returned an invalid authorization token."},                    // URL-safe alphabet
  };
  for (const auto& c : cases) {
    auto out = reg::ecr::decode_authorization_token(c.token);
    if (c.reason.empty()) {
      ASSERT_TRUE(out.index() == 0) << c.token;
      EXPECT_EQ(std::get<0>(out).first, "AWS");
      EXPECT_EQ(std::get<0>(out).second, "pa:ss");
    } else {
      ASSERT_TRUE(out.index() == 1) << c.token;
      EXPECT_EQ(std::get<1>(out).reason, c.reason) << c.token;
    }
  }
}

TEST(EcrCredentials, SignedExchangeAgainstAService) {
  std::string body;
  const std::string token = tavrine::util::base64_encode("AWS:registry-password");
  vqtest::LoopbackHttpServer server([&](const vqtest::RecordedRequest& r) {
    // The service checks the signature the way AWS does, from what it received.
    sigv4::Request seen;
    seen.method = r.method;
    seen.path = r.target;
    seen.body = r.body;
    for (const char* h : {"Content-Type", "Host", "X-Amz-Date", "X-Amz-Target"}) {
      if (const auto* v = r.header(h)) seen.headers.emplace_back(h, *v);
    }
    const auto* date = r.header("X-Amz-Date");
    const auto* auth = r.header("Authorization");
    if (!date || !auth) return vqtest::Reply{400, R"({"__type":"MissingAuthenticationTokenException"})"};
    const sigv4::Scope scope{date->substr(0, 8), "eu-central-1", "ecr"};
    if (*auth != sigv4::authorization(seen, *date, scope, "AKIDTEST", "top/secret+key")) {
      return vqtest::Reply{400, R"({"__type":"com.amazon#InvalidSignatureException","message":"bad signature"})"};
    }
    body = r.body;
    return vqtest::Reply{200, R"({"authorizationData":[{"authorizationToken":")" + token +
                                  R"(","proxyEndpoint":"https://elsewhere"}]})"};
  });
  reg::ImageCredentialFields f;
  f.aws_account_id = "123456789012";
  f.region = "eu-central-1";
  f.aws_access_key_id = "AKIDTEST";
  f.aws_secret_access_key = "top/secret+key";
  reg::ecr::Options options;
  options.endpoint_pattern = "http://127.0.0.1:" + std::to_string(server.port()) + "/ecr/{region}";
  auto out = await_in_test(reg::ecr::credentials(source("amazon-ecr", f), options));
  ASSERT_TRUE(std::holds_alternative<reg::RegistryCredentials>(out)) << refusal(out);
  const auto& c = std::get<reg::RegistryCredentials>(out);
  EXPECT_EQ(*c.username, "AWS");
  EXPECT_EQ(*c.password, "registry-password");
  EXPECT_EQ(*c.serveraddress, "registry.example:5000");
  EXPECT_EQ(body, R"({"registryIds":["123456789012"]})");

  f.aws_secret_access_key = "wrong";
  EXPECT_EQ(refusal(await_in_test(reg::ecr::credentials(source("amazon-ecr", f), options))),
            "Could not authenticate with Amazon ECR: InvalidSignatureException: bad signature");
}

TEST(EcrCredentials, RegionGoesIntoAHostNameSoItIsChecked) {
  int requests = 0;
  vqtest::LoopbackHttpServer server([&](const auto&) {
    ++requests;
    return vqtest::Reply{500};
  });
  reg::ImageCredentialFields f;
  f.aws_account_id = "1";
  f.aws_access_key_id = "k";
  f.aws_secret_access_key = "s";
  reg::ecr::Options options;
  options.endpoint_pattern = "http://127.0.0.1:" + std::to_string(server.port()) + "/{region}";
  for (const char* region : {"evil.com/x", "EU-WEST-1", "a b", "x@y"}) {
    f.region = region;
    EXPECT_EQ(refusal(await_in_test(reg::ecr::credentials(source("amazon-ecr", f), options))),
              std::string("Could not authenticate with Amazon ECR: the region '") + region +
                  "' is not a valid region name")
        << region;
  }
  EXPECT_EQ(requests, 0);
}

TEST(RegistryAuthHeader, KeysInByteOrderUrlSafePadded) {
  reg::RegistryCredentials c;
  c.username = "u";
  c.password = "p>?";
  c.auth = "never sent";
  c.serveraddress = "127.0.0.1:5000";
  auto header = reg::registry_auth_header(c);
  ASSERT_TRUE(header.ok());
  auto json = tavrine::util::base64url_decode(*header);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"password":"p>?","serveraddress":"127.0.0.1:5000","username":"u"})");

  reg::RegistryCredentials token_only;
  token_only.auth = "dTpw";
  token_only.username = "u";
  EXPECT_EQ(*tavrine::util::base64url_decode(*reg::registry_auth_header(token_only)),
            R"({"auth":"dTpw","username":"u"})");
  EXPECT_EQ(*reg::registry_auth_header({}), tavrine::util::base64url_encode("{}"));
  // "?>" encodes to "Pz4" in both alphabets; "?" alone shows the URL-safe one.
  EXPECT_EQ(tavrine::util::base64url_encode("\xfb\xff"), "-_8=");

  reg::RegistryCredentials bad;
  bad.password = "\xff";
  EXPECT_FALSE(reg::registry_auth_header(bad).ok());
}

TEST(PullProgress, ErrorLines) {
  EXPECT_EQ(reg::pull_progress_error(R"({"status":"Downloading","progress":"[==>   ]"})"), std::nullopt);
  EXPECT_EQ(reg::pull_progress_error("not json"), std::nullopt);
  EXPECT_EQ(reg::pull_progress_error("   "), std::nullopt);
  EXPECT_EQ(reg::pull_progress_error(R"(  {"errorDetail":{"message":"blob unknown"},"error":"other"} )"),
            "blob unknown");
  EXPECT_EQ(reg::pull_progress_error(R"({"errorDetail":{"message":7},"error":"plain"})"), "plain");
  EXPECT_EQ(reg::pull_progress_error(R"({"error":{"x":1}})"), std::nullopt);
}

}  // namespace test_registry
