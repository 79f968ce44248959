#include "edge/clientip/auto.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "edge/clientip/logger.h"
#include "edge/clientip/published.h"

namespace tavmo::clientip {
namespace {

// ---------------------------------------------------------------- the real system

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (int i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

class Real final : public System {
 public:
  std::string GOOS() override { return "linux"; }

  std::string Getenv(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }

  base::Result<std::string> ReadFile(std::string_view path) override {
    std::string p(path);
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      int e = errno;
      return base::Fail(base::Errorf("open {}: {}", p, std::strerror(e)));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Fail(base::Errorf("read {}: read failed", p));
    return ss.str();
  }

  base::Status Stat(std::string_view path) override {
    struct stat st;
    std::string p(path);
    if (::stat(p.c_str(), &st) == 0) return base::Ok();
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return base::Fail(base::Wrapf(base::Error(kErrNotExist), "stat {}", p));
    return base::Fail(base::Errorf("stat {}: {}", p, std::strerror(e)));
  }

  base::Result<std::vector<Iface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
      int e = errno;
      return base::Fail(base::Errorf("getifaddrs: {}", std::strerror(e)));
    }
    std::map<std::string, Iface> by_name;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr) continue;
      Iface& f = by_name[it->ifa_name];
      f.Name = it->ifa_name;
      f.Up = (it->ifa_flags & IFF_UP) != 0;
      f.Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      if (it->ifa_addr == nullptr) continue;
      Addr a;
      if (it->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
        a.v4 = true;
        a.valid = true;
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
        a.valid = true;
      } else {
        continue;
      }
      int bits = PrefixLen(it->ifa_netmask);
      // Unmap IPv4-mapped forms.
      if (!a.v4) {
        if (auto m = ParseAddr(a.String()); m && m->v4) {
          a = *m;
          bits = std::max(0, bits - 96);
        }
      }
      f.Addrs.push_back(IfaceAddr{a, bits});
    }
    freeifaddrs(list);
    std::vector<Iface> out;
    for (auto& [_, f] : by_name) out.push_back(std::move(f));
    std::sort(out.begin(), out.end(), [](const Iface& a, const Iface& b) {
      return if_nametoindex(a.Name.c_str()) < if_nametoindex(b.Name.c_str());
    });
    return out;
  }

  // NLMSG_OK, with the length (first seen not negative) compared as the
  // unsigned value it is.
  static bool NetlinkMessageFits(const nlmsghdr* nh, int len) {
    return len >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
           nh->nlmsg_len <= static_cast<unsigned>(len);
  }

  base::Result<std::map<std::string, std::string>> LinkKinds() override {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      int e = errno;
      return base::Fail(base::Errorf("netlink socket: {}", std::strerror(e)));
    }
    base::Defer closer{[fd] { ::close(fd); }};
    struct {
      nlmsghdr nh;
      ifinfomsg ifi;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.nh.nlmsg_type = RTM_GETLINK;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.ifi.ifi_family = AF_UNSPEC;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      int e = errno;
      return base::Fail(base::Errorf("netlink send: {}", std::strerror(e)));
    }
    std::map<std::string, std::string> kinds;
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        return base::Fail(base::Errorf("netlink receive: {}", std::strerror(e)));
      }
      int len = static_cast<int>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NetlinkMessageFits(nh, len);
           nh = NLMSG_NEXT(nh, len)) {
        if (nh->nlmsg_type == NLMSG_DONE) return kinds;
        if (nh->nlmsg_type == NLMSG_ERROR) {
          auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
          return base::Fail(base::Errorf("netlink: {}", std::strerror(-err->error)));
        }
        if (nh->nlmsg_type != RTM_NEWLINK) continue;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
        int alen = static_cast<int>(IFLA_PAYLOAD(nh));
        std::string name, kind;
        for (auto* at = IFLA_RTA(ifi); RTA_OK(at, alen); at = RTA_NEXT(at, alen)) {
          if (at->rta_type == IFLA_IFNAME) {
            name.assign(static_cast<const char*>(RTA_DATA(at)), strnlen(static_cast<const char*>(RTA_DATA(at)), RTA_PAYLOAD(at)));
          } else if (at->rta_type == IFLA_LINKINFO) {
            int ilen = static_cast<int>(RTA_PAYLOAD(at));
            for (auto* in = static_cast<rtattr*>(RTA_DATA(at)); RTA_OK(in, ilen); in = RTA_NEXT(in, ilen)) {
              if (in->rta_type == IFLA_INFO_KIND) {
                kind.assign(static_cast<const char*>(RTA_DATA(in)), strnlen(static_cast<const char*>(RTA_DATA(in)), RTA_PAYLOAD(in)));
              }
            }
          }
        }
        if (!name.empty() && !kind.empty()) kinds[name] = kind;
      }
    }
  }

  ByteOrder NativeByteOrder() override {
    return std::endian::native == std::endian::little ? ByteOrder::kLittle : ByteOrder::kBig;
  }

  base::Time Now() override { return base::Now(); }
};

// ---------------------------------------------------------------- detection

struct Detection {
  std::string runtime;
  bool rootless = false;
  std::vector<std::string> errors;
};

void CgroupMarks(std::string_view text, std::set<std::string>& marks) {
  for (const auto& line : base::Split(text, "\n")) {
    auto parts = base::SplitN(line, ":", 3);
    if (parts.size() != 3) continue;
    std::string p = base::ToLower(parts[2]);
    if (base::Contains(p, "kubepods")) {
      marks.insert("kubernetes");
    } else if (base::Contains(p, "libpod")) {
      marks.insert("podman");
    } else if (base::Contains(p, "/docker/") || base::Contains(p, "/docker-") || p.ends_with("/docker")) {
      marks.insert("docker");
    } else if (base::Contains(p, "containerd") || base::Contains(p, "crio-") || base::Contains(p, "/crio/")) {
      marks.insert("containerd");
    }
  }
}

void MountMarks(std::string_view text, std::set<std::string>& marks) {
  for (const auto& line : base::Split(text, "\n")) {
    auto f = base::Fields(line);
    if (f.size() < 5) continue;
    const std::string& mp = f[4];
    if (mp != "/" && mp != "/etc/hosts" && mp != "/etc/hostname" && mp != "/etc/resolv.conf") continue;
    std::string l = base::ToLower(line);
    if (base::Contains(l, "/kubelet/pods/") || base::Contains(l, "kubepods")) {
      marks.insert("kubernetes");
    } else if (base::Contains(l, "/containers/storage/") || base::Contains(l, "libpod") ||
               base::Contains(l, "/run/containers/") || base::Contains(l, "overlay-containers")) {
      marks.insert("podman");
    } else if (base::Contains(l, "/var/lib/docker/") || base::Contains(l, "/docker/containers/")) {
      marks.insert("docker");
    } else if (mp == "/" && (base::Contains(l, "containerd") || base::Contains(l, "/var/lib/rancher/"))) {
      marks.insert("containerd");
    }
  }
}

Detection DetectContainer(System& sys) {
  Detection d;
  std::set<std::string> marks;
  if (!sys.Getenv("KUBERNETES_SERVICE_HOST").empty()) marks.insert("kubernetes");
  std::string c = base::ToLower(base::TrimSpace(sys.Getenv("container")));
  if (c == "oci") marks.insert("container");
  if (c == "docker") marks.insert("docker");
  if (c == "podman") marks.insert("podman");
  if (auto st = sys.Stat("/.dockerenv"); st) {
    marks.insert("docker");
  } else if (!base::Is(st.error(), kErrNotExist)) {
    d.errors.push_back(st.error().message());
  }
  if (auto env = sys.ReadFile("/run/.containerenv"); env) {
    marks.insert("podman");
    for (const auto& line : base::Split(*env, "\n")) {
      auto cut = base::Cut(line, "=");
      if (!cut.found || base::TrimSpace(cut.before) != "rootless") continue;
      d.rootless = base::Trim(base::TrimSpace(cut.after), "\"") == "1";
      break;
    }
  } else {
    auto st = sys.Stat("/run/.containerenv");
    if (!(!st && base::Is(st.error(), kErrNotExist))) {
      if (st) marks.insert("podman");
      d.errors.push_back(env.error().message());
    }
  }
  for (const char* p : {"/proc/1/cgroup", "/proc/self/cgroup"}) {
    if (auto t = sys.ReadFile(p); t) {
      CgroupMarks(*t, marks);
    } else {
      d.errors.push_back(t.error().message());
    }
  }
  if (auto t = sys.ReadFile("/proc/self/mountinfo"); t) {
    MountMarks(*t, marks);
  } else {
    d.errors.push_back(t.error().message());
  }
  for (const char* r : {"kubernetes", "podman", "docker", "containerd", "container"}) {
    if (marks.count(r)) {
      d.runtime = r;
      break;
    }
  }
  return d;
}

bool ParseHex(std::string_view s, uint64_t max_digits, uint64_t& out) {
  if (s.empty() || s.size() > max_digits) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

base::Result<std::vector<Addr>> RouteGateways4(System& sys) {
  auto text = sys.ReadFile("/proc/net/route");
  if (!text) return base::Fail(text.error());
  std::vector<Addr> out;
  auto lines = base::Split(*text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = base::Fields(lines[i]);
    if (f.size() <= 3) continue;
    uint64_t gw, flags;
    if (!ParseHex(f[2], 8, gw)) {
      return base::Fail(base::Errorf("/proc/net/route line {}: {} is not an address", i + 1, base::Quote(f[2])));
    }
    if (!ParseHex(f[3], 16, flags)) {
      return base::Fail(base::Errorf("/proc/net/route line {}: {} is not a flag word", i + 1, base::Quote(f[3])));
    }
    if ((flags & 2) == 0 || gw == 0) continue;
    uint32_t v = static_cast<uint32_t>(gw);
    uint8_t b[4];
    if (sys.NativeByteOrder() == ByteOrder::kLittle) {
      b[0] = v & 0xff, b[1] = (v >> 8) & 0xff, b[2] = (v >> 16) & 0xff, b[3] = v >> 24;
    } else {
      b[0] = v >> 24, b[1] = (v >> 16) & 0xff, b[2] = (v >> 8) & 0xff, b[3] = v & 0xff;
    }
    out.push_back(Addr::V4(b[0], b[1], b[2], b[3]));
  }
  return out;
}

base::Result<std::vector<Addr>> RouteGateways6(System& sys) {
  auto text = sys.ReadFile("/proc/net/ipv6_route");
  if (!text) return base::Fail(text.error());
  std::vector<Addr> out;
  auto lines = base::Split(*text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    auto f = base::Fields(lines[i]);
    if (f.size() <= 9) continue;
    auto hex = base::HexDecode(f[4]);
    if (f[4].size() != 32 || !hex) {
      return base::Fail(base::Errorf("/proc/net/ipv6_route line {}: {} is not an address", i + 1, base::Quote(f[4])));
    }
    uint64_t flags;
    if (!ParseHex(f[8], 16, flags)) {
      return base::Fail(base::Errorf("/proc/net/ipv6_route line {}: {} is not a flag word", i + 1, base::Quote(f[8])));
    }
    Addr a;
    std::memcpy(a.bytes.data(), hex->data(), 16);
    a.valid = true;
    if ((flags & 2) == 0 || a.IsUnspecified()) continue;
    if (auto m = ParseAddr(a.String())) a = *m;  // unmap
    out.push_back(a);
  }
  return out;
}

std::string IfaceAddrText(const IfaceAddr& a) { return a.addr.String() + "/" + std::to_string(a.bits); }

void ReduceForDisplay(std::vector<AutoInterface>& list) {
  std::vector<AutoInterface> kept;
  for (auto& i : list) {
    bool keep = i.Reason == "host";
    for (const auto& a : i.Addresses) {
      auto slash = a.find('/');
      auto p = ParseAddr(a.substr(0, slash));
      if (p && !p->IsLinkLocalUnicast()) keep = true;
    }
    if (keep && kept.size() < 32) kept.push_back(std::move(i));
  }
  list = std::move(kept);
}

void FallBack(AutoResolution& r, std::string detail) {
  for (auto& i : r.Interfaces) i.Trusted = false;
  r.Environment = "unknown";
  r.Networks.clear();
  r.ExcludedGateways.clear();
  r.ExcludedSelf.clear();
  r.Warning = "unreadable";
  r.WarningDetail = std::move(detail);
}

// What the interfaces say about the network namespace tavmo runs in.
struct autoSurvey {
  bool physicalSeen = false, hostVirtualSeen = false;
  // The addresses of the container networks (veth interfaces).
  std::vector<IfaceAddr> containerNets;
};

// Why an interface of kind k is listed; a veth interface's addresses on a
// container network go to the survey.
std::string autoReason(const Iface& f, const std::string& k, autoSurvey& s) {
  if (k == "physical") return "host";
  if (k == "bridge" || k == "bond" || k == "team" || k == "openvswitch") {
    s.hostVirtualSeen = true;
    return "host";
  }
  if (k == "macvlan" || k == "macvtap" || k == "ipvlan" || k == "ipvtap") return "lan";
  if (k == "tun" || k == "tap") return "tunnel";
  if (k == "veth" && !f.Up) return "down";
  if (k != "veth") return "other";
  bool any = false;
  for (const auto& a : f.Addrs) {
    if (a.addr.IsLinkLocalUnicast() || a.addr.IsLoopback() || a.addr.IsMulticast()) continue;
    s.containerNets.push_back(a);
    any = true;
  }
  return any ? "container-network" : "link-local-only";
}

// Lists the interfaces other than loopback in r, by name, with their kinds
// and reasons; false when the kind of one cannot be told (r says why).
bool surveyInterfaces(System& sys, const std::vector<Iface>& ifaces, const std::map<std::string, std::string>& kinds,
                      AutoResolution& r, autoSurvey& s) {
  for (const Iface& f : ifaces) {
    if (f.Loopback) continue;
    AutoInterface ai;
    ai.Name = f.Name;
    for (const auto& a : f.Addrs) ai.Addresses.push_back(IfaceAddrText(a));
    if (auto k = kinds.find(f.Name); k != kinds.end()) ai.Kind = base::ToLower(k->second);
    if (ai.Kind.empty()) {
      auto st = sys.Stat("/sys/class/net/" + f.Name + "/device");
      if (st) {
        ai.Kind = "physical";
        s.physicalSeen = true;
      } else if (!base::Is(st.error(), kErrNotExist)) {
        r.Environment = "unknown";
        r.Warning = "unreadable";
        r.WarningDetail =
            fmt::format("could not tell whether {} is a physical interface: {}", f.Name, st.error().message());
        r.Interfaces.clear();
        return false;
      }
    }
    ai.Reason = autoReason(f, ai.Kind, s);
    if (!ai.Addresses.empty() || ai.Reason == "host") r.Interfaces.push_back(std::move(ai));
  }
  std::stable_sort(r.Interfaces.begin(), r.Interfaces.end(),
                   [](const AutoInterface& a, const AutoInterface& b) { return a.Name < b.Name; });
  return true;
}

// Trusts the container networks and excludes their gateways and tavmo's
// own addresses on them; falls back to loopback only when a routing table
// cannot be read.
void trustContainerNets(System& sys, const std::vector<IfaceAddr>& containerNets, AutoResolution& r) {
  std::vector<Prefix> nets;
  std::set<Addr> own, gateways;
  bool any6 = false;
  for (const auto& a : containerNets) {
    nets.push_back(Prefix{a.addr.Masked(a.bits), a.bits});
    own.insert(a.addr);
    if (!a.addr.v4) any6 = true;
  }
  auto gw4 = RouteGateways4(sys);
  if (!gw4) return FallBack(r, "could not read the IPv4 routing table: " + gw4.error().message());
  gateways.insert(gw4->begin(), gw4->end());
  if (any6) {
    auto gw6 = RouteGateways6(sys);
    if (!gw6) return FallBack(r, "could not read the IPv6 routing table: " + gw6.error().message());
    gateways.insert(gw6->begin(), gw6->end());
  }
  for (const auto& n : nets) {
    if ((n.addr.v4 && n.bits <= 30) || (!n.addr.v4 && n.bits <= 126)) gateways.insert(n.addr.Next());
  }
  std::sort(nets.begin(), nets.end(), [](const Prefix& a, const Prefix& b) {
    if (a.addr != b.addr) return a.addr < b.addr;
    return a.bits < b.bits;
  });
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  for (const auto& n : nets) r.Networks.push_back(n.String());
  for (const auto& g : gateways) r.ExcludedGateways.push_back(g.String());
  for (const auto& o : own)
    if (!gateways.count(o)) r.ExcludedSelf.push_back(o.String());
  for (auto& i : r.Interfaces)
    if (i.Reason == "container-network") i.Trusted = true;
}

// ---------------------------------------------------------------- the stored set

struct AutoSet {
  AutoResolution res;
  std::vector<Prefix> nets;
  std::vector<Addr> excl;

  bool Contains(const Addr& a) const {
    if (a.IsLoopback()) return true;
    if (std::find(excl.begin(), excl.end(), a) != excl.end()) return false;
    for (const auto& n : nets)
      if (n.Contains(a)) return true;
    return false;
  }
};

std::shared_ptr<const AutoSet> Build(AutoResolution res) {
  auto s = std::make_shared<AutoSet>();
  for (const auto& n : res.Networks)
    if (auto p = ParsePrefix(n)) s->nets.push_back(*p);
  for (const auto* list : {&res.ExcludedGateways, &res.ExcludedSelf})
    for (const auto& a : *list)
      if (auto p = ParseAddr(a)) s->excl.push_back(*p);
  s->res = std::move(res);
  return s;
}

struct State {
  Published<AutoSet> current;
  std::mutex mu;  // serialises resolutions and guards logged and resolver
  bool logged = false;
  std::function<AutoResolution()> resolver;
};
State& St() {
  static State s;
  return s;
}

AutoResolution RunResolver(State& s) {
  if (s.resolver) return s.resolver();
  auto sys = RealSystem();
  return ResolveAuto(*sys);
}

bool SameAnswer(const AutoResolution& a, const AutoResolution& b) {
  return a.Environment == b.Environment && a.Runtime == b.Runtime && a.Networks == b.Networks &&
         a.ExcludedGateways == b.ExcludedGateways && a.ExcludedSelf == b.ExcludedSelf && a.Warning == b.Warning &&
         a.WarningDetail == b.WarningDetail;
}

std::string JoinList(const std::vector<std::string>& v) { return "[" + base::Join(v, " ") + "]"; }

// Called with s.mu held.
void LogResolution(State& s, const AutoSet* prev, const AutoResolution& next) {
  if (s.logged && prev != nullptr && SameAnswer(prev->res, next)) return;
  base::Logger log = detail::Log();
  log.Info(s.logged ? "clientip: the automatic trusted-proxy set (auto) changed"
                    : "clientip: the automatic trusted-proxy set (auto) resolved: loopback plus the networks listed",
           {{"environment", next.Environment},
            {"runtime", next.Runtime},
            {"networks", JoinList(next.Networks)},
            {"excluded_gateways", JoinList(next.ExcludedGateways)},
            {"excluded_self", JoinList(next.ExcludedSelf)}});
  s.logged = true;
  if (!next.Warning.empty() &&
      (prev == nullptr || prev->res.Warning != next.Warning || prev->res.WarningDetail != next.WarningDetail)) {
    log.Warn(
        "clientip: could not tell where tavmo runs, so auto trusts loopback only - name your proxy on the Sign-in "
        "security page (TAVMO_TRUSTED_PROXIES gives the list only its first value)",
        {{"warning", next.Warning}, {"detail", next.WarningDetail}});
  }
}

// Valid until this thread's next call.
const std::shared_ptr<const AutoSet>& Current() {
  State& s = St();
  if (const auto& cur = s.current.Get()) return cur;
  {
    std::lock_guard lock(s.mu);
    if (!s.current.Get()) {
      auto next = Build(RunResolver(s));
      LogResolution(s, nullptr, next->res);
      s.current.Set(next);
    }
  }
  return s.current.Get();
}

}  // namespace

void to_json(nlohmann::json& j, const AutoInterface& i) {
  j = nlohmann::json{{"name", i.Name},
                     {"kind", i.Kind},
                     {"addresses", i.Addresses},
                     {"trusted", i.Trusted},
                     {"reason", i.Reason}};
  if (i.Addresses.empty()) j["addresses"] = nlohmann::json::array();
}

void to_json(nlohmann::json& j, const AutoResolution& r) {
  auto arr = [](const std::vector<std::string>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  };
  nlohmann::json ifaces = nlohmann::json::array();
  for (const auto& i : r.Interfaces) ifaces.push_back(i);
  j = nlohmann::json{{"environment", r.Environment},
                     {"runtime", r.Runtime},
                     {"networks", arr(r.Networks)},
                     {"excluded_gateways", arr(r.ExcludedGateways)},
                     {"excluded_self", arr(r.ExcludedSelf)},
                     {"interfaces", ifaces},
                     {"warning", r.Warning}};
  if (!r.WarningDetail.empty()) j["warning_detail"] = r.WarningDetail;
  j["resolved_at"] = base::FormatRFC3339Nano(r.ResolvedAt);
}

std::shared_ptr<System> RealSystem() { return std::make_shared<Real>(); }

AutoResolution ResolveAuto(System& sys) {
  AutoResolution r;
  r.ResolvedAt = sys.Now();
  if (sys.GOOS() != "linux") {
    r.Environment = "plain";
    return r;
  }
  Detection det = DetectContainer(sys);
  if (det.runtime.empty()) {
    r.Environment = "plain";
    if (!det.errors.empty()) {
      r.Warning = "unreadable";
      r.WarningDetail = "could not tell whether tavmo runs in a container: " + base::Join(det.errors, "\n");
    }
    return r;
  }
  r.Runtime = det.runtime;
  auto ifaces = sys.Interfaces();
  if (!ifaces) {
    r.Environment = "unknown";
    r.Warning = "unreadable";
    r.WarningDetail = "could not list the network interfaces: " + ifaces.error().message();
    return r;
  }
  auto kinds = sys.LinkKinds();
  if (!kinds) {
    r.Environment = "unknown";
    r.Warning = "unreadable";
    r.WarningDetail = "could not read the network interfaces' kinds (netlink): " + kinds.error().message();
    return r;
  }

  autoSurvey survey;
  if (!surveyInterfaces(sys, *ifaces, *kinds, r, survey)) return r;

  if (det.rootless) {
    r.Environment = "podman-rootless";
    for (auto& i : r.Interfaces) i.Reason = "rootless";
    return r;
  }
  if (survey.physicalSeen) {
    r.Environment = "host-network";
    ReduceForDisplay(r.Interfaces);
    return r;
  }
  if (survey.hostVirtualSeen) {
    if (!survey.containerNets.empty()) {
      r.Environment = "unknown";
      r.Warning = "ambiguous";
      r.WarningDetail = "a bridge interface sits next to a container network and no physical interface says which namespace this is";
      return r;
    }
    r.Environment = "host-network";
    ReduceForDisplay(r.Interfaces);
    return r;
  }
  r.Environment = r.Runtime == "kubernetes" ? "kubernetes" : "container";
  if (!survey.containerNets.empty()) trustContainerNets(sys, survey.containerNets, r);
  return r;
}

AutoResolution RefreshAuto() {
  State& s = St();
  std::lock_guard lock(s.mu);
  auto prev = s.current.Get();
  auto next = Build(RunResolver(s));
  LogResolution(s, prev.get(), next->res);
  s.current.Set(next);
  return next->res;
}

AutoResolution Auto() { return Current()->res; }

bool IsAutoRelay(const Addr& a) {
  if (!a.valid) return false;
  auto cur = Current();
  return std::find(cur->excl.begin(), cur->excl.end(), a) != cur->excl.end();
}

bool IsAutoRelay(std::string_view text) {
  auto a = ParseAddr(base::TrimSpace(text));
  return a && IsAutoRelay(*a);
}

bool AutoContains(const Addr& a) {
  if (a.IsLoopback()) return true;
  return Current()->Contains(a);
}

std::function<void()> SetResolverForTest(std::function<AutoResolution()> resolver) {
  State& s = St();
  std::lock_guard lock(s.mu);
  auto prev_resolver = s.resolver;
  auto prev_set = s.current.Exchange(nullptr);
  bool prev_logged = s.logged;
  s.resolver = std::move(resolver);
  s.logged = false;
  return [prev_resolver, prev_set, prev_logged] {
    State& st = St();
    std::lock_guard lock(st.mu);
    st.resolver = prev_resolver;
    st.current.Set(prev_set);
    st.logged = prev_logged;
  };
}

}  // namespace tavmo::clientip
