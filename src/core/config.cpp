#include "core/config.hpp"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "core/errors.hpp"
#include "util/atomic_file.hpp"
#include "util/file_stamp.hpp"

namespace tavrine::parts::config {
namespace {

using errors::ErrorCode;

// Serialises every rewrite of the configuration file in this process. The
// file is read and rewritten on blocking-pool threads as well as on the io
// thread, so this lock and the cache's stay real locks.
std::mutex& rewrite_mutex() {
  static std::mutex m;
  return m;
}

using util::FileStamp;
using util::stamp_of;

// The parsed file is kept and handed out again while a stat of the path shows
// the same device, inode, size, modification time and change time, which
// gives the same result as reading the file each time: a rewrite by rename
// brings another inode, an in-place rewrite a later modification time and
// change time (the change time cannot be set back by a writer).
// A parse is kept only once the file's stamp is settled (util/file_stamp.hpp):
// a file changed less than two seconds before the read is read again at each use.
constexpr std::size_t kMaxCachedFiles = 8;

struct CachedFile {
  FileStamp stamp;
  std::shared_ptr<const YAML::Node> root;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, CachedFile>& parsed_files() {
  static std::map<std::string, CachedFile> files;
  return files;
}

void forget_cached(const std::filesystem::path& path) {
  std::lock_guard lock(cache_mutex());
  parsed_files().erase(path.string());
}

std::shared_ptr<const YAML::Node> parse_file(const std::filesystem::path& path, FileStamp* stamp) {
  // Read here rather than by YAML::LoadFile: a read error inside yaml-cpp's
  // stream set-up (a directory where the file should be) leaks its buffer.
  // Non-blocking, so that a FIFO in the file's place cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    *stamp = stamp_of(st);
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return nullptr;
  try {
    auto node = std::make_shared<YAML::Node>(YAML::Load(text));
    if (!node->IsMap()) return nullptr;
    return node;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<const YAML::Node> load_root(const std::filesystem::path& path) {
  const std::string key = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lock(cache_mutex());
    if (auto it = parsed_files().find(key); it != parsed_files().end() && it->second.stamp == stamp_of(st)) return it->second.root;
  }
  const std::int64_t started = util::realtime_ns();
  FileStamp stamp;
  auto root = parse_file(path, &stamp);
  std::lock_guard lock(cache_mutex());
  auto& files = parsed_files();
  if (!root || !util::settled(stamp, started)) {
    files.erase(key);
    return root;
  }
  if (files.size() >= kMaxCachedFiles && !files.contains(key)) files.clear();
  files[key] = CachedFile{stamp, root};
  return root;
}

// A scalar written with quotes (or tagged !!str) is text whatever it looks like.
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

// An integer as a plain YAML scalar: one optional sign, then decimal digits
// or 0x / 0o and their digits; false for anything else and for values
// outside the range of int64_t.
bool plain_is_int(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // Unsigned on purpose: it takes no sign of its own, so a second sign fails.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (neg ? 1 : 0)) return false;
  std::int64_t v = 0;
  if (!neg) {
    v = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == kMax + 1) {
    v = std::numeric_limits<std::int64_t>::min();
  } else {
    v = -static_cast<std::int64_t>(magnitude);
  }
  if (out) *out = v;
  return true;
}

bool plain_is_non_text(std::string_view s) {
  static constexpr std::string_view kWords[] = {"",     "~",     "null",  "Null", "NULL", "true",  "True",
                                                "TRUE", "false", "False", "FALSE", ".inf", ".Inf", ".INF",
                                                "-.inf", "+.inf", ".nan", ".NaN",  ".NAN"};
  for (auto w : kWords)
    if (s == w) return true;
  if (plain_is_int(s, nullptr)) return true;
  // Decimal numbers: [-+]? digits with an optional fraction and exponent.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool any = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, any = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, any = true;
  }
  if (!any) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, exp = true;
    if (!exp) return false;
  }
  return i == s.size();
}

std::optional<std::string> as_text(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return std::nullopt;
  if (is_quoted(n) || !plain_is_non_text(n.Scalar())) return n.Scalar();
  return std::nullopt;
}

void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (is_quoted(n))
        out << YAML::DoubleQuoted << n.Scalar();
      else
        out << n.Scalar();
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

}  // namespace

AgentConfig::AgentConfig(std::filesystem::path path, std::shared_ptr<const YAML::Node> root)
    : path_(std::move(path)), root_(std::move(root)) {}

std::optional<AgentConfig> AgentConfig::try_load(std::filesystem::path path) {
  auto root = load_root(path);
  if (!root) return std::nullopt;
  return AgentConfig(std::move(path), std::move(root));
}

AgentConfig AgentConfig::create(std::filesystem::path path) {
  auto cfg = try_load(std::move(path));
  if (!cfg) errors::fatal_error(errors::coded(ErrorCode::ConfigMalformedOrMissing));
  return std::move(*cfg);
}

AgentConfig AgentConfig::create() { return create(kDefaultConfigPath); }

std::string AgentConfig::get_agent_id() const {
  const YAML::Node n = (*root_)["agent_id"];
  if (!n || !n.IsScalar()) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentId));
  return n.Scalar();
}

std::string AgentConfig::get_agent_secret() const {
  const YAML::Node n = (*root_)["agent_secret"];
  if (!n || !n.IsScalar()) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentSecret));
  return n.Scalar();
}

std::uint16_t AgentConfig::get_http_port() const {
  const YAML::Node n = (*root_)["http_port"];
  std::int64_t v = 0;
  if (n && n.IsScalar() && !is_quoted(n) && plain_is_int(n.Scalar(), &v) && v >= 1 && v <= 65535)
    return static_cast<std::uint16_t>(v);
  return kDefaultHttpPort;
}

std::optional<std::string> AgentConfig::get_text(std::string_view key) const {
  return as_text((*root_)[std::string(key)]);
}

std::optional<std::string> AgentConfig::get_device_name() const { return get_text("device_name"); }

std::optional<std::string> AgentConfig::rewrite(const std::vector<std::pair<std::string, std::string>>& values) const {
  std::lock_guard lock(rewrite_mutex());
  // Work on the file as it is now, so that a concurrent writer's change is kept.
  auto current = load_root(path_);
  if (!current) return std::string("Could not deserialize config into map");
  YAML::Node root = YAML::Clone(*current);
  std::string document;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& kv : root) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      bool replaced = false;
      for (const auto& [k, v] : values)
        if (kv.first.IsScalar() && k == key) replaced = true;
      if (replaced) continue;
      out << YAML::Key;
      emit(out, kv.first);
      out << YAML::Value;
      emit(out, kv.second);
    }
    for (const auto& [k, v] : values) out << YAML::Key << k << YAML::Value << YAML::DoubleQuoted << v;
    out << YAML::EndMap;
    if (!out.good()) return std::string("Could not serialize updated config");
    document = out.c_str();
    document += '\n';
  } catch (const std::exception&) {
    return std::string("Could not serialize updated config");
  }
  // Whatever happened to the file, the next reader parses it again.
  try {
    util::write_file_atomic(path_, document, S_IRUSR | S_IWUSR);
  } catch (const std::exception&) {
    forget_cached(path_);
    return std::string("Failed to write updated config to file");
  }
  forget_cached(path_);
  return std::nullopt;
}

void AgentConfig::set_device_name(std::string_view name) const {
  if (auto failure = rewrite({{"device_name", std::string(name)}}))
    errors::fatal_error(errors::code(ErrorCode::ConfigMalformedOrMissing) + " - " + *failure);
}

}  // namespace tavrine::parts::config
