#pragma once
// The deployment manifest: the cloud's order to deploy one program, read from
// the `data` of a "deploy:advise" command. Each record may come as a JSON
// object (by key) or as a JSON array (by position, in declaration order).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace tavrine::parts::manifest {

inline constexpr std::string_view kExternalContainerImage = "external-container-image";

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::optional<std::string> bundle_url;  // `bundleUrl`
  std::string image_name;                 // `imageName`
  std::map<std::string, std::string> environment_variables;  // `environmentVariables`
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;         // `isVisibleOnDeviceAppScreen`
  std::optional<std::string> device_screen_app_url;    // `deviceScreenAppUrl`
  std::optional<std::string> app_icon;                 // `appIcon`
};

struct ExternalContainerImageCredentials {
  std::optional<std::string> username;
  std::optional<std::string> access_token;           // `accessToken`
  std::optional<std::string> aws_account_id;         // `awsAccountId`
  std::optional<std::string> region;
  std::optional<std::string> aws_access_key_id;      // `awsAccessKeyId`
  std::optional<std::string> aws_secret_access_key;  // `awsSecretAccessKey`
  std::optional<std::string> client_id;              // `clientId`
  std::optional<std::string> client_secret;          // `clientSecret`
};

struct ExternalContainerImageSource {
  std::string provider;
  std::string registry_host;    // `registryHost`
  std::string repository_path;  // `repositoryPath`
  std::string image_tag;        // `imageTag`
  std::string image_reference;  // `imageReference`
  std::optional<ExternalContainerImageCredentials> credentials;
};

struct DeploymentManifest {
  std::optional<std::string> deployment_type;  // `deploymentType`
  std::string device_name;                     // `deviceName`
  std::string build_id;                        // `buildId`
  std::optional<DeploymentManifestRegistry> registry;
  DeploymentManifestProgram program;
  std::optional<ExternalContainerImageSource> image_source;  // `imageSource`
  DeploymentManifestAccessibility accessibility;

  bool is_external_container_image() const { return deployment_type && *deployment_type == kExternalContainerImage; }
};

// True when the id is one plain path component that names no directory of
// the agent's own: not empty, not "." or "..", no "/" or NUL, not "log_positions".
bool is_valid_program_id(std::string_view id);

// Reads the manifest from the command's `data` (null when absent). The error
// says where reading stopped; it is for tests and diagnostics only, since it
// may quote the manifest's values.
Result<DeploymentManifest> read_deployment_manifest(const nlohmann::json& data);

}  // namespace tavrine::parts::manifest
