#include "parts/deploy/registry/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tavrine::parts::deploy::registry::sigv4 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string trim_collapse(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out.empty() ? "/" : out;
}

std::vector<std::pair<std::string, std::string>> canonical_headers(const Request& r) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [name, value] : r.headers) h.emplace_back(lower(name), trim_collapse(value));
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names join their values with commas, in order.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& p : h) {
    if (!merged.empty() && merged.back().first == p.first) {
      merged.back().second += "," + p.second;
    } else {
      merged.push_back(std::move(p));
    }
  }
  return merged;
}

std::string signed_headers(const Request& r) {
  std::string out;
  for (const auto& [name, value] : canonical_headers(r)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string scope_text(const Scope& s) { return fmt::format("{}/{}/{}/aws4_request", s.date, s.region, s.service); }

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string amz_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string canonical_request(const Request& r) {
  std::string out = r.method + "\n" + encode_path(r.path) + "\n" + r.query + "\n";
  for (const auto& [name, value] : canonical_headers(r)) out += name + ":" + value + "\n";
  out += "\n" + signed_headers(r) + "\n" + hex(sha256(r.body));
  return out;
}

std::string string_to_sign(const Request& r, const std::string& date, const Scope& scope) {
  return "AWS4-HMAC-SHA256\n" + date + "\n" + scope_text(scope) + "\n" + hex(sha256(canonical_request(r)));
}

std::string signing_key(std::string_view secret_key, const Scope& scope) {
  std::string k = hmac_sha256(std::string("AWS4").append(secret_key), scope.date);
  k = hmac_sha256(k, scope.region);
  k = hmac_sha256(k, scope.service);
  return hmac_sha256(k, "aws4_request");
}

std::string signature(const Request& r, const std::string& date, const Scope& scope, std::string_view secret_key) {
  return hex(hmac_sha256(signing_key(secret_key, scope), string_to_sign(r, date, scope)));
}

std::string authorization(const Request& r, const std::string& date, const Scope& scope,
                          std::string_view access_key_id, std::string_view secret_key) {
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id,
                     scope_text(scope), signed_headers(r), signature(r, date, scope, secret_key));
}

}  // namespace tavrine::parts::deploy::registry::sigv4
