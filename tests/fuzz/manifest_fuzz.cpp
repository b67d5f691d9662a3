// libFuzzer target: the deployment manifest reader on arbitrary JSON. A
// manifest it accepts always carries a usable program id; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parts/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto m = tavrine::parts::manifest::read_deployment_manifest(value);
  if (m.ok() && !tavrine::parts::manifest::is_valid_program_id(m->program.id)) std::abort();
  return 0;
}
