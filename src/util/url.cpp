#include "util/url.hpp"

#include <boost/url/parse.hpp>

namespace tavrine::util {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return "<invalid URL>";
  std::string out(r->scheme());
  out += "://";
  out += r->encoded_host_and_port();
  out += r->encoded_path();
  return out;
}

Result<std::string> gateway_url(std::string_view gateway, std::initializer_list<std::string_view> segments,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> query,
                                std::string_view refusal) {
  std::string url(gateway);
  for (const auto segment : segments) {
    if (segment.find_first_of("?#") != std::string_view::npos) return make_err(std::string(refusal));
    url += '/';
    url += segment;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->has_query() || parsed->has_fragment()) return make_err(std::string(refusal));
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    url += name;
    url += '=';
    url += form_urlencode(value);
    separator = '&';
  }
  return url;
}

Result<std::string> producer_url(std::string_view gateway, std::string_view topic, std::string_view token) {
  return gateway_url(gateway, {topic}, {{"token", token}}, "the producer URL cannot be formed from the topic");
}

}  // namespace tavrine::util
