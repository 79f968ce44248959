// The JSON texts of the sync store's files (private to the package; the
// only place that parses or writes them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/filesync/store.h"

namespace tavmo::filesync {

base::Result<std::vector<Pair>> decodePairs(std::string_view text);

// Not found (and no error) for text that does not decode.
struct DecodedBaseline {
  Baseline Rows;
  bool Found = false;
};
DecodedBaseline decodeBaseline(std::string_view text);

// {"hold_new":true,"held":{...}}
std::string encodeHold(const HeldItems& items);
// Either form: the record, or the earlier bare object of held items.
base::Result<HoldState> decodeHold(std::string_view text);

// {"names":{...}}
std::string encodeNames(const NamePairings& names);
// Empty pairings for text that does not decode.
NamePairings decodeNames(std::string_view text);

// A lock file's holder record; all zero when it does not decode.
struct LockHolder;
LockHolder decodeHolder(std::string_view text);

}  // namespace tavmo::filesync
