// The tree of a plain value (plain.h), for the few units that build JSON
// trees from what others handed on as plain values.
#pragma once

#include "lib/json/json.h"
#include "lib/json/plain.h"

namespace tavmo::json {

// The value as the tree the same C++ value makes; a JSON text that does
// not parse becomes that text as a string.
Json FromPlain(const PlainValue& v);

}  // namespace tavmo::json
