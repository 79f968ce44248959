// The fixed conditions of the folder sync, compared by identity through any
// wrapping (base::Is).
#pragma once

#include "base/error.h"

namespace tavmo::filesync {

// The two races: an item changed on one side while a pass was working on
// it. An action that fails with either is reported as raced, not failed,
// and the next pass plans it anew from both new states.
inline const base::Sentinel ErrChangedHere{"changed on this computer while it was being synced"};
inline const base::Sentinel ErrChangedOnServer{"changed on the server while it was being synced"};

// A listing of a server folder that does not exist wraps this.
inline const base::Sentinel ErrRemoteFolderNotFound{"remote folder not found"};

// Whether err is one of the two races.
inline bool IsRace(const base::Error& err) { return base::Is(err, ErrChangedHere) || base::Is(err, ErrChangedOnServer); }

}  // namespace tavmo::filesync
