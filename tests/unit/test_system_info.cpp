#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <string>

#include "parts/api/get_local_state.hpp"
#include "parts/system_info.hpp"
#include "support/await_in_test.hpp"
#include "support/fake_device.hpp"
#include "support/loopback_http_server.hpp"

namespace test_system_info {

using namespace tavrine;
namespace si = tavrine::parts::system_info;
namespace ls = tavrine::parts::api::get_local_state;
using vqtest::LogCapture;
using vqtest::ScopedEnv;

TEST(SystemInfo, FingerprintIsStableLowerHexAndFollowsTheMachineId) {
  vqtest::FakeDevice d;
  const auto a = si::compute_machine_id(d.root);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(si::get_machine_id(d.root), *a);
  EXPECT_EQ(*si::compute_machine_id(d.root), *a);

  // The dbus copy wins over /etc/machine-id when it exists.
  d.tree.write("root/var/lib/dbus/machine-id", "ffffffffffffffffffffffffffffffff\n");
  const auto with_dbus = si::compute_machine_id(d.root);
  ASSERT_TRUE(with_dbus.ok());
  EXPECT_NE(*with_dbus, *a);
  d.tree.write("root/etc/machine-id", "something else\n");
  EXPECT_EQ(*si::compute_machine_id(d.root), *with_dbus);

  // Another core count is another device.
  std::filesystem::remove_all(d.root / "sys/devices/system/cpu/cpu1");
  EXPECT_NE(*si::compute_machine_id(d.root), *with_dbus);
}

TEST(SystemInfo, FingerprintWithoutAMachineIdIsFatal) {
  vqtest::FakeDevice d;
  std::filesystem::remove(d.root / "etc/machine-id");
  const auto r = si::compute_machine_id(d.root);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("machine-id"), std::string::npos) << r.error();
  EXPECT_EXIT(si::get_machine_id(d.root), ::testing::ExitedWithCode(1),
              "Error: VQR-E10006 - Could not compute the machine fingerprint due to WMI or otherwise\\. .*machine-id");
}

TEST(SystemInfo, OperatingSystemNameTable) {
  struct Case {
    std::optional<std::string> ostype;  // nothing: no file
    std::optional<std::string> name;
    std::string failure;
  };
  const Case cases[] = {
      {"Linux\n", "linux", ""},
      {"Windows\n", "windows", ""},
      {"linux\n", std::nullopt,
       "VQR-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
       "Velquor. You had linux."},
      {"Linux", std::nullopt,
       "VQR-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
       "Velquor. You had Linu."},
      {std::nullopt, std::nullopt, "VQR-E10005 - Could not detect the operating system."},
  };
  for (const auto& c : cases) {
    vqtest::FakeDevice d;
    if (c.ostype) d.tree.write("root/proc/sys/kernel/ostype", *c.ostype);
    else std::filesystem::remove(d.root / "proc/sys/kernel/ostype");
    const auto r = si::detect_operating_system(d.root);
    ASSERT_EQ(r.ok(), c.name.has_value()) << c.failure;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.name);
      EXPECT_EQ(si::get_operating_system_name(d.root), *c.name);
    } else {
      EXPECT_EQ(si::os_failure_text(r.error()), c.failure);
    }
  }
  vqtest::FakeDevice d;
  d.tree.write("root/proc/sys/kernel/ostype", "linux\n");
  EXPECT_EXIT(si::get_operating_system_name(d.root), ::testing::ExitedWithCode(1), "You had linux\\.\n");
}

TEST(SystemInfo, UnameLinesKeepTheirLineFeedAndAMissingUnameIsAnError) {
  vqtest::FakeDevice d;
  {
    ScopedEnv path("PATH", d.bin.c_str());
    const auto r = si::get_uname_info();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->all, vqtest::kUnameAll);
    EXPECT_EQ(r->release, vqtest::kUnameRelease);
  }
  std::filesystem::remove(d.bin / "uname");
  ScopedEnv path("PATH", d.bin.c_str());
  const auto r = si::get_uname_info();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not run uname: No such file or directory");
}

// The lines are those the system's own `uname` prints, at every call.
TEST(SystemInfo, UnameLinesAreThoseOfTheSystemsUname) {
  auto shell = [](const char* command) {
    std::string out;
    if (FILE* f = ::popen(command, "r")) {
      char buf[512];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  };
  const std::string all = shell("uname -a"), release = shell("uname -r");
  ASSERT_FALSE(all.empty());
  for (int i = 0; i < 3; ++i) {
    const auto r = si::get_uname_info();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->all, all);
    EXPECT_EQ(r->release, release);
  }
}

TEST(SystemInfo, KernelConfigTable) {
  vqtest::FakeDevice d;
  d.tree.write("root/boot/config-bad", "CONFIG_X=\xff\n");
  std::filesystem::create_directories(d.root / "boot/config-dir");
  struct Case {
    std::string release;
    std::optional<std::string> text;  // nothing: an error
    std::string error_part;
  };
  const Case cases[] = {
      {"6.1.0-vq\n", std::string(vqtest::kKernelConfig), ""},
      {"  6.1.0-vq \t", std::string(vqtest::kKernelConfig), ""},
      {"5.10.0\n", std::nullopt, "Kernel config not found"},
      {"bad", std::nullopt, "not contain valid UTF-8"},
      {"dir", std::nullopt, "Is a directory"},
  };
  for (const auto& c : cases) {
    const auto r = si::get_kernel_config(c.release, d.root);
    ASSERT_EQ(r.ok(), c.text.has_value()) << c.release;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.text);
    } else if (c.error_part == "Kernel config not found") {
      EXPECT_EQ(r.error(), c.error_part);
    } else {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// What authentication keeps between calls follows every change of its sources: the files
// are prepared once and left alone long enough to be trusted, then changed one at a time.
TEST(SystemInfo, RememberedFactsFollowTheirSources) {
  vqtest::FakeDevice d;
  d.tree.write("root/sys/devices/system/cpu/online", "0-1\n");
  d.tree.write("root/boot/config-6.2.0-vq", "CONFIG_OTHER=y\n");
  // A file changed within the last two seconds is read at every use; let these settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  EXPECT_EQ(si::remembered_operating_system_name(d.root), "linux");
  EXPECT_EQ(si::remembered_machine_id(d.root), *si::compute_machine_id(d.root));
  EXPECT_EQ(si::remembered_kernel_config("6.1.0-vq\n", d.root).value(), vqtest::kKernelConfig);
  EXPECT_EQ(si::remembered_kernel_config("6.2.0-vq\n", d.root).value(), "CONFIG_OTHER=y\n");
  EXPECT_EQ(si::remembered_kernel_config("6.1.0-vq\n", d.root).value(), vqtest::kKernelConfig);

  // The processor's description alone is not watched: without a change of the online CPUs
  // or of a machine-id file the fingerprint is the one computed before.
  const std::string first = si::remembered_machine_id(d.root);
  d.tree.write("root/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 1111111111111111\n");
  EXPECT_EQ(si::remembered_machine_id(d.root), first);

  // Each source's change brings the fingerprint the full computation gives.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"machine-id rewritten in place",
       [&] { std::ofstream(d.root / "etc/machine-id", std::ios::trunc) << "fedcba9876543210fedcba9876543210\n"; }},
      {"dbus machine-id appears", [&] { d.tree.write("root/var/lib/dbus/machine-id", "ffffffffffffffffffffffffffffffff\n"); }},
      {"dbus machine-id goes", [&] { std::filesystem::remove(d.root / "var/lib/dbus/machine-id"); }},
      {"a CPU goes offline",
       [&] {
         std::filesystem::remove_all(d.root / "sys/devices/system/cpu/cpu1");
         d.tree.write("root/sys/devices/system/cpu/online", "0\n");
       }},
      {"no online list, so cpuinfo counts again",
       [&] {
         std::filesystem::remove(d.root / "sys/devices/system/cpu/online");
         d.tree.write("root/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 22\n");
       }},
  };
  std::string before = first;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::string expected = *si::compute_machine_id(d.root);
    EXPECT_NE(expected, before);
    EXPECT_EQ(si::remembered_machine_id(d.root), expected);
    EXPECT_EQ(si::remembered_machine_id(d.root), expected);
    before = expected;
  }

  // The kernel configuration: rewritten, then gone, then back.
  std::ofstream(d.root / "boot/config-6.1.0-vq", std::ios::trunc) << "CONFIG_NEW=y\n";
  EXPECT_EQ(si::remembered_kernel_config("6.1.0-vq\n", d.root).value(), "CONFIG_NEW=y\n");
  std::filesystem::remove(d.root / "boot/config-6.1.0-vq");
  const auto gone = si::remembered_kernel_config("6.1.0-vq\n", d.root);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Kernel config not found");
  d.tree.write("root/boot/config-6.1.0-vq", "CONFIG_BACK=y\n");
  EXPECT_EQ(si::remembered_kernel_config("6.1.0-vq\n", d.root).value(), "CONFIG_BACK=y\n");
}

// Authentications on several pool threads at once, while a machine-id file is being replaced:
// every answer is the fingerprint of one of the two states, never a mix or a stale one after
// the change has settled.
TEST(SystemInfo, RememberedFactsFromSeveralThreads) {
  vqtest::FakeDevice d;
  d.tree.write("root/sys/devices/system/cpu/online", "0-1\n");
  const std::string a = *si::compute_machine_id(d.root);
  d.tree.write("root/etc/machine-id.next", "fedcba9876543210fedcba9876543210\n");
  std::filesystem::rename(d.root / "etc/machine-id.next", d.root / "etc/machine-id");
  const std::string b = *si::compute_machine_id(d.root);
  ASSERT_NE(a, b);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::string id = si::remembered_machine_id(d.root);
        if (id != a && id != b) ++bad;
        const auto config = si::remembered_kernel_config("6.1.0-vq", d.root);
        if (!config.ok() || *config != vqtest::kKernelConfig) ++bad;
        if (si::remembered_operating_system_name(d.root) != "linux") ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    d.tree.write("root/etc/machine-id.swap",
                 i % 2 == 0 ? "0123456789abcdef0123456789abcdef\n" : "fedcba9876543210fedcba9876543210\n");
    std::filesystem::rename(d.root / "etc/machine-id.swap", d.root / "etc/machine-id");
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last state written was the second.
  EXPECT_EQ(si::remembered_machine_id(d.root), b);
}

TEST(LocalState, RecordedRouteTables) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> json;  // the report's body; nothing: an error
    std::size_t skipped = 0;
  };
  const Case cases[] = {
      {"typical",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]},)"
       R"({"dst":"10.8.0.0/24","dev":"velquor0","scope":"link","flags":[]},)"
       R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.20","flags":[]}])",
       R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"},)"
       R"({"destination":"10.8.0.0/24","gateway":null,"device":"velquor0"},)"
       R"({"destination":"192.168.1.0/24","gateway":null,"device":"eth0"}]})"},
      {"blackhole, unreachable and multipath routes are skipped",
       R"([{"type":"blackhole","dst":"10.99.0.0/16","flags":[]},)"
       R"({"dst":"default","gateway":"10.0.0.1","dev":"wlan0","flags":[]},)"
       R"({"type":"unreachable","dst":"10.98.0.0/16","flags":[]},)"
       R"({"dst":"172.16.0.0/12","flags":[],"nexthops":[{"gateway":"10.0.0.2","dev":"wlan0","weight":1,"flags":[]},)"
       R"({"gateway":"10.0.0.3","dev":"wlan0","weight":1,"flags":[]}]}])",
       R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1","device":"wlan0"}]})", 3},
      {"empty table", "[]\n", R"({"localRouteTable":[]})"},
      {"gateway null", R"([{"dst":"default","gateway":null,"dev":"eth0"}])",
       R"({"localRouteTable":[{"destination":"default","gateway":null,"device":"eth0"}]})"},
      {"not JSON", "Usage: ip route ...", std::nullopt},
      {"an object", R"({"dst":"default"})", std::nullopt},
      {"an element that is not an object", R"([1])", std::nullopt},
      {"dst of the wrong type", R"([{"dst":5,"dev":"eth0"}])", std::nullopt},
      {"gateway of the wrong type", R"([{"dst":"default","dev":"eth0","gateway":[]}])", std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture logs({std::string(ls::kLogTarget)});
    const auto r = ls::parse_ip_routes(c.output);
    ASSERT_EQ(r.ok(), c.json.has_value()) << c.name;
    if (r.ok()) {
      EXPECT_EQ(ls::to_json(*r).dump(), *c.json) << c.name;
    } else {
      EXPECT_EQ(r.error().rfind("could not parse the route list: ", 0), 0u) << r.error();
    }
    const auto records = logs.records();
    EXPECT_EQ(records.size(), c.skipped) << c.name;
    for (const auto& rec : records) {
      EXPECT_EQ(rec.level, log::Level::Debug);
      EXPECT_EQ(rec.message.rfind("Skipping route without destination or device: {", 0), 0u) << rec.message;
    }
  }
}

TEST(LocalState, RunsIpAndNamesTheFailedStep) {
  vqtest::TempTree bin;
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nothing: no ip command at all
    std::optional<std::string> json;
    std::string error;
  };
  const Case cases[] = {
      {"works",
       "#!/bin/sh\n[ \"$*\" = '--json route list' ] || exit 9\nprintf '%s' '[{\"dst\":\"default\",\"gateway\":\"10.0.0.1\",\"dev\":\"eth0\"}]'\n",
       R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1","device":"eth0"}]})", ""},
      {"an ip without --json", "#!/bin/sh\necho 'Option \"--json\" is unknown, try \"ip -help\".' >&2\nexit 255\n",
       std::nullopt, "ip exited with status 255: Option \"--json\" is unknown, try \"ip -help\".\n"},
      {"output that is not UTF-8", "#!/bin/sh\nprintf '[{\"dst\":\"\\377\"}]'\n", std::nullopt,
       "could not decode the output of ip: not valid UTF-8"},
      {"no ip", std::nullopt, std::nullopt, "could not run ip: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(bin.path / "ip");
    if (c.script) bin.write("ip", *c.script, true);
    ScopedEnv path("PATH", bin.path.c_str());
    const auto r = vqtest::await_in_test(ls::get_local_state_async());
    ASSERT_EQ(r.ok(), c.json.has_value()) << c.name << (r.ok() ? "" : ": " + r.error());
    if (r.ok()) {
      EXPECT_EQ(ls::to_json(*r).dump(), *c.json) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

}  // namespace test_system_info
