// libFuzzer target for the relay tunnel's message decoder: consumer text from
// the message service. Decoding must never crash; whatever decodes must
// write back to a record that decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parts/lumivex/messages.hpp"
#include "util/base64.hpp"

using namespace tavrine::parts::lumivex;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const TunnelMessage& a, const TunnelMessage& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<TunnelRequest>(&a)) {
    const auto& y = std::get<TunnelRequest>(b);
    return x->request_id == y.request_id && x->guid == y.guid && x->forward_url == y.forward_url &&
           x->method == y.method && x->path == y.path && x->headers == y.headers && x->body == y.body;
  }
  const auto& x = std::get<TunnelResponse>(a);
  const auto& y = std::get<TunnelResponse>(b);
  return x.request_id == y.request_id && x.status == y.status && x.headers == y.headers &&
         x.header_pairs == y.header_pairs && x.body == y.body;
}

void round_trip(const TunnelMessage& m, const std::string& message_id) {
  const std::string record = serialize(m);
  const std::string again =
      nlohmann::json{{"payload", tavrine::util::base64_encode(record)}, {"messageId", message_id}}.dump();
  auto back = unwrap_from_pulsar(again);
  check(back.ok());
  check(back->message_id == message_id);
  check(same(m, back->message));
  const std::string id = std::visit([](const auto& v) { return v.request_id; }, m);
  const std::string wrapped = wrap_for_pulsar(m, id);
  auto j = nlohmann::json::parse(wrapped, nullptr, false);
  check(!j.is_discarded() && j.is_object() && j["context"] == id);
  check(ack_text(message_id).size() > message_id.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input as a whole consumer text...
  if (auto u = unwrap_from_pulsar(text)) round_trip(u->message, u->message_id);
  // ...and as the record inside a well-formed envelope.
  const std::string wrapped =
      nlohmann::json{{"payload", tavrine::util::base64_encode(text)}, {"messageId", "fuzz"}}.dump();
  if (auto u = unwrap_from_pulsar(wrapped)) round_trip(u->message, u->message_id);
  return 0;
}
