#include <boost/beast/core/string.hpp>

#include "util/log.hpp"
#include "util/utf8.hpp"
#include "web_server/embedded.hpp"
#include "web_server/routes.hpp"
#include "web_server/server.hpp"

namespace tavrine::web_server {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kHeaderLogoRoute = "/device-assets/header-logo";

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// A state-changing request from another site is refused. A browser names
// the page's origin in Origin, and only a page of this very origin may
// write: Sec-Fetch-Site cannot stand in for that, because a page on another
// port of this device counts as "same-site", and an origin that differs from
// Host is foreign whatever that header claims. Clients that send neither
// Sec-Fetch-Site nor Origin (command-line tools, the relay) pass.
bool cross_site(const Request& req) {
  const auto m = req.method();
  if (m != http::verb::post && m != http::verb::put && m != http::verb::delete_) return false;
  if (auto site = req.find("Sec-Fetch-Site"); site != req.end() && iequals(site->value(), "cross-site")) return true;
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  auto host = req.find(http::field::host);
  if (host == req.end()) return true;
  const std::string_view o = origin->value();
  const auto sep = o.find("://");
  if (sep == std::string_view::npos) return true;  // "null" and the like
  const std::string_view scheme = o.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return true;
  return !iequals(o.substr(sep + 3), host->value());
}

}  // namespace

Response plain(unsigned status, std::string_view text) {
  Response r = bare(status, std::string(text));
  r.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  return r;
}

Response bare(unsigned status, std::string body) {
  Response r;
  r.msg.result(status);
  r.msg.body() = std::move(body);
  return r;
}

std::string target_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(0, target.find('?')));
  const auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && target.find('/') > scheme_end) {
    std::string_view rest = target.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  }
  return {};
}

asio::awaitable<Response> WebServer::handle_request(std::shared_ptr<WebServer> server, const Request& req,
                                                    BodySource& body) {
  const std::string path = target_path(req.target());
  if (cross_site(req)) {
    log::warn(kLogTarget, "Refused a cross-site {} request for {}", std::string(req.method_string()),
              util::utf8_lossy(path));
    co_return plain(403, "Cross-site requests are not allowed");
  }
  if (path == "/") {
    const auto index = find_embedded("index.html");
    if (!index) {
      log::error(kLogTarget, "Error reading index.html");
      co_return bare(500, "Internal Server Error");
    }
    co_return bare(200, util::utf8_lossy(index->bytes));
  }
  if (path == "/apps") co_return co_await apps_route();
  if (path == "/state") co_return co_await state_route(server->connection_mode);
  if (path == kHeaderLogoRoute) {
    switch (req.method()) {
      case http::verb::get:
      case http::verb::head: co_return co_await serve_header_logo(req);
      case http::verb::post:
      case http::verb::put: co_return co_await accept_header_logo(req, body);
      case http::verb::delete_: co_return co_await delete_header_logo();
      default: co_return plain(405, "Method not allowed");
    }
  }
  const std::string_view key = std::string_view(path).substr(path.empty() ? 0 : 1);
  if (const auto file = find_embedded(key)) {
    Response r = bare(200, std::string(file->bytes));
    r.msg.set(http::field::content_type, content_type_for(key));
    co_return r;
  }
  log::error(kLogTarget, "File not found: {}", util::utf8_lossy(path));
  co_return bare(404, "Not Found");
}

}  // namespace tavrine::web_server
