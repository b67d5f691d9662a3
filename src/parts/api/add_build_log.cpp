#include "parts/api/add_build_log.hpp"

#include <nlohmann/json.hpp>

#include "parts/api.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::api::add_build_log {
namespace {

std::string compact(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The answer's body for a failure line; empty when it is not text.
std::string body_text(const net::HttpResponse& response) {
  return util::is_valid_utf8(response.body) ? response.body : std::string();
}

boost::asio::awaitable<net::HttpResult> post(const std::string& base_url, const std::filesystem::path& config_path,
                                             std::string_view path, std::string body) {
  const AgentApi api(config::AgentConfig::create(config_path), base_url);
  net::HttpRequest request;
  request.method = "POST";
  request.url = api.url(path);
  request.headers = api.authenticated_headers();
  request.body = std::move(body);
  co_return co_await api.client().send(std::move(request));
}

struct StatusWords {
  std::string_view path;
  std::string_view noun;  // "failure" or "completion"
};

boost::asio::awaitable<Result<Unit>> set_status(const StatusWords& words, std::string build_id, std::string base_url,
                                                std::filesystem::path config_path) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["buildId"] = build_id;
  auto answer = co_await post(base_url, config_path, words.path, compact(body));
  if (!answer) co_return make_err(answer.error().message);
  if (answer->status == 200) {
    log::info(kLogTarget, "Informed cloud of build deployment {}.", words.noun);
  } else {
    log::error(kLogTarget, "Could not inform cloud of build deployment {}; {}, {}.", words.noun, answer->status,
               body_text(*answer));
  }
  co_return Unit{};
}

constexpr StatusWords kFailedWords{kFailedPath, "failure"};
constexpr StatusWords kCompletedWords{kCompletedPath, "completion"};

}  // namespace

boost::asio::awaitable<Result<Unit>> add_log_to_build_deployment(std::string build_id, std::string message,
                                                                 bool is_error, std::string base_url,
                                                                 std::filesystem::path config_path) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["buildId"] = build_id;
  body["buildLogType"] = is_error ? "error" : "info";
  body["message"] = "[Agent] " + message;
  auto answer = co_await post(base_url, config_path, kAddLogPath, compact(body));

  if (!answer) co_return make_err(answer.error().message);
  if (answer->status != 200) {
    log::error(kLogTarget, "Could not inform cloud of build log message; {}, {}: {}", answer->status,
               body_text(*answer), message);
    co_return Unit{};
  }
  log::info(kLogTarget, "Informed cloud of build log message: {}", message);
  // The failed status follows only an error line that the cloud took: the
  // cloud shows the build's reason from its log, so a failure without one is
  // never reported.
  if (is_error) (void)co_await mark_build_deployment_as_failed(build_id, base_url, config_path);
  co_return Unit{};
}

boost::asio::awaitable<Result<Unit>> mark_build_deployment_as_failed(std::string build_id, std::string base_url,
                                                                     std::filesystem::path config_path) {
  co_return co_await set_status(kFailedWords, std::move(build_id), std::move(base_url), std::move(config_path));
}

boost::asio::awaitable<Result<Unit>> mark_build_deployment_as_completed(std::string build_id, std::string base_url,
                                                                        std::filesystem::path config_path) {
  co_return co_await set_status(kCompletedWords, std::move(build_id), std::move(base_url), std::move(config_path));
}

}  // namespace tavrine::parts::api::add_build_log
