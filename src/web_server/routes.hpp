#pragma once
// The handlers behind the routes of WebServer::handle_request.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/cc_global.hpp"
#include "util/result.hpp"
#include "web_server/http.hpp"

namespace tavrine::web_server {

// The /apps body, or the error text to log.
boost::asio::awaitable<Result<std::string>> get_visible_apps_json();
boost::asio::awaitable<Response> apps_route();
boost::asio::awaitable<Response> state_route(parts::cc::cc_global::ConnectionMode mode);

boost::asio::awaitable<Response> accept_header_logo(const Request& request, BodySource& body);
boost::asio::awaitable<Response> serve_header_logo(const Request& request);
boost::asio::awaitable<Response> delete_header_logo();

}  // namespace tavrine::web_server
