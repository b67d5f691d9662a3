#pragma once
// Small pieces of HTTP/1.1 syntax shared by the HTTP clients.
#include <algorithm>
#include <cctype>
#include <string_view>

namespace tavrine::net {

// Header names compare without regard to ASCII case.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A token (method, header name): one or more of ALPHA, DIGIT and !#$%&'*+-.^_`|~.
inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 128 && std::isalnum(u)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace tavrine::net
