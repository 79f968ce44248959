// The short log every installed plug-in keeps of its own: what it did,
// what failed, what the host refused. A bounded ring of lines in memory,
// not kept across restarts; repeated lines fold into one with a count,
// long texts are clipped, and warnings and errors are also mirrored to the
// server's log, each distinct text at most once per five minutes, with
// control characters taken out so a plug-in cannot forge server log lines.
//
// The owner of a plug-in (the app registry, the storage plug-in manager)
// keeps one Log per plug-in, sets its mirroring with Mirror and pages
// through it with After; everything the plug-in does adds lines with Add.
// A Log is safe for concurrent use; the server's logger is called outside
// its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log.h"
#include "base/time.h"

namespace tavmo::pluginlog {

inline constexpr size_t kMaxLines = 500;
// How far back a repeat is looked for.
inline constexpr size_t kFoldWindow = 50;
inline constexpr size_t kMaxText = 2000;
inline constexpr base::Duration kMirrorEvery = std::chrono::minutes(5);
// Distinct texts whose mirroring is remembered before old ones are dropped.
inline constexpr size_t kMirrorKeys = 1000;

struct Line {
  int64_t ID = 0;   // the sequence number of its first occurrence
  int64_t Seq = 0;  // that of its latest
  base::Time TS{};  // its first occurrence
  std::optional<base::Time> Last;  // its latest repeat
  int Count = 1;
  std::string Level;  // "debug", "info", "warn" or "error"
  std::string Msg;    // clipped
};

// {"id","seq","ts","last" (when it repeated),"count","level","msg"}.
nlohmann::ordered_json ToJSON(const Line& line);

struct Page {
  std::vector<Line> Lines;
  int64_t Seq = 0;  // pass back as the next cursor
};

class Log {
 public:
  using Clock = std::function<base::Time()>;
  explicit Log(Clock clock = nullptr);

  // Mirrors warn and error lines to logger from now on, with attrs on each
  // (the plug-in's name, ...).
  Log& Mirror(base::Logger logger, std::vector<base::LogAttr> attrs);

  // Adds a line: text clipped to kMaxText bytes, folded into an equal line
  // (same level and text) among the last kFoldWindow, which then moves to
  // the end.
  void Add(std::string_view level, std::string_view text);

  // Every line whose Seq is above cursor, oldest first, and the current
  // sequence number.
  Page After(int64_t cursor) const;

 private:
  struct sent {
    base::Time at{};
    int64_t suppressed = 0;
  };
  // Whether to mirror now, and how many lines of the key were held back.
  std::optional<int64_t> mirrorLocked(std::string_view level, const std::string& text, base::Time t);

  mutable std::mutex mu_;
  Clock clock_;
  std::vector<Line> lines_;
  int64_t seq_ = 0;
  std::optional<base::Logger> logger_;
  std::vector<base::LogAttr> attrs_;
  base::Duration every_{};
  std::map<std::string, sent> seen_;
};

// text clipped to n bytes: cut at n, moved back off a UTF-8 continuation
// byte, then "... (<bytes cut> more bytes)".
std::string Clip(std::string_view text, size_t n);

// The parts trimmed, the empty ones dropped, the rest joined with ": ".
std::string Join(const std::vector<std::string>& parts);

// text as one line for the server's log: line breaks and tabs as spaces,
// other control characters (C0, DEL, C1) left out.
std::string OneLine(std::string_view text);

}  // namespace tavmo::pluginlog
