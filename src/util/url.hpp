#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tavrine::util {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string form_urlencode(std::string_view text);

// The URL as it may appear in log lines and error texts: scheme, host, port
// and path, without user information, query or fragment (which may carry
// secrets). Unparsable input gives "<invalid URL>".
std::string redact_url(std::string_view url);

// The URL of a topic's socket at a message gateway: `gateway`, each path
// segment after a "/", then "?" and the query's name=value pairs in order,
// joined by "&", each value form-encoded. The error `refusal` when a segment
// would not stay in the path (it holds "?" or "#") or the result is no URI
// without a query and fragment before its own query is added.
Result<std::string> gateway_url(std::string_view gateway, std::initializer_list<std::string_view> segments,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> query,
                                std::string_view refusal);

// A producer's socket: gateway "/" topic "?token=" token.
Result<std::string> producer_url(std::string_view gateway, std::string_view topic, std::string_view token);

}  // namespace tavrine::util
