#include "content/sync/watchset.h"

#include "kit/netfs/netfs.h"

namespace tavmo::sync {

std::pair<std::string, std::string> watchUntrusted(const std::string& root, base::Duration limit) {
  auto [info, ok] = netfs::ProbeWithin(root, limit);
  if (!ok) return {std::string(kWatchUnknownFS), ""};
  if (info.Network) return {std::string(kWatchNetworkFS), info.Type};
  return {"", ""};
}

}  // namespace tavmo::sync
