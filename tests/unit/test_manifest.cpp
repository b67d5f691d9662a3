#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parts/manifest.hpp"

namespace test_manifest {

using namespace tavrine::parts::manifest;
using nlohmann::json;

namespace {

json minimal_object() {
  return json::parse(R"({
    "deviceName": "dev-1", "buildId": "b-1",
    "program": {"id": "p1", "name": "One", "imageName": "img:1"},
    "accessibility": {"isVisibleOnDeviceAppScreen": true}
  })");
}

json full_array() {
  // deploymentType, deviceName, buildId, registry (null), program (4 elements),
  // imageSource (6, null credentials), accessibility (bool and two nulls)
  return json::parse(R"([
    "external-container-image", "dev-2", "b-2", null,
    ["p2", "Two", null, "img:2"],
    ["docker-hub", "docker.io", "library/nginx", "1.25", "nginx:1.25", null],
    [false, null, null]
  ])");
}

}  // namespace

TEST(DeploymentManifest, ReadsTheMinimalObject) {
  auto m = read_deployment_manifest(minimal_object());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->deployment_type);
  EXPECT_EQ(m->device_name, "dev-1");
  EXPECT_EQ(m->build_id, "b-1");
  EXPECT_FALSE(m->registry);
  EXPECT_FALSE(m->image_source);
  EXPECT_EQ(m->program.id, "p1");
  EXPECT_EQ(m->program.image_name, "img:1");
  EXPECT_FALSE(m->program.bundle_url);
  EXPECT_TRUE(m->program.environment_variables.empty());
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_FALSE(m->accessibility.device_screen_app_url);
  EXPECT_FALSE(m->accessibility.app_icon);
  EXPECT_FALSE(m->is_external_container_image());
}

TEST(DeploymentManifest, ReadsTheArrayForm) {
  auto m = read_deployment_manifest(full_array());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->is_external_container_image());
  EXPECT_EQ(m->device_name, "dev-2");
  EXPECT_FALSE(m->registry);
  EXPECT_EQ(m->program.id, "p2");
  EXPECT_TRUE(m->program.environment_variables.empty());
  ASSERT_TRUE(m->image_source);
  EXPECT_EQ(m->image_source->image_reference, "nginx:1.25");
  EXPECT_FALSE(m->image_source->credentials);
  EXPECT_FALSE(m->accessibility.is_visible_on_device_app_screen);
}

TEST(DeploymentManifest, ReadsEveryField) {
  auto j = minimal_object();
  j["deploymentType"] = "External-Container-Image";
  j["registry"] = json::array({"reg.example/", "u", "pw"});
  j["program"]["bundleUrl"] = "https://b.example/x.zip";
  j["program"]["environmentVariables"] = {{"A", "1=2 3"}, {"B", ""}};
  j["program"]["extra"] = 5;
  j["accessibility"]["deviceScreenAppUrl"] = "";
  j["accessibility"]["appIcon"] = "icon.png";
  j["imageSource"] = {{"provider", "amazon-ecr"}, {"registryHost", "h"}, {"repositoryPath", "r"},
                      {"imageTag", "t"}, {"imageReference", "h/r:t"},
                      {"credentials", {{"awsAccountId", "1"}, {"region", "eu"}, {"clientSecret", nullptr}}}};
  auto m = read_deployment_manifest(j);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->is_external_container_image());  // letter case matters
  ASSERT_TRUE(m->registry);
  EXPECT_EQ(m->registry->host, "reg.example/");
  EXPECT_EQ(m->registry->password, "pw");
  EXPECT_EQ(m->program.bundle_url, "https://b.example/x.zip");
  EXPECT_EQ(m->program.environment_variables.at("A"), "1=2 3");
  EXPECT_EQ(m->accessibility.device_screen_app_url, "");
  EXPECT_EQ(m->accessibility.app_icon, "icon.png");
  ASSERT_TRUE(m->image_source && m->image_source->credentials);
  EXPECT_EQ(m->image_source->credentials->region, "eu");
  EXPECT_FALSE(m->image_source->credentials->client_secret);
  EXPECT_FALSE(m->image_source->credentials->username);
}

TEST(DeploymentManifest, RefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool object_form = true;
  };
  const std::vector<Case> cases = {
      {"null data", [](json& j) { j = nullptr; }},
      {"a string", [](json& j) { j = "manifest"; }},
      {"no deviceName", [](json& j) { j.erase("deviceName"); }},
      {"no program", [](json& j) { j.erase("program"); }},
      {"no accessibility", [](json& j) { j.erase("accessibility"); }},
      {"null buildId", [](json& j) { j["buildId"] = nullptr; }},
      {"numeric buildId", [](json& j) { j["buildId"] = 5; }},
      {"visibility as a string", [](json& j) { j["accessibility"]["isVisibleOnDeviceAppScreen"] = "true"; }},
      {"environment null", [](json& j) { j["program"]["environmentVariables"] = nullptr; }},
      {"environment with a number", [](json& j) { j["program"]["environmentVariables"] = {{"A", 1}}; }},
      {"registry without password", [](json& j) { j["registry"] = {{"host", "h"}, {"username", "u"}}; }},
      {"program id empty", [](json& j) { j["program"]["id"] = ""; }},
      {"program id ..", [](json& j) { j["program"]["id"] = ".."; }},
      {"program id .", [](json& j) { j["program"]["id"] = "."; }},
      {"program id log_positions", [](json& j) { j["program"]["id"] = "log_positions"; }},
      {"program id with /", [](json& j) { j["program"]["id"] = "a/b"; }},
      {"program id with NUL", [](json& j) { j["program"]["id"] = std::string("a\0b", 3); }},
      {"array of six", [](json& j) { j.erase(j.size() - 1); }, false},
      {"array of eight", [](json& j) { j.push_back(nullptr); }, false},
      {"accessibility of two", [](json& j) { j[6] = json::array({true, nullptr}); }, false},
      {"program of three", [](json& j) { j[4] = json::array({"p", "n", nullptr}); }, false},
      {"registry left out of the middle", [](json& j) { j.erase(3); }, false},
      {"credentials of nine", [](json& j) { j[5][5] = json(std::vector<json>(9, nullptr)); }, false},
  };
  for (const auto& c : cases) {
    json j = c.object_form ? minimal_object() : full_array();
    c.change(j);
    EXPECT_FALSE(read_deployment_manifest(j).ok()) << c.what;
  }
}

TEST(DeploymentManifest, AcceptsOptionalNullsAndMixedForms) {
  auto j = minimal_object();
  j["deploymentType"] = nullptr;
  j["registry"] = nullptr;
  j["program"] = json::array({"p3", "Three", "https://x/y.zip", "img", json::object()});
  j["accessibility"] = json::array({true, "http://localhost:1", nullptr});
  j["imageSource"] = nullptr;
  auto m = read_deployment_manifest(j);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->deployment_type);
  EXPECT_EQ(m->program.id, "p3");
  EXPECT_EQ(m->accessibility.device_screen_app_url, "http://localhost:1");
  // A key given twice counts once, with its last value.
  auto twice = read_deployment_manifest(json::parse(
      R"({"deviceName":"a","deviceName":"b","buildId":"b","program":["p","n",null,"i"],"accessibility":[true,null,null]})"));
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(twice->device_name, "b");
}

}  // namespace test_manifest
