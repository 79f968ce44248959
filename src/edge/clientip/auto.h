// Automatic trusted-proxy detection: what the class word "auto" covers.
//
// On a plain host, "auto" trusts loopback only. Inside a container it also
// trusts the networks the container reaches through its virtual Ethernet
// links, less the gateways and the container's own addresses on them. The
// facts come from a System (the real one reads /proc, /sys, netlink and the
// interface list) so the decision can be tested with a fake. The resolved
// answer is stored whole and read without locks; resolutions run one at a
// time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "edge/clientip/addr.h"

namespace tavmo::clientip {

struct AutoInterface {
  std::string Name;
  std::string Kind;
  std::vector<std::string> Addresses;  // "172.18.0.5/16", bits not masked
  bool Trusted = false;
  std::string Reason;
};

struct AutoResolution {
  std::string Environment;  // plain, container, kubernetes, host-network, podman-rootless, unknown
  std::string Runtime;      // kubernetes, podman, docker, containerd, container or empty
  std::vector<std::string> Networks;
  std::vector<std::string> ExcludedGateways;
  std::vector<std::string> ExcludedSelf;
  std::vector<AutoInterface> Interfaces;
  std::string Warning;  // empty, "unreadable" or "ambiguous"
  std::string WarningDetail;
  base::Time ResolvedAt;
};
void to_json(nlohmann::json& j, const AutoInterface& i);
void to_json(nlohmann::json& j, const AutoResolution& r);

// An interface address with its prefix length, the address not masked.
struct IfaceAddr {
  Addr addr;
  int bits = 0;
};

struct Iface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<IfaceAddr> Addrs;
};

enum class ByteOrder { kLittle, kBig };

// The error Stat gives for a path that does not exist.
inline const base::Sentinel kErrNotExist{"file does not exist"};

// The operating-system facts the detection reads; no operation has side
// effects.
class System {
 public:
  virtual ~System() = default;
  virtual std::string GOOS() = 0;
  virtual std::string Getenv(std::string_view name) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) = 0;
  // Success when the path exists; kErrNotExist, or another error.
  virtual base::Status Stat(std::string_view path) = 0;
  virtual base::Result<std::vector<Iface>> Interfaces() = 0;
  // Interface name to link kind ("veth", "bridge"); devices have none.
  virtual base::Result<std::map<std::string, std::string>> LinkKinds() = 0;
  virtual ByteOrder NativeByteOrder() = 0;
  virtual base::Time Now() = 0;
};

// The running machine.
std::shared_ptr<System> RealSystem();

AutoResolution ResolveAuto(System& sys);

// Resolves again, stores the new set, logs it when it changed.
AutoResolution RefreshAuto();
// The current answer (resolved first when none is stored).
AutoResolution Auto();
// Whether the address is an excluded gateway or own address of the
// current answer.
bool IsAutoRelay(const Addr& a);
bool IsAutoRelay(std::string_view text);

// Whether the current automatic set contains the address (loopback always).
bool AutoContains(const Addr& a);

// Replaces the resolver (ResolveAuto over RealSystem by default) and forgets
// the stored answer and the logged flag; the returned function restores both.
std::function<void()> SetResolverForTest(std::function<AutoResolution()> resolver);

}  // namespace tavmo::clientip
