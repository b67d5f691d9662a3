// libFuzzer target: the ZIP entry-name rules. Whatever a name says, an
// accepted one stays below the bundle directory: relative, without "." or
// ".." components, and joined it names something inside the directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parts/deploy/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto p = tavrine::parts::deploy::bundle::safe_entry_path(name);
  (void)tavrine::parts::deploy::bundle::is_directory_entry(name);
  if (!p) return 0;
  if (p->is_absolute() || p->string().find('\0') != std::string::npos) std::abort();
  for (const auto& part : *p)
    if (part == ".." || part == "." || part.empty() || part == "/") std::abort();
  const std::filesystem::path base("/opt/velquor/programs/p");
  const auto joined = (base / *p).lexically_normal();
  const auto rel = joined.lexically_relative(base);
  if (!p->empty() && (rel.empty() || *rel.begin() == "..")) std::abort();
  return 0;
}
