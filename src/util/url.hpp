#pragma once
#include <string>
#include <string_view>

namespace tavrine::util {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string form_urlencode(std::string_view text);

}  // namespace tavrine::util
