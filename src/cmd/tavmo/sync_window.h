// The sync window: a daily period of local time (22:00-07:00 for nights
// only) outside which `tavmo sync run --window` syncs nothing. Its text
// form, parsing and time arithmetic, and the judgement `tavmo sync window`
// prints. Values are immutable; every function is pure but for the local
// time zone it reads, and safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::cmd {

// Minutes of the local day, 0 to 1439; start inclusive, end exclusive,
// never equal; an end before the start runs over midnight.
struct syncWindow {
  int start = 0;
  int end = 0;

  // "22:00-07:00".
  std::string String() const;
  bool overMidnight() const { return end < start; }
  // Whether t (its local minute; seconds ignored) lies in the window.
  bool contains(base::Time t) const;
  // The next closing (opening) strictly after t.
  base::Time closesAfter(base::Time t) const;
  base::Time opensAfter(base::Time t) const;
};

// The payload of a refused window text.
struct windowError {
  std::string input;   // the text, trimmed
  bool empty = false;  // it starts where it ends
};

// No window (and no error) for an empty text.
base::Result<std::optional<syncWindow>> parseSyncWindow(std::string_view text);
// "7:05", "07:05", " 23:59 " -> minute of the day.
base::Result<int> parseClock(std::string_view text);
// The local hour * 60 + minute of t.
int minuteOfDay(base::Time t);
// t's local calendar date at that minute, seconds zero.
base::Time clockOn(base::Time t, int minute);
// "%02d:%02d" of a minute of the day.
std::string clockText(int minute);
// RFC 3339 in whole seconds with the local zone's offset ("Z" for none).
std::string localRFC3339(base::Time t);

// What `tavmo sync window` says of a window text at a moment.
struct windowAnswer {
  bool ok = false;
  std::string window, start, end;
  bool overMidnight = false;
  bool open = false;
  std::string opensAt, closesAt;
  std::string code;  // "window.ok", "window.any", "window.bad", "window.empty"
  std::map<std::string, std::string> params;
  std::string message;
  std::optional<base::Error> err;  // the refusal; never written

  // The JSON object, keys in the documented order, indented by two spaces.
  std::string JSON() const;
};
windowAnswer judgeSyncWindow(std::string_view text, base::Time now, std::string_view lang);

}  // namespace tavmo::cmd
