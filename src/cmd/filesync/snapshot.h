// Snapshots of both sides of a pair: flat maps from a relative path ("a/b",
// no outer "/"; the root itself is never an entry) to a node. Also the names
// that are never synced, the way from a relative path to a local path that
// cannot leave the sync folder, signatures and fingerprints.
//
// A signature stands for an item's state everywhere in the sync: "dir" for
// a folder, else "<size>:<modification milliseconds>". Content is never
// part of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/filesync/remote.h"
#include "cmd/filesync/store.h"

namespace tavmo::filesync {

struct Node {
  std::string Rel;
  bool IsDir = false;
  int64_t Size = 0;       // 0 for a folder
  int64_t ModMillis = 0;  // whole milliseconds since the epoch; 0 for a folder

  std::string Signature() const;
  bool operator==(const Node&) const = default;
};

using Snapshot = std::map<std::string, Node>;

// The prefix of the part files downloads are written to before they take
// their name.
inline constexpr std::string_view kPartPrefix = ".tavmo-part-";

// A name never synced on either side: the junk of desktops and trash cans
// (any letter case) and the server's own reserved names (exact case).
bool skipName(std::string_view name);
// skipName, or a part file's name.
bool IgnoredName(std::string_view name);

enum class EntryVerdict { kKeep, kIgnore, kSkip };
// How the local walk treats one directory entry. type is the st_mode format
// bits as the entry reports them (0 when unknown); dirfd/name let the entry
// be read when it is not a folder or link.
struct LocalEntryResult {
  Node node;
  EntryVerdict verdict = EntryVerdict::kIgnore;
};
LocalEntryResult localEntry(std::string_view rel, int dirfd, const char* name, unsigned char dtype);

struct LocalWalk {
  Snapshot Nodes;
  // Relative paths left out that should be reported (links, special files,
  // unreadable entries), sorted.
  std::vector<std::string> Skipped;
};

// The whole tree below root, links never followed.
base::Result<LocalWalk> WalkLocal(const std::string& root);
// The direct children of the folder rel ("" for the root).
base::Result<Snapshot> ListLocalDir(const std::string& root, std::string_view rel);

// The remote path of a relative path: the root alone for "", else joined by
// one "/" (none when the root already ends with one).
std::string remoteJoin(std::string_view remoteRoot, std::string_view rel);

// The direct children of the server folder rel.
base::Result<Snapshot> ListRemoteDir(const base::Context& ctx, RemoteLister& lister, std::string_view remoteRoot,
                                     std::string_view rel);
// Called after each folder a walk lists: (folders listed, entries so far).
using WalkProgress = std::function<void(int folders, int entries)>;
// The whole server tree, breadth first, up to 8 listings in flight.
base::Result<Snapshot> WalkRemote(const base::Context& ctx, RemoteLister& lister, std::string_view remoteRoot,
                                  const WalkProgress& progress = nullptr);

// path relative to root ("/" between segments); "" when it is the root or
// cannot be made relative.
std::string relOf(std::string_view root, std::string_view path);
// root joined with rel, refused when rel could reach outside the root:
// an empty, rooted or unclean rel, a result outside root, or a path that
// runs through a symbolic link below root.
base::Result<std::string> localPathOf(const std::string& root, std::string_view rel);

// A relative path's parent ("" at the top) and last segment.
std::string_view relDir(std::string_view rel);
std::string_view relBase(std::string_view rel);
// name below the relative folder dir ("" for the top).
std::string relJoin(std::string_view dir, std::string_view name);
// The number of "/" in a relative path.
int relDepth(std::string_view rel);

// 32 hex characters over the sorted (path, signature) pairs.
std::string fingerprintSigs(const std::map<std::string, std::string>& sigs);
std::string FingerprintSnapshot(const Snapshot& s);
base::Result<std::string> LocalFingerprint(const Pair& p);

// The local side as a full pass keeps it up to date: path to signature.
struct localView {
  std::map<std::string, std::string> sigs;
};
localView newLocalView(const Snapshot& s);

// "" for an absent node, else its signature.
std::string sigOf(const Node* n);

}  // namespace tavmo::filesync
