// The app schedule (schedule.h): the scheduler's task and passes, the
// wake-up and the storing of its answer, the run of a piece of work as a
// job, and the notes the rows keep.
#include "apps/runtime/schedule.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/jobs.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "edge/srvtext/srvtext.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kSchedTick = "tick";
constexpr base::Duration kSchedIdleSleep = std::chrono::seconds(30);
constexpr base::Duration kSchedMinSleep = std::chrono::milliseconds(250);

base::Error schedTickErr(std::string_view code, std::string message) {
  return CallError{std::string(code), std::string(kSchedTick), std::move(message), std::nullopt}.Err();
}

// text cut to max characters (code points), then "…".
std::string schedClipChars(std::string_view text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

// A path as a refusal quotes it: its first 80 bytes, then "…".
std::string schedQuoted(std::string_view path) { return base::ClipText(path, 80); }

// The storage name before the first "://" and the rest; none without one.
std::optional<std::pair<std::string, std::string>> schedSplitQualified(std::string_view p) {
  size_t sep = p.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  return std::make_pair(std::string(p.substr(0, sep)), std::string(p.substr(sep + 3)));
}

struct schedPaths {
  model::Storage storage;
  std::vector<std::string> paths;
  std::string why;
};

schedPaths resolveSchedulePaths(const base::Context& ctx, db::Store& store, const std::vector<std::string>& paths) {
  schedPaths r;
  if (paths.empty()) {
    r.why = "an item must name at least one file (a job runs on files)";
    return r;
  }
  if (static_cast<int64_t>(paths.size()) > kScheduleMaxPaths) {
    r.why = fmt::format("an item may name at most {} files", kScheduleMaxPaths);
    return r;
  }
  std::string storageName;
  for (const std::string& raw : paths) {
    std::string p(base::TrimSpace(raw));
    std::replace(p.begin(), p.end(), '\\', '/');
    auto split = schedSplitQualified(p);
    if (!split) {
      r.why = "paths must be adapter-qualified, as state_list answers them (docs://reports/nda.pdf): " + schedQuoted(p);
      return r;
    }
    if (storageName.empty()) {
      auto st = store.GetStorageByName(ctx, split->first);
      if (!st) {
        r.why = "no storage named " + split->first;
        return r;
      }
      if (!st->Enabled) {
        r.why = "the storage " + split->first + " is switched off";
        return r;
      }
      storageName = split->first;
      r.storage = std::move(*st);
    } else if (split->first != storageName) {
      r.why = "one item's files must all live on one storage";
      return r;
    }
    std::string rel(base::Trim(CleanRelPath("/" + split->second), "/"));
    if (rel.empty() || rel == ".") {
      r.why = "a path names no file: " + schedQuoted(p);
      return r;
    }
    r.paths.push_back(std::move(rel));
  }
  return r;
}

std::string schedRFC3339(base::Time t) { return base::FormatRFC3339(t); }

}  // namespace

// ---- plain parts ---------------------------------------------------------------------

base::Time NextTickBoundary(base::Time t) {
  auto hours = std::chrono::floor<std::chrono::hours>(t.time_since_epoch());
  return base::Time(hours + std::chrono::hours(1));
}

bool ScheduleKeyOK(std::string_view key) {
  static const std::regex rule("^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,63}$");
  return std::regex_match(key.begin(), key.end(), rule);
}

std::string WakeNote(const pluginwire::Text& app_note, int64_t stored, int64_t beyond, int64_t refused,
                     std::string_view reason) {
  std::string why = schedClipChars(reason, kWakeWhyChars);
  std::vector<std::pair<std::string, std::string>> texts;  // sorted by language (the table's order)
  for (const auto& [lang, text] : app_note) {
    std::string t(base::TrimSpace(text));
    if (!t.empty()) texts.emplace_back(lang, std::move(t));
  }
  size_t budget = texts.empty() ? 300 : 300 / texts.size();
  for (;;) {
    nlohmann::ordered_json j;
    j["v"] = 2;
    if (!texts.empty()) {
      nlohmann::ordered_json app = nlohmann::ordered_json::object();
      for (const auto& [lang, text] : texts) app[lang] = schedClipChars(text, budget);
      j["app"] = std::move(app);
    }
    j["n"] = {stored, beyond, refused};
    if (!why.empty()) j["why"] = why;
    std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (out.size() <= kWakeNoteBytes || budget <= 8) return out;
    budget /= 2;
  }
}

std::string LocalizeNote(std::string_view note, std::string_view lang) {
  if (note.empty() || !note.starts_with('{')) return std::string(note);
  auto j = nlohmann::json::parse(note, nullptr, false);
  if (!j.is_object()) return std::string(note);
  if (j.contains("v") && j["v"] == 2 && j.contains("n") && j["n"].is_array() && j["n"].size() == 3) {
    const auto& n = j["n"];
    auto count = [&](size_t i) { return n[i].is_number_integer() ? n[i].get<int64_t>() : 0; };
    std::vector<std::string> parts;
    parts.push_back(srvtext::Plural(lang, "server.app.wake.scheduled", count(0)));
    if (count(1) > 0) parts.push_back(srvtext::Plural(lang, "server.app.wake.beyond", count(1)));
    if (count(2) > 0) {
      parts.push_back(srvtext::Plural(lang, "server.app.wake.refused", count(2),
                                      {{"reason", j.value("why", std::string())}}));
    }
    std::string tally = base::Join(parts, srvtext::Text(lang, "server.list.separator"));
    std::string own;
    if (auto app = j.find("app"); app != j.end() && app->is_object()) {
      pluginwire::Text t;
      for (const auto& [k, v] : app->items()) {
        if (v.is_string()) t[k] = v.get<std::string>();
      }
      own = std::string(base::TrimSpace(pluginwire::TextGet(t, lang)));
    }
    return own.empty() ? tally : own + " - " + tally;
  }
  if (j.contains("en") && j["en"].is_string()) {
    pluginwire::Text t;
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) t[k] = v.get<std::string>();
    }
    return pluginwire::TextGet(t, lang);
  }
  return std::string(note);
}

// ---- the registry's schedule ------------------------------------------------------------

void Registry::SetJobQueue(const std::shared_ptr<Jobs>& jobs) {
  std::lock_guard lock(scheduleMu_);
  jobs_ = jobs;
}

std::shared_ptr<Jobs> Registry::JobQueue() const {
  std::lock_guard lock(scheduleMu_);
  return jobs_.lock();
}

std::vector<std::string> Registry::switchedOff(const base::Context& ctx, const Installed& app) const {
  std::vector<std::string> off;
  auto actions = EffectiveActions(ctx, app);
  if (!actions) {
    log_.Warn("app-plugins: overrides unreadable", {{"plugin", app.Row.Name}, {"err", actions.error()}});
    return off;
  }
  for (const EffectiveAction& a : *actions) {
    if (!a.Enabled) off.push_back(a.Action.ID);
  }
  return off;
}

void Registry::StartScheduler(const base::Context& ctx) {
  if (opts_.Demo) {
    log_.Info("app-plugins: the schedule is off (demo mode)");
    return;
  }
  std::lock_guard lock(scheduleMu_);
  if (scheduler_.joinable() || scheduleStop_.Closed()) return;
  scheduler_ = std::thread([this, ctx] {
    base::Time lastSweep = base::Now();
    // Nothing of this instance runs yet: a claim it holds is one its
    // previous run left when it ended.
    if (auto freed = ReleaseScheduleClaims(ctx, base::Now(), true); !freed) {
      log_.Warn("app-plugins: schedule claims not released", {{"err", freed.error()}});
    } else if (*freed > 0) {
      log_.Info("app-plugins: schedule claims of an ended run released", {{"rows", *freed}});
    }
    for (;;) {
      base::Time now = base::Now();
      if (auto freed = ReleaseScheduleClaims(ctx, now, false); freed && *freed > 0) {
        log_.Info("app-plugins: schedule claims past their lease released", {{"rows", *freed}});
      }
      if (auto ran = RunDueSchedule(ctx, now); !ran && !ctx.Done()) {
        log_.Warn("app-plugins: schedule pass failed", {{"err", ran.error()}});
      }
      if (base::Now() - lastSweep >= std::chrono::hours(1)) {
        lastSweep = base::Now();
        SweepSchedule(ctx, lastSweep);
      }
      if (ctx.Done() || scheduleStop_.Closed()) return;
      (void)scheduleStop_.Wait(ctx, untilNextDue(ctx, base::Now()));
      if (ctx.Done() || scheduleStop_.Closed()) return;
    }
  });
}

base::Duration Registry::untilNextDue(const base::Context& ctx, base::Time now) const {
  auto next = opts_.Store->NextAppPluginScheduleDue(ctx);
  if (!next || !*next) return kSchedIdleSleep;
  base::Duration left = std::chrono::duration_cast<base::Duration>(**next - now);
  if (left < kSchedMinSleep) return kSchedMinSleep;
  if (left > kSchedIdleSleep) return kSchedIdleSleep;
  return left;
}

base::Result<int64_t> Registry::ReleaseScheduleClaims(const base::Context& ctx, base::Time now, bool own) {
  if (opts_.Demo) return int64_t{0};
  return opts_.Store->ReleaseAppPluginScheduleClaims(ctx, own ? std::string_view(instanceID_) : std::string_view(),
                                                     now - kScheduleLease);
}

base::Result<int64_t> Registry::RunDueSchedule(const base::Context& ctx, base::Time now) {
  if (opts_.Demo) return int64_t{0};
  auto due = TRY(opts_.Store->DueAppPluginScheduleItems(ctx, now, kSchedulePassRows));
  int64_t ran = 0;
  for (const model::AppPluginScheduleItem& row : due) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    auto claimed = opts_.Store->ClaimAppPluginScheduleItem(ctx, row.PluginID, row.Key, instanceID_, now);
    if (!claimed) {
      log_.Warn("app-plugins: schedule claim failed", {{"plugin_id", row.PluginID}, {"err", claimed.error()}});
      continue;
    }
    if (!*claimed) {
      log_.Info("app-plugins: schedule row claimed by another server",
                {{"plugin_id", row.PluginID}, {"key", row.Key}});
      continue;
    }
    runClaimed(ctx, row, now);
    ++ran;
  }
  return ran;
}

void Registry::finish(const model::AppPluginScheduleItem& row, std::string_view status, std::string_view job_id,
                      std::string_view note, std::optional<base::Time> next_due) const {
  std::string cut = base::ClipText(note, kScheduleNoteBytes);
  if (auto st = opts_.Store->FinishAppPluginScheduleItem(base::Background(), row.PluginID, row.Key, status, job_id,
                                                         cut, next_due);
      !st) {
    log_.Warn("app-plugins: schedule row could not be finished",
              {{"plugin_id", row.PluginID}, {"key", row.Key}, {"err", st.error()}});
  }
}

void Registry::runClaimed(const base::Context& ctx, const model::AppPluginScheduleItem& row, base::Time now) {
  try {
    std::optional<InstalledPtr> found = ByID(row.PluginID);
    if (!found) {
      finish(row, "skipped", "", "the app is no longer installed", std::nullopt);
      return;
    }
    const Installed& app = **found;
    if (!app.Grants.Has("schedule")) {
      app.Log("info", "the schedule permission is gone; this app is no longer woken");
      finish(row, "skipped", "", "the schedule permission was withdrawn", std::nullopt);
      return;
    }
    auto state = app.State();
    if (state.Word != kStateRunning) {
      std::string note = "the app was not running at its time";
      if (!state.Reason.empty()) note += ": " + state.Reason;
      if (row.Key.empty()) {
        finish(row, "due", "", note, NextTickBoundary(now));
      } else {
        finish(row, "skipped", "", note, std::nullopt);
      }
      return;
    }
    if (row.Key.empty()) {
      runWakeup(ctx, app, row, now);
    } else {
      runScheduledItem(ctx, app, row);
    }
  } catch (const std::exception& e) {
    log_.Error("app-plugins: schedule row panicked",
               {{"plugin_id", row.PluginID}, {"key", row.Key}, {"fault", std::string(e.what())}});
    finish(row, "failed", "", fmt::format("the schedule panicked: {}", e.what()),
           row.Key.empty() ? std::optional<base::Time>(NextTickBoundary(now)) : std::nullopt);
  }
}

base::Result<pluginwire::TickOutput> Registry::Tick(const base::Context& ctx, const Installed& app, base::Time now,
                                                    base::Time window_end) const {
  if (opts_.Demo) return base::Fail(schedTickErr(kRefused, "the schedule is off on this instance"));
  if (!app.Grants.Has("schedule")) {
    return base::Fail(schedTickErr(kRefused, "this app was not granted the schedule permission"));
  }
  CompiledPtr module = TRY(app.Running());
  ScopeOptions so;
  so.App = app.Host();
  ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
  base::Defer closing{[&] { scope->Close(); }};
  scope->System = true;
  pluginwire::TickInput in = opts_.Clock.TickInput(now, now, window_end, kScheduleMaxItems, kScheduleMaxPaths, "",
                                                   PublicSettings(ctx, app), Engines(ctx));
  int64_t limit = app.Manifest.Limits.CallTimeoutS;
  if (limit <= 0) limit = 15;
  limit = std::min<int64_t>(std::min<int64_t>(limit, 60), 30);
  auto answer = TRY(module->Call(WithScope(ctx, scope), kSchedTick, pluginwire::Encode(in), std::chrono::seconds(limit)));
  auto out = pluginwire::Decode<pluginwire::TickOutput>(answer, pluginwire::Mode::kLenient);
  if (!out) return base::Fail(schedTickErr(kPluginError, "tick returned malformed JSON"));
  for (pluginwire::ScheduleItem& item : out->Items) item.DueAt = opts_.Clock.FromApp(item.DueAt);
  return std::move(*out);
}

void Registry::runWakeup(const base::Context& ctx, const Installed& app, const model::AppPluginScheduleItem& row,
                         base::Time now) {
  const base::Time windowEnd = NextTickBoundary(now);
  auto answer = Tick(ctx, app, now, windowEnd);
  if (!answer) {
    std::string message = UserMessage(answer.error());
    app.Log("warn", "wake-up failed: " + message);
    log_.Warn("app-plugins: wake-up failed", {{"plugin", app.Row.Name}, {"err", message}});
    finish(row, "due", "", message, windowEnd);
    return;
  }
  storedItems n = storeItems(ctx, app, answer->Items, now, windowEnd);
  std::string note = WakeNote(answer->Note, n.stored, n.beyond, n.refused, n.why);
  app.Log("info", "wake-up: " + LocalizeNote(note, "en"));
  finish(row, "due", "", note, windowEnd);
}

std::string Registry::scheduleOwns(const base::Context& ctx, const Installed& app, const model::Storage& st,
                                   const std::vector<std::string>& paths) const {
  for (const std::string& rel : paths) {
    if (!KeepsStateOn(ctx, *opts_.Store, app.Row.Name, st.ID, rel)) {
      return "a scheduled item may only name files this app keeps state on (as state_list answers them): " +
             schedQuoted(st.Name + "://" + rel);
    }
  }
  return "";
}

Registry::storedItems Registry::storeItems(const base::Context& ctx, const Installed& app,
                                           const std::vector<pluginwire::ScheduleItem>& items, base::Time now,
                                           base::Time window_end) {
  storedItems n;
  std::vector<std::string> off = switchedOff(ctx, app);
  std::set<std::string> met;
  auto refuse = [&](const std::string& key, const std::string& why) {
    app.Log("warn", "schedule item " + key + " refused: " + why);
    ++n.refused;
    if (n.why.empty()) n.why = why;
  };
  for (const pluginwire::ScheduleItem& item : items) {
    if (n.stored >= kScheduleMaxItems) {
      refuse(item.Key, fmt::format("a wake-up may schedule at most {} items", kScheduleMaxItems));
      continue;
    }
    if (!ScheduleKeyOK(item.Key)) {
      refuse(item.Key, "key must be 1 to 64 characters of letters, digits and _.:@-");
      continue;
    }
    if (!met.insert(item.Key).second) {
      refuse(item.Key, "the same key was returned twice in one answer");
      continue;
    }
    if (app.Manifest.Action(item.ActionID) == nullptr) {
      refuse(item.Key, "this app has no action " + item.ActionID);
      continue;
    }
    if (std::find(off.begin(), off.end(), item.ActionID) != off.end()) {
      refuse(item.Key, "the administrator switched " + item.ActionID + " off");
      continue;
    }
    if (item.DueAt == base::Time{}) {
      refuse(item.Key, "due_at is missing");
      continue;
    }
    if (item.DueAt > window_end) {
      ++n.beyond;
      continue;
    }
    schedPaths where = resolveSchedulePaths(ctx, *opts_.Store, item.Paths);
    if (!where.why.empty()) {
      refuse(item.Key, where.why);
      continue;
    }
    if (std::string why = scheduleOwns(ctx, app, where.storage, where.paths); !why.empty()) {
      refuse(item.Key, why);
      continue;
    }
    std::string params;
    try {
      params = WithoutReserved(*item.Params).dump();
    } catch (const nlohmann::json::exception&) {
      params.clear();
    }
    if (params.empty() || params.size() > kScheduleMaxParams) {
      refuse(item.Key, fmt::format("params must be JSON of at most {} KiB", kScheduleMaxParams / 1024));
      continue;
    }
    model::AppPluginScheduleItem row;
    row.PluginID = app.Row.ID;
    row.Key = item.Key;
    row.DueAt = item.DueAt < now ? now : item.DueAt;
    row.ActionID = item.ActionID;
    row.StorageID = where.storage.ID;
    row.PathsJSON = nlohmann::json(where.paths).dump();
    row.ParamsJSON = std::move(params);
    row.Status = "due";
    if (auto st = opts_.Store->PutAppPluginScheduleItem(ctx, row); !st) {
      refuse(item.Key, "could not be stored: " + st.error().message());
      continue;
    }
    ++n.stored;
  }
  return n;
}

void Registry::runScheduledItem(const base::Context& ctx, const Installed& app,
                                const model::AppPluginScheduleItem& row) {
  std::shared_ptr<Jobs> jobs;
  {
    std::lock_guard lock(scheduleMu_);
    jobs = jobs_.lock();
  }
  if (!jobs) {
    finish(row, "failed", "", "no ops queue is wired on this instance", std::nullopt);
    return;
  }
  const pluginwire::Action* action = app.Manifest.Action(row.ActionID);
  if (action == nullptr) {
    finish(row, "failed", "", "the action " + row.ActionID + " no longer exists", std::nullopt);
    return;
  }
  std::vector<std::string> off = switchedOff(ctx, app);
  if (std::find(off.begin(), off.end(), row.ActionID) != off.end()) {
    finish(row, "skipped", "", "the administrator switched " + row.ActionID + " off", std::nullopt);
    return;
  }
  std::vector<std::string> paths;
  if (auto j = nlohmann::json::parse(row.PathsJSON, nullptr, false); j.is_array()) {
    for (const auto& p : j) {
      if (p.is_string() && !p.get<std::string>().empty()) paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) {
    finish(row, "failed", "", "the item names no files", std::nullopt);
    return;
  }
  auto st = opts_.Store->GetStorage(ctx, row.StorageID);
  if (!st) {
    finish(row, "skipped", "", "the storage of the item's files is gone", std::nullopt);
    return;
  }
  if (std::string why = scheduleOwns(ctx, app, *st, paths); !why.empty()) {
    finish(row, "skipped", "", why, std::nullopt);
    return;
  }
  nlohmann::json params = nlohmann::json::parse(row.ParamsJSON, nullptr, false);
  if (!params.is_object()) params = nlohmann::json::object();

  JobRequest req;
  req.Resolved.PluginID = app.Row.ID;
  req.Resolved.PluginName = app.Row.Name;
  req.Resolved.Action = *action;
  req.Resolved.Applies = action->Applies;
  req.StorageID = row.StorageID;
  req.Paths = paths;
  req.Params = &params;
  req.Label = pluginwire::TextGet(action->Label, srvtext::Pick({}));
  // Queued with nobody signed in: the job has no actor.
  auto queued = jobs->Enqueue(base::Background(), req);
  if (!queued) {
    // The queue's refusals come wrapped by Enqueue; anything else is the
    // job row's.
    std::string why = queued.error().message();
    constexpr std::string_view kQueued = "app-plugins: queue: ";
    finish(row, "failed", "", why.starts_with(kQueued) ? "queue: " + why.substr(kQueued.size()) : "job row: " + why,
           std::nullopt);
    return;
  }
  app.Log("info", fmt::format("scheduled {} ran on time ({}, job {}, op {})", row.ActionID, row.Key, queued->JobID,
                              queued->Op.ID));
  finish(row, "queued", queued->JobID, "", std::nullopt);
}

int64_t Registry::SweepSchedule(const base::Context& ctx, base::Time now) {
  auto removed = opts_.Store->ReapAppPluginScheduleItems(ctx, now - kScheduleKeep);
  if (!removed) {
    log_.Warn("app-plugins: schedule sweep failed", {{"err", removed.error()}});
    return 0;
  }
  if (*removed > 0) log_.Info("app-plugins: swept finished schedule rows", {{"rows", *removed}});
  return *removed;
}

base::Result<std::vector<model::AppPluginScheduleItem>> Registry::ScheduleOf(const base::Context& ctx,
                                                                             int64_t app_id) const {
  return opts_.Store->ListAppPluginScheduleItems(ctx, app_id);
}

void Registry::setWakeup(const base::Context& ctx, const Installed& app, base::Duration delay,
                         std::string_view reason) {
  if (opts_.Demo || !app.Grants.Has("schedule")) return;
  model::AppPluginScheduleItem row;
  row.PluginID = app.Row.ID;
  row.DueAt = base::Now() + delay;
  row.Status = "due";
  if (auto st = opts_.Store->PutAppPluginScheduleItem(ctx, row); !st) {
    log_.Warn("app-plugins: wake-up could not be set",
              {{"plugin", app.Row.Name}, {"reason", std::string(reason)}, {"err", st.error()}});
    return;
  }
  app.Log("info", std::string(reason) + " " + schedRFC3339(row.DueAt));
}

void Registry::WakeSoon(const base::Context& ctx, int64_t app_id, std::string_view reason) {
  if (opts_.Demo || app_id == 0) return;
  std::optional<InstalledPtr> app = ByID(app_id);
  if (!app || (*app)->State().Word != kStateRunning) return;
  setWakeup(ctx, **app, std::chrono::seconds(5), "wake-up brought forward (" + std::string(reason) + ") to");
}

}  // namespace tavmo::runtime
