#include "parts/lumivex/messages.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace tavrine::parts::lumivex {

namespace {

using nlohmann::json;

// JSON that came from outside: a member given twice, trailing text or bytes
// that are not UTF-8 make it an error with the reader's own words; a member
// given twice before the text breaks off is what the error names.
Result<json> parse_strict(std::string_view text) {
  return util::read_json_strict(text, util::JsonFaultOrder::RepeatedMemberFirst);
}

std::string_view type_name(const json& v) { return v.type_name(); }

Result<std::string> required_string(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return make_err(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return make_err(fmt::format("invalid type: {} for `{}`, expected a string", type_name(*it), name));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return make_err(fmt::format("invalid type: {} for `{}`, expected a string or null", type_name(*it), name));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::map<std::string, std::string>> string_map(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return make_err(fmt::format("missing field `{}`", name));
  if (!it->is_object()) return make_err(fmt::format("invalid type: {} for `{}`, expected a map", type_name(*it), name));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return make_err(fmt::format("invalid type: {} in `{}`, expected a string", type_name(v), name));
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Result<TunnelMessage> read_request(const json& obj) {
  TunnelRequest r;
  for (auto [field, target] : {std::pair{"request_id", &r.request_id}, std::pair{"guid", &r.guid},
                               std::pair{"forward_url", &r.forward_url}, std::pair{"method", &r.method},
                               std::pair{"path", &r.path}}) {
    auto v = required_string(obj, field);
    if (!v) return make_err(v.error());
    *target = std::move(v).value();
  }
  auto headers = string_map(obj, "headers");
  if (!headers) return make_err(headers.error());
  r.headers = std::move(headers).value();
  auto body = optional_string(obj, "body");
  if (!body) return make_err(body.error());
  r.body = std::move(body).value();
  return TunnelMessage(std::move(r));
}

Result<TunnelMessage> read_response(const json& obj) {
  TunnelResponse r;
  auto id = required_string(obj, "request_id");
  if (!id) return make_err(id.error());
  r.request_id = std::move(id).value();
  auto st = obj.find("status");
  if (st == obj.end()) return make_err("missing field `status`");
  if (!st->is_number_integer()) return make_err(fmt::format("invalid type: {} for `status`, expected u16", type_name(*st)));
  if (st->is_number_unsigned()) {
    const auto v = st->get<std::uint64_t>();
    if (v > 65535) return make_err(fmt::format("invalid value: integer `{}`, expected u16", v));
    r.status = static_cast<std::uint16_t>(v);
  } else {
    return make_err(fmt::format("invalid value: integer `{}`, expected u16", st->get<std::int64_t>()));
  }
  auto headers = string_map(obj, "headers");
  if (!headers) return make_err(headers.error());
  r.headers = std::move(headers).value();
  if (auto hp = obj.find("header_pairs"); hp != obj.end() && !hp->is_null()) {
    if (!hp->is_array()) return make_err(fmt::format("invalid type: {} for `header_pairs`, expected a sequence", type_name(*hp)));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : *hp) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
        return make_err("invalid value in `header_pairs`, expected a tuple of 2 strings");
      pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
    r.header_pairs = std::move(pairs);
  }
  auto body = optional_string(obj, "body");
  if (!body) return make_err(body.error());
  r.body = std::move(body).value();
  return TunnelMessage(std::move(r));
}

Result<TunnelMessage> read_tunnel_message(std::string_view bytes) {
  auto parsed = parse_strict(bytes);
  if (!parsed) return make_err(parsed.error());
  const json& obj = *parsed;
  if (!obj.is_object()) return make_err(fmt::format("invalid type: {}, expected internally tagged enum TunnelMessage", type_name(obj)));
  auto type = obj.find("type");
  if (type == obj.end()) return make_err("missing field `type`");
  if (!type->is_string()) return make_err(fmt::format("invalid type: {} for `type`, expected a variant name", type_name(*type)));
  const auto& t = type->get_ref<const std::string&>();
  if (t == "request") return read_request(obj);
  if (t == "response") return read_response(obj);
  return make_err(fmt::format("unknown variant `{}`, expected `request` or `response`", t));
}

void append_json_string(std::string& out, std::string_view text) {
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The record's text up to (not including) the body's value, and after it.
void append_response_head(std::string& out, const TunnelResponse& r) {
  out += R"({"type":"response","request_id":)";
  append_json_string(out, r.request_id);
  out += fmt::format(R"(,"status":{},"headers":{{)", r.status);
  bool first = true;
  for (const auto& [k, v] : r.headers) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, v);
  }
  out += '}';
  if (r.header_pairs) {
    out += R"(,"header_pairs":[)";
    first = true;
    for (const auto& [k, v] : *r.header_pairs) {
      if (!first) out += ',';
      first = false;
      out += '[';
      append_json_string(out, k);
      out += ',';
      append_json_string(out, v);
      out += ']';
    }
    out += ']';
  }
  out += R"(,"body":)";
}

std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

Result<Unwrapped> unwrap_from_pulsar(std::string_view text) {
  auto envelope = parse_strict(text);
  if (!envelope) return make_err(envelope.error());
  if (!envelope->is_object()) return make_err(fmt::format("invalid type: {}, expected struct PulsarConsumerMessage", type_name(*envelope)));
  auto payload = required_string(*envelope, "payload");
  if (!payload) return make_err(payload.error());
  auto message_id = required_string(*envelope, "messageId");
  if (!message_id) return make_err(message_id.error());
  auto bytes = util::base64_decode_checked(*payload);
  if (!bytes) return make_err(bytes.error());
  auto message = read_tunnel_message(*bytes);
  if (!message) return make_err(message.error());
  return Unwrapped{std::move(message).value(), std::move(message_id).value()};
}

std::string serialize(const TunnelMessage& message) {
  std::string out;
  if (const auto* r = std::get_if<TunnelResponse>(&message)) {
    out.reserve(256 + (r->body ? r->body->size() : 0));
    append_response_head(out, *r);
    if (r->body) {
      append_json_string(out, *r->body);
    } else {
      out += "null";
    }
    out += '}';
    return out;
  }
  const auto& q = std::get<TunnelRequest>(message);
  out += R"({"type":"request","request_id":)";
  append_json_string(out, q.request_id);
  for (auto [name, value] : {std::pair{"guid", &q.guid}, std::pair{"forward_url", &q.forward_url},
                             std::pair{"method", &q.method}, std::pair{"path", &q.path}}) {
    out += fmt::format(R"(,"{}":)", name);
    append_json_string(out, *value);
  }
  out += R"(,"headers":{)";
  bool first = true;
  for (const auto& [k, v] : q.headers) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, v);
  }
  out += R"(},"body":)";
  if (q.body) {
    append_json_string(out, *q.body);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view request_id) {
  std::string payload;
  {
    const std::string record = serialize(message);
    payload = util::base64_encode(record);
  }
  std::string context;
  append_json_string(context, request_id);
  std::string out;
  out.reserve(payload.size() + context.size() + 26);
  out += R"({"payload":")";
  out += payload;
  out += R"(","context":)";
  out += context;
  out += '}';
  return out;
}

std::size_t wrapped_size_for_body(std::string_view request_id, std::uint16_t status, std::size_t body_bytes) {
  TunnelResponse r;
  r.request_id = std::string(request_id);
  r.status = status;
  r.header_pairs.emplace();
  std::string head;
  append_response_head(head, r);
  const std::size_t record = head.size() + base64_size(body_bytes) + 2 /* quotes */ + 1 /* } */;
  std::string context;
  append_json_string(context, request_id);
  return std::string_view(R"({"payload":")").size() + base64_size(record) +
         std::string_view(R"(","context":)").size() + context.size() + 1;
}

namespace {

// Standard padded Base64, written into a string as bytes are fed in.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  void put(std::string_view bytes) {
    for (const char c : bytes) put(c);
  }
  void put(char c) {
    buf_[n_++] = static_cast<unsigned char>(c);
    if (n_ == 3) flush_group();
  }
  void finish() {
    if (n_ == 0) return;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned v = (buf_[0] << 16) | ((n_ > 1 ? buf_[1] : 0) << 8);
    out_ += kAlphabet[(v >> 18) & 63];
    out_ += kAlphabet[(v >> 12) & 63];
    out_ += n_ > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out_ += '=';
    n_ = 0;
  }

 private:
  void flush_group() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned v = (buf_[0] << 16) | (buf_[1] << 8) | buf_[2];
    out_ += kAlphabet[(v >> 18) & 63];
    out_ += kAlphabet[(v >> 12) & 63];
    out_ += kAlphabet[(v >> 6) & 63];
    out_ += kAlphabet[v & 63];
    n_ = 0;
  }
  std::string& out_;
  unsigned char buf_[3] = {0, 0, 0};
  int n_ = 0;
};

// Base64 of the bytes, fed into another writer (the body's encoding inside
// the record's encoding), piece by piece.
class NestedBase64 {
 public:
  explicit NestedBase64(Base64Writer& outer) : outer_(outer), inner_(chunk_) { chunk_.reserve(4 * 1024 + 4); }
  void put(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min<std::size_t>(3 * 1024, bytes.size());
      inner_.put(bytes.substr(0, n));
      outer_.put(chunk_);
      chunk_.clear();
      bytes.remove_prefix(n);
    }
  }
  void finish() {
    inner_.finish();
    outer_.put(chunk_);
    chunk_.clear();
  }

 private:
  Base64Writer& outer_;
  std::string chunk_;
  Base64Writer inner_;
};

std::string response_head(const TunnelResponse& r) {
  std::string head;
  append_response_head(head, r);
  return head;
}

}  // namespace

std::size_t wrapped_response_size(const TunnelResponse& response, std::size_t raw_body_bytes,
                                  std::string_view request_id) {
  const std::size_t record = response_head(response).size() +
                             (raw_body_bytes == 0 ? 4 : base64_size(raw_body_bytes) + 2) + 1;
  return std::string_view(R"({"payload":")").size() + base64_size(record) +
         std::string_view(R"(","context":)").size() + json_string(request_id).size() + 1;
}

std::string wrap_response_for_pulsar(const TunnelResponse& response, std::vector<std::string>& body_blocks,
                                     std::string_view request_id) {
  std::size_t body_bytes = 0;
  for (const auto& b : body_blocks) body_bytes += b.size();
  std::string out;
  out.reserve(wrapped_response_size(response, body_bytes, request_id));
  out += R"({"payload":")";
  Base64Writer record(out);
  record.put(response_head(response));
  if (body_bytes == 0) {
    record.put("null");
  } else {
    record.put('"');
    NestedBase64 body(record);
    for (auto& block : body_blocks) {
      body.put(block);
      // Freed as the text grows, so the two are never held whole together.
      std::string().swap(block);
    }
    body.finish();
    record.put('"');
  }
  body_blocks.clear();
  record.put('}');
  record.finish();
  out += R"(","context":)";
  append_json_string(out, request_id);
  out += '}';
  return out;
}

std::string wrap_response_for_pulsar(const TunnelResponse& response, std::string_view raw_body,
                                     std::string_view request_id) {
  std::vector<std::string> blocks;
  if (!raw_body.empty()) blocks.emplace_back(raw_body);
  return wrap_response_for_pulsar(response, blocks, request_id);
}

std::string ack_text(std::string_view message_id) {
  std::string out = R"({"messageId":)";
  append_json_string(out, message_id);
  out += '}';
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace tavrine::parts::lumivex
