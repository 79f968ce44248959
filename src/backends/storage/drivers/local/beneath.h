// Resolving storage paths beneath an open root folder (private to the
// local driver).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tavmo::storage::local {

// An owned file descriptor.
using Fd = base::OwnedFd;

// Where a path leads: the folder that holds its last element (open), that
// element's name and, when it exists, its own status (not following it).
// The root itself is the folder "." of its own descriptor.
struct Place {
  Fd dir;
  std::string leaf;
  bool exists = false;
  bool parentMissing = false;
  bool isRoot = false;
  struct stat st {};
};

// The rules a walk follows.
struct Beneath {
  int rootFd = -1;
  std::string root;      // as configured, absolute
  std::string realRoot;  // links resolved
  bool followOutside = false;
};

// Splits a storage path into its cleaned elements ("" -> none). A NUL
// byte is refused.
base::Result<std::vector<std::string>> Elements(std::string_view path);

// The error of a link that leads outside the root: errLinkOutsideRoot,
// which a caller also reads as ErrNotFound (nothing of the storage is
// there).
base::Error outsideRoot();

// Where elems lead inside the storage, in storage elements: the entry
// itself (every link before the last element followed) and what opening it
// opens (a final link followed too). Missing elements are kept as named.
// nowhere: a link leads outside the root (unless followOutside, where a
// link leading out is judged at its own place) or links loop.
struct Located {
  std::vector<std::string> entry;
  std::vector<std::string> content;
  bool linked = false;
  bool nowhere = false;
};
base::Result<Located> Locate(const Beneath& b, const std::vector<std::string>& elems);

// Resolves elems beneath the root. followFinal follows a final link;
// makeParents creates missing folders on the way (0755). A link that leads
// outside the root fails with errLinkOutsideRoot (unless followOutside).
base::Result<Place> Resolve(const Beneath& b, const std::vector<std::string>& elems, bool followFinal,
                            bool makeParents);

}  // namespace tavmo::storage::local
