// The app schedule: an app granted "schedule" is woken once an hour with
// nobody present (its tick export) and answers the work it wants done and
// when; each piece of work becomes, at its time, an ordinary job of one of
// the app's actions. Both live in the catalogue's app schedule: the row
// with the empty key is the app's wake-up, every other row one piece of
// work under the app's own key for it. A row's status is its lease: only
// the process whose conditional claim moved it from "due" to "running"
// runs it. The scheduler itself is a set of Registry methods
// (registry.h, schedule.cpp); these are its plain parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "kit/pluginwire/text.h"

namespace tavmo::runtime {

// The limits of one wake-up's answer and of one pass.
inline constexpr int64_t kScheduleMaxItems = 64;
inline constexpr int64_t kScheduleMaxPaths = 16;
inline constexpr size_t kScheduleMaxParams = 16384;
inline constexpr int64_t kSchedulePassRows = 100;
inline constexpr size_t kScheduleNoteBytes = 500;
inline constexpr size_t kWakeWhyChars = 120;
inline constexpr size_t kWakeNoteBytes = 480;
// A claim older than this whose process never finished it is taken back:
// a wake-up holds its row for its call (30 seconds at most) and the
// storing of its items, a piece of work for as long as queuing its job
// takes.
inline constexpr base::Duration kScheduleLease = std::chrono::minutes(10);
// Finished rows are swept once their due time is this old.
inline constexpr base::Duration kScheduleKeep = std::chrono::hours(168);

// The next whole hour (UTC) after t; a time on the hour gives the next.
base::Time NextTickBoundary(base::Time t);

// Whether a work key is 1 to 64 characters of letters, digits and
// "_.:@-", beginning with a letter or digit.
bool ScheduleKeyOK(std::string_view key);

// The wake-up row's note after an answer: {"v":2,"app":…,"n":[stored,
// beyond,refused],"why":…}, the app's texts and the reason cut so the
// whole stays within kWakeNoteBytes where it can.
std::string WakeNote(const pluginwire::Text& app_note, int64_t stored, int64_t beyond, int64_t refused,
                     std::string_view reason);

// A stored note shown in a language: a wake note as the app's text and
// the tally in words, a language table as its text, anything else as it
// is.
std::string LocalizeNote(std::string_view note, std::string_view lang);

}  // namespace tavmo::runtime
