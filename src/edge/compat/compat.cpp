#include "edge/compat/compat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::compat {
namespace {

constexpr std::string_view kDocument = R"json({
  "rule": {"minors": 6, "months": 12},
  "windows": [
    {
      "id": "storage-build-signature-sha256",
      "form": "A storage plugin build signature over the build's SHA-256 alone, the form before tavmo-storage-build:v1",
      "since": "0.55",
      "since_date": "2026-10-09",
      "docs": "docs/PLUGINS.md#what-is-signed"
    }
  ]
})json";

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

bool ParseWhole(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

base::Result<std::chrono::year_month_day> ParseDate(std::string_view s) {
  auto bad = [&] { return base::Fail(base::Errorf("{} is not a date in the form YYYY-MM-DD", base::Quote(s))); };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad();
  int64_t y, m, d;
  if (!ParseWhole(s.substr(0, 4), y) || !ParseWhole(s.substr(5, 2), m) || !ParseWhole(s.substr(8, 2), d)) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad();
  return ymd;
}

std::string FormatDate(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// The date plus n calendar months; a day past the month's end rolls over.
std::chrono::year_month_day AddMonths(std::chrono::year_month_day d, int64_t n) {
  auto ym = std::chrono::year_month(d.year(), d.month()) + std::chrono::months(n);
  auto first = std::chrono::sys_days(ym / std::chrono::day(1));
  return std::chrono::year_month_day(first + std::chrono::days(static_cast<unsigned>(d.day()) - 1));
}

base::Status CheckKeys(const nlohmann::json& obj, std::initializer_list<std::string_view> known, std::string_view what) {
  if (!obj.is_object()) return base::Fail(base::Errorf("{} must be an object", what));
  for (const auto& [k, _] : obj.items()) {
    bool ok = false;
    for (auto n : known) ok = ok || k == n;
    if (!ok) return base::Fail(base::Errorf("json: unknown field {}", base::Quote(k)));
  }
  return base::Ok();
}

base::Result<std::string> Text(const nlohmann::json& obj, const char* key) {
  if (!obj.contains(key)) return std::string();
  const auto& v = obj.at(key);
  if (!v.is_string()) return base::Fail(base::Errorf("json: {} must be a string", key));
  return v.get<std::string>();
}

base::Result<int64_t> Int(const nlohmann::json& obj, const char* key) {
  if (!obj.contains(key)) return int64_t{0};
  const auto& v = obj.at(key);
  if (!v.is_number_integer()) return base::Fail(base::Errorf("json: {} must be a whole number", key));
  return v.get<int64_t>();
}

std::vector<Window> LoadBuiltIn() {
  auto w = Parse(kDocument);
  if (!w) Die("compat: windows.json: " + w.error().message());
  return std::move(*w);
}

}  // namespace

base::Result<Version> ParseVersion(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("v")) t.remove_prefix(1);
  auto parts = base::Split(t, ".");
  Version v;
  if ((parts.size() != 2 && parts.size() != 3) || !ParseWhole(parts[0], v.major) || !ParseWhole(parts[1], v.minor)) {
    return base::Fail(base::Errorf("{} is not MAJOR.MINOR", base::Quote(text)));
  }
  return v;
}

base::Result<std::vector<Window>> Parse(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  TRY(CheckKeys(doc, {"rule", "windows"}, "the document"));
  Rule rule;
  if (doc.contains("rule")) {
    TRY(CheckKeys(doc["rule"], {"minors", "months"}, "rule"));
    rule.Minors = TRY(Int(doc["rule"], "minors"));
    rule.Months = TRY(Int(doc["rule"], "months"));
  }
  if (rule.Minors <= 0 || rule.Months <= 0) {
    return base::Fail(base::Errorf("rule: minors and months must both be positive, got {} and {}", rule.Minors, rule.Months));
  }
  std::vector<Window> out;
  std::set<std::string> seen;
  const nlohmann::json& list = doc.contains("windows") ? doc["windows"] : nlohmann::json::array();
  if (!list.is_array()) return base::Fail("json: windows must be a list");
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& o = list[i];
    TRY(CheckKeys(o, {"id", "form", "since", "since_date", "docs", "announced", "removed"}, "a window"));
    Window w;
    w.ID = TRY(Text(o, "id"));
    w.Form = TRY(Text(o, "form"));
    w.Since = TRY(Text(o, "since"));
    w.SinceDate = TRY(Text(o, "since_date"));
    w.Docs = TRY(Text(o, "docs"));
    w.Announced = TRY(Text(o, "announced"));
    w.Removed = TRY(Text(o, "removed"));
    if (w.ID.empty() || seen.count(w.ID)) {
      return base::Fail(base::Errorf("window {}: empty or repeated id {}", i, base::Quote(w.ID)));
    }
    seen.insert(w.ID);
    if (base::TrimSpace(w.Form).empty() || base::TrimSpace(w.Docs).empty()) {
      return base::Fail(base::Errorf("{}: form and docs are required", w.ID));
    }
    for (auto [key, value] : {std::pair<const char*, const std::string*>{"since", &w.Since},
                              {"announced", &w.Announced},
                              {"removed", &w.Removed}}) {
      if (value->empty() && std::string_view(key) != "since") continue;
      if (auto v = ParseVersion(*value); !v) return base::Fail(base::Wrapf(v.error(), "{}: {}", w.ID, key));
    }
    if (auto d = ParseDate(w.SinceDate); !d) return base::Fail(base::Wrapf(d.error(), "{}: since_date", w.ID));
    if (w.Announced.empty() != w.Removed.empty()) {
      return base::Fail(base::Errorf("{}: announced and removed are set together", w.ID));
    }
    w.rule = rule;
    out.push_back(std::move(w));
  }
  return out;
}

const std::vector<Window>& Windows() {
  static const std::vector<Window> windows = LoadBuiltIn();
  return windows;
}

// The built-in document is checked when the program starts.
[[maybe_unused]] const bool kCheckedAtStart = (Windows(), true);

void to_json(nlohmann::json& j, const Rule& r) { j = nlohmann::json{{"minors", r.Minors}, {"months", r.Months}}; }

void to_json(nlohmann::json& j, const Window& w) {
  j = nlohmann::json{{"id", w.ID}, {"form", w.Form}, {"since", w.Since}, {"since_date", w.SinceDate}, {"docs", w.Docs}};
  if (!w.Announced.empty()) j["announced"] = w.Announced;
  if (!w.Removed.empty()) j["removed"] = w.Removed;
  j["rule"] = w.rule;
}

const Window& Get(std::string_view id) {
  for (const Window& w : Windows())
    if (w.ID == id) return w;
  Die(fmt::format("compat: no window {} in windows.json", base::Quote(id)));
}

Window::UntilPoint Window::Until() const {
  Version v = ParseVersion(Since).value_or(Version{});
  auto d = ParseDate(SinceDate);
  std::string date = d ? FormatDate(AddMonths(*d, rule.Months)) : std::string();
  return {fmt::format("{}.{}", v.major, v.minor + rule.Minors), date};
}

bool Window::Open(std::string_view running_version, base::Time now) const {
  auto running = ParseVersion(running_version);
  if (!running) return true;  // a development build
  Version since = ParseVersion(Since).value_or(Version{});
  Version until{since.major, since.minor + rule.Minors};
  if (running->major != until.major ? running->major < until.major : running->minor < until.minor) return true;
  auto d = ParseDate(SinceDate);
  if (!d) return false;
  auto until_day = std::chrono::sys_days(AddMonths(*d, rule.Months));
  return now < base::Time(until_day);
}

}  // namespace tavmo::compat
