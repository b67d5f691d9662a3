#pragma once
// Byte strings from the wire shown as text.

#include <string>

#include "edge_terminal/result.hpp"

namespace edge_terminal {

// The bytes read as UTF-8; each maximal invalid sequence becomes U+FFFD.
std::string lossy_utf8(ByteView bytes);

}  // namespace edge_terminal
