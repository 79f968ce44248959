// The three-way plan: from the local snapshot, the server snapshot and the
// baseline (both sides as of the last pass), the one step that brings each
// path back in step, or nothing.
//
// A side has changed when its signature differs from the one the baseline
// recorded for it. An item missing on one side is deleted on the other only
// when the baseline has a row for it and, for a file, the other side still
// has exactly the recorded signature; when both sides changed, both
// versions are kept (a conflict), never one overwritten. Plan is pure: the
// same inputs always give the same list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cmd/filesync/snapshot.h"
#include "cmd/filesync/store.h"

namespace tavmo::filesync {

using ActionKind = std::string_view;
inline constexpr ActionKind kUpload = "upload";
inline constexpr ActionKind kDownload = "download";
inline constexpr ActionKind kMkdirRemote = "mkdir_remote";
inline constexpr ActionKind kMkdirLocal = "mkdir_local";
inline constexpr ActionKind kDeleteLocal = "delete_local";
inline constexpr ActionKind kDeleteRemote = "delete_remote";
inline constexpr ActionKind kConflict = "conflict";

using Side = std::string_view;
inline constexpr Side kSideServer = "server";
inline constexpr Side kSideLocal = "local";

struct Action {
  std::string Kind;
  std::string Rel;
  std::string ConflictName;  // a conflict: the name the server's version is kept under
  std::string Reason;
  int64_t RemoteMod = 0;   // downloads and file conflicts: the server file's time
  int64_t RemoteSize = 0;  // and size
  bool Mixed = false;      // a folder on one side, a file on the other
  bool Hold = false;       // set aside for the user's decision (never set by Plan)
  std::string LocalSig;    // the sides as the plan saw them; "" when absent
  std::string RemoteSig;

  bool operator==(const Action&) const = default;
};

// now stamps conflict names (local time).
std::vector<Action> Plan(const Snapshot& local, const Snapshot& remote, const Baseline& base, bool firstRun,
                         base::Time now);

// The name (last segment only) under which side's version of rel is kept:
// "notes (server copy 2026-03-02 09-05).txt", earlier copy markers stripped;
// "notes (server copy).txt" for the zero time.
std::string conflictName(std::string_view rel, Side side, base::Time t);

// The copy markers at the end of a stem (the leftmost match of one or more
// "(server|local copy[ date])[ (n)]" groups, white space before them
// included); "" when the stem ends in none.
std::string_view copyMarkerTail(std::string_view stem);

// Whether two files with no baseline count as the same: equal size, times
// at most 2,000 ms apart.
bool sameFileBySig(const Node& a, const Node& b);

bool isDeletion(std::string_view kind);

}  // namespace tavmo::filesync
