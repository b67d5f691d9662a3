#include "util/json_reader.hpp"

#include <set>
#include <string>
#include <vector>

namespace tavrine::parts::cc::program_logs {

Result<nlohmann::json> read_json_unique_members(std::string_view text) {
  using json = nlohmann::json;
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  bool found_duplicate = false;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !found_duplicate) {
          found_duplicate = true;
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (found_duplicate) return make_err("duplicate field `" + duplicate + "`");
    return value;
  } catch (const json::exception& e) {
    return make_err(std::string(e.what()));
  }
}

}  // namespace tavrine::parts::cc::program_logs
