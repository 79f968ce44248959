// The name pairings of a pair: the server names kept locally under another
// name, both ways. A pairing is kept only where the last segment differs
// between the two sides; a path below a paired folder is translated
// through its nearest paired ancestor.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cmd/localname/localname.h"

namespace tavmo::filesync {

struct nameMap {
  std::map<std::string, std::string> toLocal;   // server relative path -> local relative path
  std::map<std::string, std::string> toRemote;  // the inverse
  bool dirty = false;                           // changed since loaded or saved
  localname::Rules rules = localname::Rules::kPlain;

  // Whether rel or an ancestor has a pairing on either side.
  bool covers(std::string_view rel) const;
};

// rel with its longest mapped prefix (a whole path of segments, never the
// top) replaced.
std::string translate(const std::map<std::string, std::string>& m, std::string_view rel);

// Whether rel is spelled on disk exactly so below root (or not there yet);
// false when a segment has a problem under r, or a differently spelled twin
// exists where names fold together.
bool localSpelled(const std::string& root, std::string_view rel, localname::Rules r);

}  // namespace tavmo::filesync
