#pragma once
// The local Docker Engine the component tests run against, and a way to ask
// the docker command about it.
#include <cstdio>
#include <string>

namespace vqtest {

inline constexpr const char* kEngineSocket = "/var/run/docker.sock";

// Runs a shell command and returns its standard output without the final line break.
inline std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vqtest
