// A call's storage read through the caller's file system (files/callerfs):
// the acting account's tenant, confinement and access set decide what the
// call may open, as at every other door onto files.
#pragma once

#include <memory>
#include <string>

#include "apps/runtime/scope.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "files/callerfs/callerfs.h"
#include "signin/principal/principal.h"

namespace tavmo::runtime {

// The storage named storage as the caller sees it; the caller's lookups
// run under parent (the context of the part that starts the call), each
// read under the host function's own context.
// The storage through its driver, for calls without a person (a
// scheduled job); paths are cleaned and stay inside the storage.
std::shared_ptr<CallStorage> DriverStorage(storage::DriverPtr driver);

std::shared_ptr<CallStorage> CallerStorage(callerfs::Services services, principal::PrincipalPtr caller,
                                           std::string storage, base::Context parent);

}  // namespace tavmo::runtime
