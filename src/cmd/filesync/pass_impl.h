// The pieces of a pass and of its actions (private to the package).
#pragma once

#include <sys/stat.h>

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

// The baseline rows whose parent folder is folder ("" for the top).
Baseline rowsIn(const Baseline& base, std::string_view folder);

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
  // The rows of folder's direct children.
  Baseline flatRows(std::string_view folder) const { return rowsIn(rows, folder); }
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

// ---- holds ----

// The plan without the local-only uploads and server folders (held, with
// their local signatures); local-only conflicts stay, marked Hold.
std::pair<std::vector<Action>, HeldItems> holdLocalOnly(const std::vector<Action>& actions, const Baseline& base,
                                                        const Snapshot& local);
// A file's held signature from its state: "<size>:<millis>".
std::string heldSig(const struct stat& st);
// Lower-case hex of the SHA-256 of a regular file's content (a link is
// not followed).
base::Result<std::string> fileSHA256(const std::string& path);

// ---- targeted passes ----

// Folders cleaned ("\" as "/", "." and ".." resolved, outer "/" gone),
// without repeats and never-synced paths, parents first.
std::vector<std::string> cleanDirs(const std::vector<std::string>& folders);
// The top, or a path with no ".." segment and no never-synced name.
bool syncable(std::string_view rel);
// A path that does not exist, or runs through something that is no folder.
bool isMissingDir(const base::Error& err);


}  // namespace tavmo::filesync
