#include "parts/cc/message.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "parts/cc/dispatcher.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::cc::cc_handler {

std::optional<MessageEnvelope> MessageEnvelope::parse(std::string_view text) {
  auto v = util::parse_json_strict(text);
  if (!v) return std::nullopt;
  if (v->is_object()) {
    const auto p = v->find("payload");
    const auto m = v->find("messageId");
    if (p == v->end() || m == v->end() || !p->is_string() || !m->is_string()) return std::nullopt;
    return MessageEnvelope{p->get<std::string>(), m->get<std::string>()};
  }
  if (v->is_array() && v->size() == 2 && (*v)[0].is_string() && (*v)[1].is_string())
    return MessageEnvelope{(*v)[0].get<std::string>(), (*v)[1].get<std::string>()};
  return std::nullopt;
}

Result<std::string> MessageEnvelope::decode_payload() const {
  auto bytes = util::base64_decode_checked(payload);
  if (!bytes) return make_err("Message envelope base64 decode error: " + bytes.error());
  if (auto bad = util::utf8_error(*bytes)) return make_err("Could not convert decoded bytes to utf8: " + *bad);
  return std::move(bytes).value();
}

std::string ack_frame(const std::string& message_id) {
  nlohmann::ordered_json ack;
  ack["ack"] = true;
  ack["messageId"] = message_id;
  return ack.dump();
}

bool should_acknowledge(std::string_view payload) {
  auto v = util::parse_json(payload);
  if (!v || !v->is_object()) return false;
  const auto t = v->find("type");
  if (t == v->end() || !t->is_string()) return false;
  // A type the agent does not know is acknowledged all the same: the message
  // was read, and delivering it again would change nothing.
  const auto* command_type = find_command_type(t->get_ref<const std::string&>());
  return command_type == nullptr || command_type->acknowledged;
}

std::string get_subscription_name(const std::function<std::uint32_t()>& draw) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  name.reserve(10);
  while (name.size() < 10) {
    const std::uint32_t index = draw() >> 26;
    if (index < kAlphabet.size()) name += kAlphabet[index];
  }
  return name;
}

std::string get_subscription_name() {
  return get_subscription_name([] {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the random generator failed");
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  });
}

}  // namespace tavrine::parts::cc::cc_handler
