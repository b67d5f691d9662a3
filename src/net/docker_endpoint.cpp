#include "net/docker_endpoint.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace tavrine::parts::deploy::docker {

std::string docker_socket_path(const char* docker_host) {
  constexpr std::string_view kScheme = "unix://";
  if (docker_host != nullptr) {
    const std::string_view v(docker_host);
    if (v.substr(0, kScheme.size()) == kScheme && v.size() > kScheme.size()) return std::string(v.substr(kScheme.size()));
  }
  return kDefaultDockerSocket;
}

std::string docker_socket_path_from_env() { return docker_socket_path(std::getenv("DOCKER_HOST")); }

Result<std::string> check_docker_socket(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return make_err("Docker Engine socket " + path + " not found: " + std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) return make_err("Docker Engine endpoint " + path + " is not a socket");
  return path;
}

}  // namespace tavrine::parts::deploy::docker
