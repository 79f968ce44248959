// A file or folder on the server as the command line names it:
// "<storage>://<path>", the path cleaned and without leading or trailing
// "/" (empty for the storage's root). Plain values; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::cliclient {

struct RemotePath {
  std::string Adapter;  // the storage's name as the server knows it
  std::string Rel;      // the path inside it; "" for the root

  // "docs://reports/2026", or "docs://" for the root.
  std::string String() const;
  // The last segment; "" for the root.
  std::string Base() const;
  // The parent folder; the root's parent is the root.
  RemotePath Dir() const;
  // The path p below this one, cleaned: a ".." in p climbs at most to the
  // storage's root, never out of it.
  RemotePath Join(std::string_view p) const;
  bool IsRoot() const { return Rel.empty(); }
};

// Reads "<storage>://<path>": a storage name and a path whose segments are
// never exactly "..".
base::Result<RemotePath> ParseRemotePath(std::string_view s);

}  // namespace tavmo::cliclient
