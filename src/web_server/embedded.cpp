#include "web_server/embedded.hpp"

#include <vector>

namespace tavrine::web_server {
namespace {

std::optional<std::vector<std::string_view>> key_components(std::string_view key) {
  std::vector<std::string_view> out;
  if (key.empty()) return out;
  if (key.front() == '/') return std::nullopt;
  std::size_t start = 0;
  bool first = true;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view part = key.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
    } else if (!part.empty()) {
      out.push_back(part);
    }
    first = false;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<EmbeddedFile> find_embedded(std::string_view key) {
  const auto wanted = key_components(key);
  if (!wanted || wanted->empty()) return std::nullopt;
  for (const EmbeddedFile& f : embedded_files()) {
    const auto have = key_components(f.path);
    if (have && *have == *wanted) return f;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "js") return "application/javascript";
  return "application/octet-stream";
}

}  // namespace tavrine::web_server
