#pragma once
// Where the local Docker Engine listens: DOCKER_HOST when it is a "unix://"
// URL, otherwise (and when unset) the default socket.
#include <string>

#include "util/result.hpp"

namespace tavrine::parts::deploy::docker {

inline constexpr const char* kDefaultDockerSocket = "/var/run/docker.sock";

// The socket path for a DOCKER_HOST value (nullptr when unset).
std::string docker_socket_path(const char* docker_host);
std::string docker_socket_path_from_env();

// The path when a socket file exists there; otherwise why not.
Result<std::string> check_docker_socket(const std::string& path);

}  // namespace tavrine::parts::deploy::docker
