#pragma once
// The system's text for an errno value.
#include <string>
#include <system_error>

namespace tavrine::util {

inline std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace tavrine::util
