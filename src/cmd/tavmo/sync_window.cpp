#include "cmd/tavmo/sync_window.h"

#include <time.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/tavmo/sync_report.h"

namespace tavmo::cmd {

namespace {

struct tm localOf(base::Time t) {
  time_t s = static_cast<time_t>(base::UnixSeconds(t));
  struct tm out {};
  ::localtime_r(&s, &out);
  return out;
}

base::Error refused(std::string_view input, bool empty, std::string msg) {
  return base::Error(std::move(msg)).WithPayload(windowError{std::string(input), empty});
}

bool asciiDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string clockText(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

std::string syncWindow::String() const { return clockText(start) + "-" + clockText(end); }

base::Result<int> parseClock(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t colon = t.find(':');
  auto bad = [&] { return base::Fail(base::Errorf("{} is not HH:MM", base::Quote(text))); };
  if (colon == std::string_view::npos) return bad();
  std::string_view h = t.substr(0, colon), m = t.substr(colon + 1);
  if (h.empty() || h.size() > 2 || m.size() != 2 || !asciiDigits(h) || !asciiDigits(m)) return bad();
  int hour = std::stoi(std::string(h)), min = std::stoi(std::string(m));
  if (hour > 23 || min > 59) return bad();
  return hour * 60 + min;
}

base::Result<std::optional<syncWindow>> parseSyncWindow(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::optional<syncWindow>();
  size_t dash = t.find('-');
  if (dash == std::string_view::npos) {
    return base::Fail(refused(t, false, fmt::format("bad --window {}: want HH:MM-HH:MM", base::Quote(t))));
  }
  auto from = parseClock(t.substr(0, dash));
  if (!from) return base::Fail(refused(t, false, fmt::format("bad --window {}: {}", base::Quote(t), from.error().message())));
  auto to = parseClock(t.substr(dash + 1));
  if (!to) return base::Fail(refused(t, false, fmt::format("bad --window {}: {}", base::Quote(t), to.error().message())));
  if (*from == *to) {
    return base::Fail(refused(
        t, true, fmt::format("bad --window {}: it starts where it ends; leave it out to sync at any time", base::Quote(t))));
  }
  return std::optional<syncWindow>(syncWindow{*from, *to});
}

int minuteOfDay(base::Time t) {
  struct tm l = localOf(t);
  return l.tm_hour * 60 + l.tm_min;
}

base::Time clockOn(base::Time t, int minute) {
  struct tm l = localOf(t);
  l.tm_hour = minute / 60;
  l.tm_min = minute % 60;
  l.tm_sec = 0;
  l.tm_isdst = -1;
  return base::FromUnixSeconds(static_cast<int64_t>(::mktime(&l)));
}

namespace {

// The same clock time on the next calendar day, as mktime normalises it.
base::Time nextDay(base::Time t, int minute) {
  struct tm l = localOf(t);
  l.tm_mday += 1;
  l.tm_hour = minute / 60;
  l.tm_min = minute % 60;
  l.tm_sec = 0;
  l.tm_isdst = -1;
  return base::FromUnixSeconds(static_cast<int64_t>(::mktime(&l)));
}

base::Time after(base::Time t, int minute) {
  base::Time c = clockOn(t, minute);
  return c > t ? c : nextDay(t, minute);
}

}  // namespace

bool syncWindow::contains(base::Time t) const {
  int m = minuteOfDay(t);
  if (start < end) return start <= m && m < end;
  return m >= start || m < end;
}

base::Time syncWindow::closesAfter(base::Time t) const { return after(t, end); }
base::Time syncWindow::opensAfter(base::Time t) const { return after(t, start); }

std::string localRFC3339(base::Time t) {
  struct tm l = localOf(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday,
                                l.tm_hour, l.tm_min, l.tm_sec);
  long off = l.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

windowAnswer judgeSyncWindow(std::string_view text, base::Time now, std::string_view lang) {
  windowAnswer a;
  auto parsed = parseSyncWindow(text);
  if (!parsed) {
    const windowError* we = base::As<windowError>(parsed.error());
    std::string input = we != nullptr ? we->input : std::string(base::TrimSpace(text));
    a.code = we != nullptr && we->empty ? "window.empty" : "window.bad";
    a.params = {{"input", input}};
    a.message = syncText(lang, a.code, std::nullopt, {{"input", input}});
    a.err = parsed.error();
    return a;
  }
  a.ok = true;
  if (!*parsed) {
    a.open = true;
    a.code = "window.any";
    a.message = syncText(lang, a.code, std::nullopt, {});
    return a;
  }
  const syncWindow& w = **parsed;
  a.window = w.String();
  a.start = clockText(w.start);
  a.end = clockText(w.end);
  a.overMidnight = w.overMidnight();
  a.open = w.contains(now);
  if (a.open) {
    a.closesAt = localRFC3339(w.closesAfter(now));
  } else {
    a.opensAt = localRFC3339(w.opensAfter(now));
  }
  a.code = "window.ok";
  a.params = {{"start", a.start}, {"end", a.end}};
  a.message = syncText(lang, a.code, std::nullopt, {{"start", a.start}, {"end", a.end}});
  return a;
}

std::string windowAnswer::JSON() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["window"] = window;
  if (!start.empty()) j["start"] = start;
  if (!end.empty()) j["end"] = end;
  if (overMidnight) j["over_midnight"] = true;
  j["open"] = open;
  if (!opensAt.empty()) j["opens_at"] = opensAt;
  if (!closesAt.empty()) j["closes_at"] = closesAt;
  j["code"] = code;
  if (!params.empty()) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [k, v] : params) p[k] = v;
    j["params"] = std::move(p);
  }
  j["message"] = message;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavmo::cmd
