#include "parts/manifest.hpp"

#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrine::parts::manifest {

using nlohmann::json;

namespace {

// How a field may be missing: never, absent or null (empty), or absent only
// (an empty map; an explicit null is refused).
enum class Presence { Required, Optional, DefaultsEmpty };

struct Field {
  const char* key;
  Presence presence;
  std::function<Result<Unit>(const json&)> read;
};

Result<Unit> fail(std::string text) { return make_err(std::move(text)); }

Result<Unit> read_present(const Field& f, const json& value) {
  if (value.is_null() && f.presence == Presence::Optional) return Unit{};
  auto r = f.read(value);
  if (!r) return fail(fmt::format("{}: {}", f.key, r.error()));
  return Unit{};
}

// One record in either form. Members that are not fields are ignored.
Result<Unit> read_record(const json& value, std::string_view record, const std::vector<Field>& fields) {
  if (value.is_object()) {
    for (const auto& f : fields) {
      const auto it = value.find(f.key);
      if (it == value.end()) {
        if (f.presence == Presence::Required) return fail(fmt::format("{}: missing field `{}`", record, f.key));
        continue;
      }
      if (auto r = read_present(f, *it); !r) return r;
    }
    return Unit{};
  }
  if (value.is_array()) {
    if (value.size() > fields.size())
      return fail(fmt::format("{}: array of {} elements, at most {} expected", record, value.size(), fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (i >= value.size()) {
        // Only a defaulted last field may be left off the end.
        if (f.presence == Presence::DefaultsEmpty && i + 1 == fields.size()) continue;
        return fail(fmt::format("{}: array of {} elements, {} expected", record, value.size(), fields.size()));
      }
      if (auto r = read_present(f, value[i]); !r) return r;
    }
    return Unit{};
  }
  return fail(fmt::format("{}: expected an object or an array, found {}", record, value.type_name()));
}

std::function<Result<Unit>(const json&)> text(std::string& out) {
  return [&out](const json& v) -> Result<Unit> {
    if (!v.is_string()) return fail(fmt::format("expected a string, found {}", v.type_name()));
    out = v.get<std::string>();
    return Unit{};
  };
}

std::function<Result<Unit>(const json&)> opt_text(std::optional<std::string>& out) {
  return [&out](const json& v) -> Result<Unit> {
    if (!v.is_string()) return fail(fmt::format("expected a string, found {}", v.type_name()));
    out = v.get<std::string>();
    return Unit{};
  };
}

std::function<Result<Unit>(const json&)> boolean(bool& out) {
  return [&out](const json& v) -> Result<Unit> {
    if (!v.is_boolean()) return fail(fmt::format("expected a boolean, found {}", v.type_name()));
    out = v.get<bool>();
    return Unit{};
  };
}

std::function<Result<Unit>(const json&)> string_map(std::map<std::string, std::string>& out) {
  return [&out](const json& v) -> Result<Unit> {
    if (!v.is_object()) return fail(fmt::format("expected an object, found {}", v.type_name()));
    std::map<std::string, std::string> m;
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) return fail(fmt::format("value of `{}` is not a string", k));
      m[k] = e.get<std::string>();
    }
    out = std::move(m);
    return Unit{};
  };
}

Result<Unit> read_registry(const json& v, DeploymentManifestRegistry& r) {
  return read_record(v, "registry", {{"host", Presence::Required, text(r.host)},
                                     {"username", Presence::Required, text(r.username)},
                                     {"password", Presence::Required, text(r.password)}});
}

Result<Unit> read_program(const json& v, DeploymentManifestProgram& p) {
  return read_record(v, "program",
                     {{"id", Presence::Required, text(p.id)},
                      {"name", Presence::Required, text(p.name)},
                      {"bundleUrl", Presence::Optional, opt_text(p.bundle_url)},
                      {"imageName", Presence::Required, text(p.image_name)},
                      {"environmentVariables", Presence::DefaultsEmpty, string_map(p.environment_variables)}});
}

Result<Unit> read_accessibility(const json& v, DeploymentManifestAccessibility& a) {
  return read_record(v, "accessibility",
                     {{"isVisibleOnDeviceAppScreen", Presence::Required, boolean(a.is_visible_on_device_app_screen)},
                      {"deviceScreenAppUrl", Presence::Optional, opt_text(a.device_screen_app_url)},
                      {"appIcon", Presence::Optional, opt_text(a.app_icon)}});
}

Result<Unit> read_credentials(const json& v, ExternalContainerImageCredentials& c) {
  return read_record(v, "credentials",
                     {{"username", Presence::Optional, opt_text(c.username)},
                      {"accessToken", Presence::Optional, opt_text(c.access_token)},
                      {"awsAccountId", Presence::Optional, opt_text(c.aws_account_id)},
                      {"region", Presence::Optional, opt_text(c.region)},
                      {"awsAccessKeyId", Presence::Optional, opt_text(c.aws_access_key_id)},
                      {"awsSecretAccessKey", Presence::Optional, opt_text(c.aws_secret_access_key)},
                      {"clientId", Presence::Optional, opt_text(c.client_id)},
                      {"clientSecret", Presence::Optional, opt_text(c.client_secret)}});
}

Result<Unit> read_image_source(const json& v, ExternalContainerImageSource& s) {
  auto credentials = [&s](const json& c) -> Result<Unit> {
    ExternalContainerImageCredentials out;
    if (auto r = read_credentials(c, out); !r) return r;
    s.credentials = std::move(out);
    return Unit{};
  };
  return read_record(v, "imageSource",
                     {{"provider", Presence::Required, text(s.provider)},
                      {"registryHost", Presence::Required, text(s.registry_host)},
                      {"repositoryPath", Presence::Required, text(s.repository_path)},
                      {"imageTag", Presence::Required, text(s.image_tag)},
                      {"imageReference", Presence::Required, text(s.image_reference)},
                      {"credentials", Presence::Optional, credentials}});
}

}  // namespace

bool is_valid_program_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id != "log_positions" &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

Result<DeploymentManifest> read_deployment_manifest(const json& data) {
  DeploymentManifest m;
  auto registry = [&m](const json& v) -> Result<Unit> {
    DeploymentManifestRegistry r;
    if (auto ok = read_registry(v, r); !ok) return ok;
    m.registry = std::move(r);
    return Unit{};
  };
  auto program = [&m](const json& v) { return read_program(v, m.program); };
  auto image_source = [&m](const json& v) -> Result<Unit> {
    ExternalContainerImageSource s;
    if (auto ok = read_image_source(v, s); !ok) return ok;
    m.image_source = std::move(s);
    return Unit{};
  };
  auto accessibility = [&m](const json& v) { return read_accessibility(v, m.accessibility); };
  auto r = read_record(data, "manifest",
                       {{"deploymentType", Presence::Optional, opt_text(m.deployment_type)},
                        {"deviceName", Presence::Required, text(m.device_name)},
                        {"buildId", Presence::Required, text(m.build_id)},
                        {"registry", Presence::Optional, registry},
                        {"program", Presence::Required, program},
                        {"imageSource", Presence::Optional, image_source},
                        {"accessibility", Presence::Required, accessibility}});
  if (!r) return make_err(r.error());
  if (!is_valid_program_id(m.program.id)) return make_err("program.id: not one plain path component");
  return m;
}

}  // namespace tavrine::parts::manifest
