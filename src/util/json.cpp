#include "util/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace tavrine::util {

Result<nlohmann::json> read_json_strict(std::string_view text, JsonFaultOrder order) {
  using json = nlohmann::json;
  std::vector<std::set<std::string>> open_objects;  // the members met so far in each open object
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  auto repeated = [&] { return make_err("duplicate field `" + *duplicate + "`"); };
  try {
    json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (duplicate) return repeated();
    return value;
  } catch (const json::exception& e) {
    if (duplicate && order == JsonFaultOrder::RepeatedMemberFirst) return repeated();
    return make_err(std::string(e.what()));
  }
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  auto value = read_json_strict(text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tavrine::util
