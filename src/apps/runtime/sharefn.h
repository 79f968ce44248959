// The link host functions an app makes and keeps its public links with
// (sharefn.cpp), served through the registry's share service.
#pragma once

#include <map>
#include <string>

#include "apps/runtime/hostfn.h"

namespace tavmo::runtime {

class Registry;

// share_create, share_revoke, share_state and share_pin.
std::map<std::string, JSONHandler> ShareFunctions(Registry* reg);

}  // namespace tavmo::runtime
