// Store install links that offer a storage plug-in: the build for this
// server checked against the feed the store pinned, the installed plug-in
// the link meets, the review an administrator reads, and the install or
// upgrade through the storage plug-in manager. The branches are methods of
// AppStore (appstoreadmin.h); this header holds their records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backends/storageplugin/manager.h"
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"

namespace tavmo::handlers::appstoreadmin {

// The build a storage link installs: the link's address and lower-case
// SHA-256 (no signature of its own), the candidate signatures (the link's,
// then the feed's) and the feed that confirmed them.
struct StorageBuild {
  storageplugin::FeedBinary Build;
  std::vector<std::string> Candidates;
  storageplugin::Feed Feed;
  // The link's size of the build; 0 when it gave none.
  int64_t Size = 0;
};

// The installed plug-in a link upgrades (none: a new install) and its
// source.
struct StorageInstalled {
  std::optional<storageplugin::Status> Plugin;
  installedSource Source;
};

// The capabilities a review names, in the order it names them.
inline constexpr std::string_view kStorageCapabilities[] = {"write", "delete", "range", "move", "copy",
                                                            "mkdir", "set_mtime", "watch", "presign", "multipart"};

}  // namespace tavmo::handlers::appstoreadmin
