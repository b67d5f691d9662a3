#pragma once
#include <array>
#include <string>
#include <string_view>

namespace tavrine::parts::capabilities {

inline constexpr std::string_view kVersion = "1.0.25";

// The capabilities of this build, in their order; authentication sends them.
inline constexpr std::array<std::string_view, 2> kCapabilities{"farbridge", "terminal"};

// "base+" and the capabilities joined with "+": "base+farbridge+terminal".
std::string variant_label();

// The three lines printed by the `version` command.
std::string version_text();

}  // namespace tavrine::parts::capabilities
