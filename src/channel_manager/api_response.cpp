#include "channel_manager/api_response.hpp"

#include "util/json.hpp"

namespace tavrine::channel_manager::api_response {

using nlohmann::json;

namespace {

// One text field, from an object by name or from a positional array by index.
Result<std::string> text_field(const json& record, std::string_view name, std::size_t index) {
  const json* field = nullptr;
  if (record.is_object()) {
    const auto it = record.find(std::string(name));
    if (it == record.end()) return make_err("missing field `" + std::string(name) + "`");
    field = &*it;
  } else {
    field = &record.at(index);
  }
  if (!field->is_string())
    return make_err("invalid type: " + std::string(field->type_name()) + ", expected a string for `" +
                    std::string(name) + "`");
  return field->get<std::string>();
}

Result<Unit> check_shape(const json& record, std::string_view what, std::size_t fields) {
  if (record.is_object()) return Unit{};
  if (record.is_array()) {
    if (record.size() != fields)
      return make_err("invalid length " + std::to_string(record.size()) + ", expected " + std::string(what) +
                      " with " + std::to_string(fields) + " elements");
    return Unit{};
  }
  return make_err("invalid type: " + std::string(record.type_name()) + ", expected " + std::string(what));
}

Result<ChannelType> decode_channel_type(const json& value) {
  if (auto shape = check_shape(value, "struct ChannelType", 2); !shape) return make_err(shape.error());
  auto type = text_field(value, "type", 0);
  if (!type) return make_err(type.error());
  auto program_id = text_field(value, "programId", 1);
  if (!program_id) return make_err(program_id.error());
  return ChannelType{std::move(*type), std::move(*program_id)};
}

}  // namespace

std::string program_log_channel_name(std::string_view program_id) {
  return std::string(kProgramLogChannelPrefix) + std::string(program_id);
}

Result<ChannelGrant> decode_channel_grant(const json& value) {
  if (auto shape = check_shape(value, "struct ChannelGrant", 3); !shape) return make_err(shape.error());
  auto url = text_field(value, "url", 0);
  if (!url) return make_err(url.error());
  auto name = text_field(value, "channelName", 1);
  if (!name) return make_err(name.error());
  const json* type_value = nullptr;
  if (value.is_object()) {
    const auto it = value.find("channelType");
    if (it == value.end()) return make_err("missing field `channelType`");
    type_value = &*it;
  } else {
    type_value = &value.at(2);
  }
  auto type = decode_channel_type(*type_value);
  if (!type) return make_err(type.error());
  return ChannelGrant{std::move(*url), std::move(*name), std::move(*type)};
}

Result<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body) {
  auto parsed = util::read_json_strict(body);
  if (!parsed) return make_err(parsed.error());
  if (!parsed->is_array())
    return make_err("invalid type: " + std::string(parsed->type_name()) + ", expected a sequence");
  std::vector<ChannelGrant> grants;
  grants.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto grant = decode_channel_grant((*parsed)[i]);
    if (!grant) return make_err("grant " + std::to_string(i) + ": " + grant.error());
    grants.push_back(std::move(*grant));
  }
  return grants;
}

}  // namespace tavrine::channel_manager::api_response
