// Two answers of a catalogue store operation callers tell apart without
// knowing the engine.
//
// Not found: an operation that finds no row: no record of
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

// Unreachable: the catalogue's database server could not be reached (no
// connection, or the connection broke under the statement). Nothing was
// judged: an outage, which callers answer as one (503) and never as a
// verdict on the caller or the record. The SQL store adds it to its
// engine's error, keeping that error's text for the log.
inline const base::Sentinel ErrUnreachable{"db: the catalogue cannot be reached"};

inline bool IsUnreachable(const base::Error& err) { return base::Is(err, ErrUnreachable); }

// Duplicate: a write refused because a unique key already holds the value
// (another writer took the number or the name first). The SQL store adds
// it to its engine's error.
inline const base::Sentinel ErrDuplicate{"db: the key is taken"};

inline bool IsDuplicate(const base::Error& err) { return base::Is(err, ErrDuplicate); }

// Contention: a write refused because another connection wrote first
// (SQLite's busy or locked database when a transaction that has read must
// now write, PostgreSQL's serialization failure or deadlock). The
// transaction wrote nothing and may simply be run again. The SQL store adds
// it to its engine's error.
inline const base::Sentinel ErrContention{"db: another writer got in first"};

inline bool IsContention(const base::Error& err) { return base::Is(err, ErrContention); }

}  // namespace tavmo::db
