#pragma once
// The launcher page's files, compiled into the agent from web/ at build time.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tavrine::web_server {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" between components, e.g. "assets/index-0a1b2c3d.js"
  std::string_view bytes;
};

// Every compiled-in file (generated from web/ by cmake/embed_web.cmake).
std::span<const EmbeddedFile> embedded_files();

// Looks a request path (without its first "/") up in the compiled-in table:
// empty components are skipped, "." after the first component is skipped,
// ".." and a leading "." or "/" match nothing. Only files match.
std::optional<EmbeddedFile> find_embedded(std::string_view key);

// The Content-Type for a path, by the text after its last ".".
std::string_view content_type_for(std::string_view path);

}  // namespace tavrine::web_server
