#include "parts/system_info.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/errors.hpp"
#include "runtime/process.hpp"
#include "util/file_stamp.hpp"
#include "util/utf8.hpp"

namespace tavrine::parts::system_info {
namespace {

namespace fs = std::filesystem;
using errors::ErrorCode;

// The fingerprint key: a device keeps its fingerprint only while it stays the same.
constexpr std::string_view kFingerprintKey = "vQr7Ag";
static_assert(kFingerprintKey.size() == 6);

fs::path under(const fs::path& root, std::string_view relative) { return root / fs::path(relative); }

// The whole file, or the system's reason why not.
Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return make_err(fmt::format("{}: {}", path.string(), std::strerror(e)));
    }
  }
  ::close(fd);
  return out;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Physical cores: distinct (package, core) pairs in the kernel's CPU
// topology; "2" when the system does not report them.
std::string physical_core_count(const fs::path& root) {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  const fs::path cpus = under(root, "sys/devices/system/cpu");
  for (fs::directory_iterator it(cpus, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto package = read_file(it->path() / "topology" / "physical_package_id");
    auto core = read_file(it->path() / "topology" / "core_id");
    if (!package || !core) continue;
    cores.emplace(std::string(trim_space(*package)), std::string(trim_space(*core)));
  }
  if (cores.empty()) return "2";
  return std::to_string(cores.size());
}

// The processor's identifier as /proc/cpuinfo gives it for the first
// processor: its serial number where the board has one, else its model.
Result<std::string> cpu_identifier(const fs::path& root) {
  auto info = read_file(under(root, "proc/cpuinfo"));
  if (!info) return make_err(info.error());
  static constexpr std::string_view kKeys[] = {"Serial", "model name", "Processor", "cpu model", "CPU part"};
  std::string found[std::size(kKeys)];
  std::string_view rest = *info;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim_space(line.substr(0, colon));
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (key == kKeys[i] && found[i].empty()) found[i] = std::string(trim_space(line.substr(colon + 1)));
    }
  }
  for (auto& f : found)
    if (!f.empty()) return std::move(f);
  return std::string();
}

Result<std::string> machine_id_text(const fs::path& root) {
  const fs::path dbus = under(root, "var/lib/dbus/machine-id");
  std::error_code ec;
  if (fs::exists(dbus, ec)) return read_file(dbus);
  return read_file(under(root, "etc/machine-id"));
}

using util::FileStamp;
using util::settled;
using util::stamp_of;

// The whole of a small file into `buf`; its length, or -1.
ssize_t read_small(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  ::close(fd);
  return got < size ? static_cast<ssize_t>(got) : -1;  // a full buffer may have been cut short
}

// Authentication reads the facts from the blocking pool, several at a time.
std::mutex& remembered_mutex() {
  static std::mutex m;
  return m;
}

struct RememberedFacts {
  // Paths below the root, built once.
  std::string online_path, dbus_path, etc_path;
  std::optional<std::string> operating_system;
  // The fingerprint and the state of its sources when it was computed.
  std::optional<std::string> machine_id;
  std::string online;
  FileStamp dbus, etc;
  // The last kernel configuration read whole, with the release its path was
  // built for (built again only when the release changes).
  std::string kernel_config_release;
  std::string kernel_config_path;
  FileStamp kernel_config_stamp;
  std::optional<std::string> kernel_config;
};

// By file root; tests use many roots, the agent one.
RememberedFacts& remembered_for(const fs::path& root) {
  static std::map<std::string, RememberedFacts> by_root;
  constexpr std::size_t kMaxRoots = 8;
  auto it = by_root.find(root.native());
  if (it != by_root.end()) return it->second;
  if (by_root.size() >= kMaxRoots) by_root.clear();
  RememberedFacts facts;
  facts.online_path = under(root, "sys/devices/system/cpu/online").string();
  facts.dbus_path = under(root, "var/lib/dbus/machine-id").string();
  facts.etc_path = under(root, "etc/machine-id").string();
  return by_root.emplace(root.native(), std::move(facts)).first->second;
}

}  // namespace

Result<std::string> compute_machine_id(const fs::path& root) {
  auto cpu = cpu_identifier(root);
  if (!cpu) return make_err(cpu.error());
  auto machine = machine_id_text(root);
  if (!machine) return make_err(machine.error());
  const std::string joined = physical_core_count(root) + *cpu + *machine;

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), kFingerprintKey.data(), static_cast<int>(kFingerprintKey.size()),
           reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), mac, &mac_len) == nullptr ||
      mac_len != 32) {
    return make_err("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < mac_len; ++i) {
    hex.push_back(kHex[mac[i] >> 4]);
    hex.push_back(kHex[mac[i] & 0x0f]);
  }
  return hex;
}

std::string get_machine_id(const fs::path& root) {
  auto id = compute_machine_id(root);
  if (!id) errors::fatal_error(fmt::format("{} {}", errors::coded(ErrorCode::MachineFingerprintFailed), id.error()));
  return std::move(id).value();
}

Result<std::string, OsNameError> detect_operating_system(const fs::path& root) {
  auto text = read_file(under(root, "proc/sys/kernel/ostype"));
  if (!text) return make_err(OsNameError{true, {}});
  std::string name = std::move(text).value();
  if (!name.empty()) name.pop_back();
  if (name == "Linux") return std::string("linux");
  if (name == "Windows") return std::string("windows");
  return make_err(OsNameError{false, std::move(name)});
}

std::string os_failure_text(const OsNameError& error) {
  if (error.unreadable) return errors::coded(ErrorCode::UndetectableOperatingSystem);
  return fmt::format("{} You had {}.", errors::coded(ErrorCode::UnsupportedOperatingSystem), error.text);
}

std::string get_operating_system_name(const fs::path& root) {
  auto os = detect_operating_system(root);
  if (!os) errors::fatal_error(os_failure_text(os.error()));
  return std::move(os).value();
}

std::string remembered_operating_system_name(const fs::path& root) {
  {
    std::lock_guard lock(remembered_mutex());
    if (const auto& os = remembered_for(root).operating_system) return *os;
  }
  std::string os = get_operating_system_name(root);  // fatal on failure
  std::lock_guard lock(remembered_mutex());
  remembered_for(root).operating_system = os;
  return os;
}

std::string remembered_machine_id(const fs::path& root) {
  std::lock_guard lock(remembered_mutex());
  RememberedFacts& facts = remembered_for(root);
  // The core count and the processor's identifier change only with the set
  // of online CPUs; the machine id only with its files.
  const std::int64_t taken = util::realtime_ns();
  char online_buf[256];
  const ssize_t online_len = read_small(facts.online_path.c_str(), online_buf, sizeof online_buf);
  const FileStamp dbus = stamp_of(facts.dbus_path.c_str());
  const FileStamp etc = stamp_of(facts.etc_path.c_str());
  const std::string_view online =
      online_len < 0 ? std::string_view{} : std::string_view(online_buf, static_cast<std::size_t>(online_len));
  if (facts.machine_id && online_len >= 0 && online == facts.online && dbus == facts.dbus && etc == facts.etc)
    return *facts.machine_id;
  std::string id = get_machine_id(root);  // fatal on failure
  if (online_len >= 0 && settled(dbus, taken) && settled(etc, taken)) {
    facts.machine_id = id;
    facts.online.assign(online);
    facts.dbus = dbus;
    facts.etc = etc;
  } else {
    facts.machine_id.reset();
  }
  return id;
}

Result<std::string> remembered_kernel_config(std::string_view release, const fs::path& root) {
  const std::string_view wanted = trim_space(release);
  const std::int64_t taken = util::realtime_ns();
  FileStamp stamp;
  {
    std::lock_guard lock(remembered_mutex());
    RememberedFacts& facts = remembered_for(root);
    if (facts.kernel_config_path.empty() || facts.kernel_config_release != wanted) {
      facts.kernel_config_release.assign(wanted);
      facts.kernel_config_path = (under(root, "boot") / ("config-" + facts.kernel_config_release)).string();
      facts.kernel_config.reset();
    }
    stamp = stamp_of(facts.kernel_config_path.c_str());
    // Where the file cannot be examined get_kernel_config finds nothing
    // either; most devices have no such file, so this is the usual answer.
    if (!stamp.exists) {
      facts.kernel_config.reset();
      return make_err(std::string(kKernelConfigNotFound));
    }
    if (facts.kernel_config && facts.kernel_config_stamp == stamp) return *facts.kernel_config;
  }
  auto text = get_kernel_config(release, root);
  std::lock_guard lock(remembered_mutex());
  RememberedFacts& facts = remembered_for(root);
  if (text && settled(stamp, taken) && facts.kernel_config_release == wanted) {
    facts.kernel_config_stamp = stamp;
    facts.kernel_config = *text;
  } else {
    facts.kernel_config.reset();
  }
  return text;
}

Result<UnameInfo> get_uname_info() {
  UnameInfo info;
  auto all = runtime::run_process({"uname", "-a"});
  if (!all) return make_err(fmt::format("could not run uname: {}", all.error()));
  info.all = util::utf8_lossy(all->out);
  auto release = runtime::run_process({"uname", "-r"});
  if (!release) return make_err(fmt::format("could not run uname: {}", release.error()));
  info.release = util::utf8_lossy(release->out);
  return info;
}

Result<std::string> get_kernel_config(std::string_view release, const fs::path& root) {
  const fs::path path = under(root, "boot") / ("config-" + std::string(trim_space(release)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_err(std::string(kKernelConfigNotFound));
  auto text = read_file(path);
  if (!text) return make_err(text.error());
  if (!util::is_valid_utf8(*text)) return make_err(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  return text;
}

}  // namespace tavrine::parts::system_info
