#pragma once
// AWS Signature Version 4 for one request, with static credentials (no
// session token). Only what the agent sends is covered: a path without
// query parameters and a body held in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrine::parts::deploy::registry::sigv4 {

struct Request {
  std::string method;
  std::string path = "/";  // absolute, unencoded
  std::string query;       // canonical query text ("" for none)
  // Every header to sign; "host" and "x-amz-date" must be among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Scope {
  std::string date;  // YYYYMMDD
  std::string region;
  std::string service;
};

std::string hex(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);

// "20150830T123600Z" for a Unix time.
std::string amz_date(std::int64_t unix_seconds);

std::string canonical_request(const Request& request);
std::string string_to_sign(const Request& request, const std::string& amz_date, const Scope& scope);
std::string signing_key(std::string_view secret_key, const Scope& scope);
// The hexadecimal signature of the request.
std::string signature(const Request& request, const std::string& amz_date, const Scope& scope,
                      std::string_view secret_key);
// The Authorization header's value.
std::string authorization(const Request& request, const std::string& amz_date, const Scope& scope,
                          std::string_view access_key_id, std::string_view secret_key);

}  // namespace tavrine::parts::deploy::registry::sigv4
