#pragma once
#include <string>
#include <string_view>

namespace tavrine::util {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string form_urlencode(std::string_view text);

// The URL as it may appear in log lines and error texts: scheme, host, port
// and path, without user information, query or fragment (which may carry
// secrets). Unparsable input gives "<invalid URL>".
std::string redact_url(std::string_view url);

}  // namespace tavrine::util
