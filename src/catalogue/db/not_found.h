// The answer of a catalogue store operation that finds no row: no record of
// that id, name or key, or none that a conditional write needed. Every store
// answers with it (the SQL store adds it to its engine's no-row error,
// keeping that error's text), decorators pass it on as it is, and callers
// test for it with IsNotFound alone, never for an engine's own error.
#pragma once

#include "base/error.h"

namespace tavmo::db {

inline const base::Sentinel ErrNotFound{"db: not found"};

// Whether err, or an error it wraps, is a store's not-found answer.
inline bool IsNotFound(const base::Error& err) { return base::Is(err, ErrNotFound); }

}  // namespace tavmo::db
