#include "parts/api.hpp"

#include <fmt/format.h>

#include "parts/capabilities.hpp"
#include "core/errors.hpp"
#include "core/terminal_identity.hpp"
#include "runtime/blocking.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::api {
namespace {

using errors::ErrorCode;
using nlohmann::json;

// Decoding helpers: every failure names the member and what was wrong.
Result<json> parse_object(std::string_view body) {
  if (!util::is_valid_utf8(body)) return make_err("the body is not valid UTF-8");
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return make_err(std::string(e.what()));
  }
  if (!doc.is_object()) return make_err("expected a JSON object");
  return doc;
}

std::string where(std::string_view name, std::string_view within) {
  return within.empty() ? fmt::format("`{}`", name) : fmt::format("`{}` in `{}`", name, within);
}

Result<std::string> required_text(const json& obj, std::string_view name, std::string_view within = {}) {
  const auto it = obj.find(name);
  if (it == obj.end()) return make_err(fmt::format("missing field {}", where(name, within)));
  if (!it->is_string()) return make_err(fmt::format("invalid type of {}: expected text", where(name, within)));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& obj, std::string_view name,
                                                 std::string_view within = {}) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return make_err(fmt::format("invalid type of {}: expected text", where(name, within)));
  return std::optional<std::string>(it->get<std::string>());
}

Result<const json*> required_object(const json& obj, std::string_view name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return make_err(fmt::format("missing field `{}`", name));
  if (!it->is_object()) return make_err(fmt::format("invalid type of `{}`: expected an object", name));
  return &*it;
}

#define VQ_TRY(var, expr)                        \
  auto var##_r = (expr);                         \
  if (!var##_r) return make_err(var##_r.error()); \
  auto var = std::move(var##_r).value()

Result<TerminalTunnelResponse> decode_terminal(const json& t) {
  constexpr std::string_view kIn = "terminalTunnel";
  TerminalTunnelResponse out;
  VQ_TRY(requests_channel, optional_text(t, "requestsChannel", kIn));
  VQ_TRY(requests_token, required_text(t, "requestsToken", kIn));
  VQ_TRY(responses_channel, optional_text(t, "responsesChannel", kIn));
  VQ_TRY(responses_token, required_text(t, "responsesToken", kIn));
  VQ_TRY(consume_ws_url, optional_text(t, "consumeWsUrl", kIn));
  VQ_TRY(produce_ws_url, optional_text(t, "produceWsUrl", kIn));
  out.requests_channel = std::move(requests_channel);
  out.requests_token = std::move(requests_token);
  out.responses_channel = std::move(responses_channel);
  out.responses_token = std::move(responses_token);
  out.consume_ws_url = std::move(consume_ws_url);
  out.produce_ws_url = std::move(produce_ws_url);
  return out;
}

std::string unhandled() { return errors::coded(ErrorCode::UnknownAuthenticationError); }

}  // namespace

Result<AuthorizeResponse> decode_authorize_response(std::string_view body) {
  VQ_TRY(doc, parse_object(body));
  AuthorizeResponse out;
  VQ_TRY(cc, required_object(doc, "commandAndControlChannel"));
  VQ_TRY(channel, required_text(*cc, "channel", "commandAndControlChannel"));
  VQ_TRY(token, required_text(*cc, "token", "commandAndControlChannel"));
  out.command_and_control_channel = {std::move(channel), std::move(token)};
  VQ_TRY(lt, required_object(doc, "lumivexTunnel"));
  VQ_TRY(consumer, required_text(*lt, "consumerToken", "lumivexTunnel"));
  VQ_TRY(producer, required_text(*lt, "producerToken", "lumivexTunnel"));
  out.lumivex_tunnel = {std::move(consumer), std::move(producer)};
  if (const auto it = doc.find("terminalTunnel"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return make_err("invalid type of `terminalTunnel`: expected an object");
    VQ_TRY(terminal, decode_terminal(*it));
    out.terminal_tunnel = std::move(terminal);
  }
  return out;
}

Result<AuthorizeError> decode_authorize_error(std::string_view body) {
  VQ_TRY(doc, parse_object(body));
  VQ_TRY(message, required_text(doc, "message"));
  return AuthorizeError{std::move(message)};
}

Result<std::vector<DeviceProgram>> decode_device_programs_response(std::string_view body) {
  VQ_TRY(doc, parse_object(body));
  const auto it = doc.find("programs");
  if (it == doc.end()) return make_err("missing field `programs`");
  if (!it->is_array()) return make_err("invalid type of `programs`: expected an array");
  std::vector<DeviceProgram> programs;
  programs.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& p = (*it)[i];
    const std::string within = fmt::format("programs[{}]", i);
    if (!p.is_object()) return make_err(fmt::format("invalid type of `{}`: expected an object", within));
    DeviceProgram program;
    VQ_TRY(id, required_text(p, "id", within));
    VQ_TRY(name, required_text(p, "name", within));
    program.id = std::move(id);
    program.name = std::move(name);
    if (const auto hr = p.find("hardRealtime"); hr != p.end() && !hr->is_null()) {
      if (!hr->is_boolean())
        return make_err(fmt::format("invalid type of `hardRealtime` in `{}`: expected a boolean", within));
      program.hard_realtime = hr->get<bool>();
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

#undef VQ_TRY

AgentApi::AgentApi(config::AgentConfig config, std::string base_url, std::chrono::milliseconds authorize_timeout,
                   std::filesystem::path file_root)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      authorize_timeout_(authorize_timeout),
      file_root_(std::move(file_root)) {}

net::Headers AgentApi::json_headers() {
  return {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

net::Headers AgentApi::authenticated_headers() const {
  auto headers = json_headers();
  headers.emplace_back("Agent-Id", config_.get_agent_id());
  headers.emplace_back("Agent-Secret", config_.get_agent_secret());
  return headers;
}

nlohmann::ordered_json AgentApi::authentication_body() const {
  // The order of these steps decides which fatal error ends the process when
  // several apply. The facts are kept between calls where they cannot have
  // changed; `uname` runs each time.
  const std::string operating_system = system_info::remembered_operating_system_name(file_root_);
  const std::string architecture(kArchitecture);
  const std::string machine_id = system_info::remembered_machine_id(file_root_);

  std::string device_info;
  std::string kernel_config;
  if (auto uname = system_info::get_uname_info(); !uname) {
    log::debug(kLogTarget, "Error fetching uname info: {}", uname.error());
  } else {
    device_info = std::move(uname->all);
    if (auto kc = system_info::remembered_kernel_config(uname->release, file_root_); !kc) {
      log::debug(kLogTarget, "{}", kc.error());
    } else {
      kernel_config = std::move(kc).value();
    }
  }

  const std::string agent_id = config_.get_agent_id();
  const std::string agent_secret = config_.get_agent_secret();
  const std::string variant = capabilities::variant_label();
  // Computed last: it may create and store the terminal identity.
  const std::optional<std::string> noise_public_key = terminal_identity::ensure_public_key_hex(config_);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["agentId"] = agent_id;
  body["agentSecret"] = agent_secret;
  body["agentVersion"] = capabilities::kVersion;
  body["architecture"] = architecture;
  nlohmann::ordered_json caps = nlohmann::ordered_json::array();
  for (auto c : capabilities::kCapabilities) caps.push_back(c);
  body["capabilities"] = std::move(caps);
  body["deviceInfo"] = device_info;
  body["kernelConfig"] = kernel_config;
  body["machineId"] = machine_id;
  if (noise_public_key) body["noisePublicKey"] = *noise_public_key;
  body["operatingSystem"] = operating_system;
  body["variant"] = variant;
  return body;
}

boost::asio::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
  std::string body = co_await runtime::run_blocking([this] {
    return authentication_body().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
  net::HttpRequest request;
  request.method = "POST";
  request.url = url(kAuthenticatePath);
  request.headers = json_headers();
  request.body = std::move(body);
  request.timeout = authorize_timeout_;
  auto answer = co_await client_.send(std::move(request));
  // A request that was not sent, or got no complete answer, leaves no line.
  if (!answer) co_return std::nullopt;

  const auto& response = *answer;
  if (response.status == 200) {
    auto decoded = decode_authorize_response(response.body);
    if (!decoded) {
      log::error(kLogTarget, "{}. Could not decode authenticate response body: {}", unhandled(), decoded.error());
      co_return std::nullopt;
    }
    co_return std::move(decoded).value();
  }
  if (response.status == 401) {
    if (auto err = decode_authorize_error(response.body)) {
      log::debug(kLogTarget, "Error: {}", err->message);
    } else {
      log::debug(kLogTarget, "Error: 401 with an undecodable body: {}", err.error());
    }
    co_return std::nullopt;
  }
  log::debug(kLogTarget, "Error: {}, {}. Dest: {}", response.status, unhandled(), base_url_);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
  net::HttpRequest request;
  request.method = "GET";
  request.url = url(kProgramsPath);
  request.headers = authenticated_headers();
  auto answer = co_await client_.send(std::move(request));
  if (!answer) {
    log::error(kLogTarget, "Error: {}", unhandled());
    co_return std::nullopt;
  }
  const auto& response = *answer;
  if (response.status == 200) {
    auto decoded = decode_device_programs_response(response.body);
    if (!decoded) {
      log::error(kLogTarget, "{}. Could not decode programs response body: {}", unhandled(), decoded.error());
      co_return std::nullopt;
    }
    co_return std::move(decoded).value();
  }
  if (response.status == 401) {
    if (auto err = decode_authorize_error(response.body)) {
      log::error(kLogTarget, "Error: {}", err->message);
    } else {
      log::error(kLogTarget, "Error: 401 with an undecodable body: {}", err.error());
    }
    co_return std::nullopt;
  }
  log::error(kLogTarget, "Error: {}", unhandled());
  co_return std::nullopt;
}

boost::asio::awaitable<Result<Unit>> AgentApi::notify_relay_changes_completed() const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url(kRelayChangesCompletedPath);
  request.headers = authenticated_headers();
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return make_err(answer.error().message);
  if (answer->status == 200) {
    log::info(kLogTarget, "Informed cloud that the latest relay configuration requests have been met.");
    co_return Unit{};
  }
  log::error(kLogTarget, "{}", unhandled());
  co_return make_err(std::string(kRelayChangesError));
}

}  // namespace tavrine::parts::api
