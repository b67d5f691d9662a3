#include "parts/capabilities.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavrine::parts::capabilities {

std::string variant_label() { return fmt::format("base+{}", fmt::join(kCapabilities, "+")); }

std::string version_text() {
  return fmt::format("{}\nvariant: {}\ncapabilities: {}\n", kVersion, variant_label(), fmt::join(kCapabilities, ","));
}

}  // namespace tavrine::parts::capabilities
