#include "parts/system_info.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/errors.hpp"
#include "runtime/process.hpp"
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
