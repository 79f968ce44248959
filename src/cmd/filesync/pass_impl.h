// The pieces of a pass and of its actions (private to the package).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/filesync/engine.h"

namespace tavmo::filesync {

// The baseline of a pass being brought up to date.
struct ledger {
  Engine* e = nullptr;
  Baseline rows;
  std::map<std::string, std::string> pending;  // uploads whose server signature is not known yet
  int dirty = 0;                               // changes since the last checkpoint
  base::Time last;                             // of the last checkpoint (system clock)

  bool due() const;
  void checkpoint(const base::Context& ctx);
  // Learns the server signatures of pending uploads, one listing per folder.
  void resolvePending(const base::Context& ctx);
  // Rows for the paths no action touched.
  void keepInStep(const Snapshot& local, const Snapshot& remote, const Baseline& base,
                  const std::set<std::string>& acted);
};
ledger newLedger(Engine& e, const Baseline& base);

// A path's signature, the path itself looked at (a link is not followed):
// "" when missing.
base::Result<std::string> localSignature(const std::string& path);
// ErrChangedHere unless the path still has the planned signature (and a
// planned-empty folder still holds nothing the walk would keep).
base::Status stillAsPlanned(const std::string& path, std::string_view planned);
// Whether two regular files hold the same bytes.
base::Result<bool> sameFileContent(const std::string& a, const std::string& b);
// stem cut by whole characters until stem and suffix make 255 bytes.
std::string fitName(std::string_view stem, std::string_view suffix);
// A name for the server's copy that neither the local folder nor the
// server snapshot holds.
base::Result<std::string> freeSideName(const std::string& localDir, std::string_view relDir,
                                       std::string_view conflictName, const Snapshot& remote);
// The outcome of an upload given the server's answer.
outcome uploaded(const Action& a, const std::optional<ListedFile>& answer);
// A file's signature: "<size>:<millis>".
std::string fileSig(int64_t size, int64_t millis);


}  // namespace tavmo::filesync
