// Whether a path lies on a network (or user-space) file system, and which
// kind: change events cannot be trusted there, so watchers poll instead.
// One probe of a path runs at a time, in a task of its own, and its answer
// is kept for 5 minutes; a caller waits at most its own limit, a probe that
// hangs (a dead network mount) goes on without it and serves later callers.
//
// Thread-safe; the cache is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::netfs {

struct Info {
  std::string Type;  // a label ("NFS", "SMB", "FUSE" ...) or the file system's own name; empty for local disks
  bool Network = false;
};
void to_json(nlohmann::json& j, const Info& i);

// The answer for path, or (empty, false) when the probe failed or did not
// finish within limit.
std::pair<Info, bool> ProbeWithin(std::string_view path, base::Duration limit);

// The label and network flag of a file system type name; local is whether
// the mount is a local one.
Info Classify(std::string_view name, bool local);

// The file system type of the mount with device major:minor in the text of
// /proc/self/mountinfo, or "" when none is listed.
std::string MountType(std::string_view mountinfo, unsigned major, unsigned minor);
// The type name of a statfs magic number of a network file system, or "".
std::string MagicType(int64_t magic);
// Whether Linux names a network file system so.
bool NetworkType(std::string_view name);

// The probe itself (statfs, then the mount table: /proc/self/mountinfo, or
// the file TAVMO_MOUNTINFO names): (type name, local, error).
struct Probed {
  std::string Name;
  bool Local = true;
};
base::Result<Probed> ProbeFS(const std::string& path);

// For tests: the probe ProbeWithin runs (ProbeFS when unset) and a cache
// emptied.
void SetProbeForTest(std::function<base::Result<Probed>(const std::string&)> probe);

}  // namespace tavmo::netfs
