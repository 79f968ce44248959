#include "edge/clientip/auto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/clientip/clientip.h"

namespace tavmo::clientip {
namespace {

IfaceAddr A(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  return IfaceAddr{*ParseAddr(s.substr(0, slash)), std::stoi(s.substr(slash + 1))};
}

// A machine described by hand.
class FakeSystem : public System {
 public:
  std::string goos = "linux";
  std::map<std::string, std::string> env, files;
  std::set<std::string> paths;  // paths that exist besides the files
  std::vector<Iface> ifaces;
  std::map<std::string, std::string> kinds;
  bool ifaces_fail = false, kinds_fail = false;

  std::string GOOS() override { return goos; }
  std::string Getenv(std::string_view n) override {
    auto it = env.find(std::string(n));
    return it == env.end() ? "" : it->second;
  }
  base::Result<std::string> ReadFile(std::string_view p) override {
    auto it = files.find(std::string(p));
    if (it == files.end()) return base::Fail(base::Wrapf(base::Error(kErrNotExist), "open {}", p));
    return it->second;
  }
  base::Status Stat(std::string_view p) override {
    if (files.count(std::string(p)) || paths.count(std::string(p))) return base::Ok();
    return base::Fail(base::Error(kErrNotExist));
  }
  base::Result<std::vector<Iface>> Interfaces() override {
    if (ifaces_fail) return base::Fail("no interfaces");
    return ifaces;
  }
  base::Result<std::map<std::string, std::string>> LinkKinds() override {
    if (kinds_fail) return base::Fail("netlink refused");
    return kinds;
  }
  ByteOrder NativeByteOrder() override { return ByteOrder::kLittle; }
  base::Time Now() override { return base::FromUnixSeconds(1'800'000'000); }
};

// A Docker container on 172.18.0.0/16 with its default route via .1.
FakeSystem Docker() {
  FakeSystem s;
  s.paths.insert("/.dockerenv");
  s.files["/proc/1/cgroup"] = "0::/\n";
  s.files["/proc/self/cgroup"] = "0::/\n";
  s.files["/proc/self/mountinfo"] = "1 0 0:1 / / rw - overlay overlay rw\n";
  s.files["/proc/net/route"] =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t00000000\t010012AC\t0003\t0\t0\t0\t00000000\n"
      "eth0\t000012AC\t00000000\t0001\t0\t0\t0\t0000FFFF\n";
  s.ifaces = {{"lo", true, true, {A("127.0.0.1/8")}}, {"eth0", true, false, {A("172.18.0.5/16"), A("fe80::42/64")}}};
  s.kinds = {{"eth0", "veth"}};
  return s;
}

TEST(ResolveAuto, DockerContainer) {
  FakeSystem s = Docker();
  AutoResolution r = ResolveAuto(s);
  EXPECT_EQ(r.Environment, "container");
  EXPECT_EQ(r.Runtime, "docker");
  EXPECT_EQ(r.Networks, (std::vector<std::string>{"172.18.0.0/16"}));
  EXPECT_EQ(r.ExcludedGateways, (std::vector<std::string>{"172.18.0.1"}));
  EXPECT_EQ(r.ExcludedSelf, (std::vector<std::string>{"172.18.0.5"}));
  EXPECT_EQ(r.Warning, "");
  ASSERT_EQ(r.Interfaces.size(), 1u);
  EXPECT_EQ(r.Interfaces[0].Name, "eth0");
  EXPECT_EQ(r.Interfaces[0].Reason, "container-network");
  EXPECT_TRUE(r.Interfaces[0].Trusted);
  EXPECT_EQ(r.Interfaces[0].Addresses, (std::vector<std::string>{"172.18.0.5/16", "fe80::42/64"}));

  nlohmann::json j = r;
  EXPECT_EQ(j["environment"], "container");
  EXPECT_TRUE(j["excluded_self"].is_array());
  EXPECT_FALSE(j.contains("warning_detail"));

  // The resolved set trusts the network but not the gateway or itself.
  base::CapturedLog log;
  auto restore_log = SetLoggerForTest(log.TextLogger());
  auto restore = SetResolverForTest([r] { return r; });
  auto trusted = *ParseList("auto");
  EXPECT_TRUE(trusted->ContainsString("172.18.0.9"));
  EXPECT_FALSE(trusted->ContainsString("172.18.0.1"));
  EXPECT_FALSE(trusted->ContainsString("172.18.0.5"));
  EXPECT_TRUE(trusted->ContainsString("127.0.0.1"));
  EXPECT_FALSE(trusted->ContainsString("10.0.0.1"));
  EXPECT_TRUE(IsAutoRelay("172.18.0.1"));
  EXPECT_FALSE(IsAutoRelay("172.18.0.9"));
  EXPECT_EQ(trusted->Effective(), (std::vector<std::string>{"loopback", "172.18.0.0/16"}));
  restore();
  restore_log();
}

TEST(ResolveAuto, Environments) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> change;
    const char* environment;
    const char* warning;
    const char* detail;  // prefix, "" for none
    size_t networks;
  } cases[] = {
      {"not linux", [](FakeSystem& s) { s.goos = "darwin"; }, "plain", "", "", 0},
      {"plain host",
       [](FakeSystem& s) {
         s.paths.clear();
         s.files["/proc/self/mountinfo"] = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
       },
       "plain", "", "", 0},
      {"unreadable host",
       [](FakeSystem& s) {
         s.paths.clear();
         s.files.erase("/proc/1/cgroup");
       },
       "plain", "unreadable", "could not tell whether tavmo runs in a container: open /proc/1/cgroup", 0},
      {"kubernetes", [](FakeSystem& s) { s.env["KUBERNETES_SERVICE_HOST"] = "10.96.0.1"; }, "kubernetes", "", "", 1},
      {"veth down",
       [](FakeSystem& s) { s.ifaces[1].Up = false; },
       "container", "", "", 0},
      {"veth with link-local only",
       [](FakeSystem& s) { s.ifaces[1].Addrs = {A("fe80::1/64")}; },
       "container", "", "", 0},
      {"host network",
       [](FakeSystem& s) {
         s.kinds.clear();
         s.paths.insert("/sys/class/net/eth0/device");
       },
       "host-network", "", "", 0},
      {"bridge next to a veth",
       [](FakeSystem& s) {
         s.ifaces.push_back({"br0", true, false, {A("10.1.0.1/24")}});
         s.kinds["br0"] = "bridge";
       },
       "unknown", "ambiguous",
       "a bridge interface sits next to a container network and no physical interface says which namespace this is",
       0},
      {"rootless podman",
       [](FakeSystem& s) { s.files["/run/.containerenv"] = "engine=\"podman\"\nrootless=\"1\"\n"; },
       "podman-rootless", "", "", 0},
      {"no interface list", [](FakeSystem& s) { s.ifaces_fail = true; }, "unknown", "unreadable",
       "could not list the network interfaces: no interfaces", 0},
      {"no link kinds", [](FakeSystem& s) { s.kinds_fail = true; }, "unknown", "unreadable",
       "could not read the network interfaces' kinds (netlink): netlink refused", 0},
      {"bad gateway field",
       [](FakeSystem& s) {
         s.files["/proc/net/route"] =
             "Iface\tDestination\tGateway\tFlags\n"
             "eth0\t00000000\t010012AC\t0003\n"
             "eth0\t00000000\tZZ\t0003\n";
       },
       "unknown", "unreadable", "could not read the IPv4 routing table: /proc/net/route line 3: \"ZZ\" is not an address",
       0},
      {"missing IPv6 table with an IPv6 network",
       [](FakeSystem& s) { s.ifaces[1].Addrs.push_back(A("fd00::5/64")); },
       "unknown", "unreadable", "could not read the IPv6 routing table: ", 0},
  };
  for (const auto& c : cases) {
    FakeSystem s = Docker();
    c.change(s);
    AutoResolution r = ResolveAuto(s);
    EXPECT_EQ(r.Environment, c.environment) << c.name;
    EXPECT_EQ(r.Warning, c.warning) << c.name;
    EXPECT_TRUE(r.WarningDetail.starts_with(c.detail)) << c.name << ": " << r.WarningDetail;
    EXPECT_EQ(r.Networks.size(), c.networks) << c.name;
    if (std::string_view(c.name) == "rootless podman") {
      for (const auto& i : r.Interfaces) EXPECT_EQ(i.Reason, "rootless");
    }
    if (std::string_view(c.name) == "veth down") {
      EXPECT_EQ(r.Interfaces.at(0).Reason, "down");
    }
    if (std::string_view(c.name) == "veth with link-local only") {
      EXPECT_EQ(r.Interfaces.at(0).Reason, "link-local-only");
    }
    if (std::string_view(c.name) == "bad gateway field") {
      for (const auto& i : r.Interfaces) EXPECT_FALSE(i.Trusted);
    }
  }
}

TEST(ResolveAuto, IPv6NetworksAndGateways) {
  FakeSystem s = Docker();
  s.ifaces[1].Addrs.push_back(A("fd00:1::5/64"));
  s.files["/proc/net/ipv6_route"] =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000001000000000000000000000099 "
      "00000064 00000000 00000000 00000003 eth0\n";
  AutoResolution r = ResolveAuto(s);
  EXPECT_EQ(r.Environment, "container");
  EXPECT_EQ(r.Networks, (std::vector<std::string>{"172.18.0.0/16", "fd00:1::/64"}));
  EXPECT_EQ(r.ExcludedGateways, (std::vector<std::string>{"172.18.0.1", "fd00:1::1", "fd00:1::99"}));
  EXPECT_EQ(r.ExcludedSelf, (std::vector<std::string>{"172.18.0.5", "fd00:1::5"}));
}

TEST(RefreshAuto, LogsOnlyChanges) {
  base::CapturedLog log;
  auto restore_log = SetLoggerForTest(log.TextLogger());
  AutoResolution answer;
  answer.Environment = "container";
  answer.Networks = {"172.18.0.0/16"};
  auto restore = SetResolverForTest([&] { return answer; });

  RefreshAuto();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("resolved: loopback plus the networks listed"), std::string::npos);
  RefreshAuto();
  EXPECT_EQ(log.Lines().size(), 1u);  // same answer: nothing

  answer.Warning = "unreadable";
  answer.WarningDetail = "one";
  RefreshAuto();
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_NE(log.Lines()[1].find("(auto) changed"), std::string::npos);
  EXPECT_NE(log.Lines()[2].find("could not tell where tavmo runs"), std::string::npos);

  answer.WarningDetail = "two";  // networks unchanged, detail changed
  RefreshAuto();
  EXPECT_EQ(log.Lines().size(), 5u);
  restore();
  restore_log();
}

TEST(RealSystem, ReadsThisMachine) {
  auto sys = RealSystem();
  auto ifaces = sys->Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  bool loopback = false;
  for (const auto& i : *ifaces) loopback = loopback || i.Loopback;
  EXPECT_TRUE(loopback);
  auto kinds = sys->LinkKinds();
  ASSERT_TRUE(kinds) << kinds.error().message();
  // Whatever this machine is, the answer is usable and loopback is trusted.
  AutoResolution r = ResolveAuto(*sys);
  EXPECT_FALSE(r.Environment.empty());
}

}  // namespace
}  // namespace tavmo::clientip
