#pragma once
// Facts about the device that authentication reports: the machine
// fingerprint, the operating-system name, the `uname` lines and the kernel's
// build configuration. The get_ functions read everything anew at every call;
// the remembered_ ones, which authentication uses every few seconds, keep what
// cannot change while the agent runs and read a file again only when it has
// changed.
//
// System files are read below a file root ("/" on the device; tests point it
// at a prepared directory). Commands are looked up on PATH.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tavrine::parts::system_info {

inline constexpr std::string_view kLogTarget = "tavrine::parts::system_info";

inline const std::filesystem::path kSystemRoot{"/"};

// The fingerprint: HMAC-SHA256 over the physical core count, the CPU
// identifier and the machine id, as 64 lower-case hexadecimal digits. Fatal
// (VQR-E10006) when a component cannot be read.
std::string get_machine_id(const std::filesystem::path& root = kSystemRoot);
// The same computation, reporting the failure's text instead.
Result<std::string> compute_machine_id(const std::filesystem::path& root = kSystemRoot);

// "linux" or "windows" from /proc/sys/kernel/ostype; fatal otherwise
// (VQR-E10005 when unreadable, VQR-E10004 with the text read when unsupported).
std::string get_operating_system_name(const std::filesystem::path& root = kSystemRoot);

struct OsNameError {
  bool unreadable = false;  // the file could not be read; else `text` is what it held
  std::string text;
};
// The same check, reporting the failure instead.
Result<std::string, OsNameError> detect_operating_system(const std::filesystem::path& root = kSystemRoot);
// The fatal line's text for a failure of detect_operating_system.
std::string os_failure_text(const OsNameError& error);

struct UnameInfo {
  std::string all;      // `uname -a`, final line feed included
  std::string release;  // `uname -r`, final line feed included
};
// Runs `uname -a` and `uname -r`; only a command that cannot be started is an error.
Result<UnameInfo> get_uname_info();

inline constexpr std::string_view kKernelConfigNotFound = "Kernel config not found";
// The text of "/boot/config-" plus the release with white space trimmed at
// both ends; "Kernel config not found" when the file's information cannot be read.
Result<std::string> get_kernel_config(std::string_view release, const std::filesystem::path& root = kSystemRoot);

// As get_operating_system_name; the answer is kept once read (the kernel's
// type does not change while the agent runs).
std::string remembered_operating_system_name(const std::filesystem::path& root = kSystemRoot);

// As get_machine_id. Computed again when the set of online CPUs or the
// machine-id files (their inode, size or times) have changed; each call reads
// only "sys/devices/system/cpu/online" and the two files' information. Where
// the list of online CPUs cannot be read, every call computes afresh.
std::string remembered_machine_id(const std::filesystem::path& root = kSystemRoot);

// As get_kernel_config; the file is read again only when its information has
// changed or the release names another file. Failures are never kept.
Result<std::string> remembered_kernel_config(std::string_view release, const std::filesystem::path& root = kSystemRoot);

}  // namespace tavrine::parts::system_info
