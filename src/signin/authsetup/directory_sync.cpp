#include <nlohmann/json.hpp>

#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::authsetup {

namespace {

constexpr auto kSyncLimit = std::chrono::minutes(30);
constexpr auto kSyncTick = std::chrono::seconds(60);

std::string lastKey(const std::string& name) { return "authsync." + name + ".last"; }

int64_t jsonCount(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string jsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<auth::DirectorySyncReport> reportFrom(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auth::DirectorySyncReport r;
  r.Provider = jsonText(j, "provider");
  r.Trigger = jsonText(j, "trigger");
  auto started = base::ParseRFC3339(jsonText(j, "started_at"));
  auto finished = base::ParseRFC3339(jsonText(j, "finished_at"));
  if (!started) return std::nullopt;
  r.StartedAt = *started;
  r.FinishedAt = finished ? *finished : *started;
  r.Found = jsonCount(j, "found");
  r.Created = jsonCount(j, "created");
  r.Updated = jsonCount(j, "updated");
  r.Skipped = jsonCount(j, "skipped");
  r.Missing = jsonCount(j, "missing");
  r.Disabled = jsonCount(j, "disabled");
  r.Enabled = jsonCount(j, "enabled");
  r.EmailsChanged = jsonCount(j, "emails_changed");
  r.GroupsFound = jsonCount(j, "groups_found");
  r.GroupsCreated = jsonCount(j, "groups_created");
  r.GroupsRenamed = jsonCount(j, "groups_renamed");
  r.GroupsRestored = jsonCount(j, "groups_restored");
  r.GroupsRemoved = jsonCount(j, "groups_removed");
  r.GroupsLinkedByHand = jsonCount(j, "groups_linked_by_hand");
  if (auto p = j.find("problems"); p != j.end() && p->is_array()) {
    for (const auto& v : *p)
      if (v.is_string()) r.Problems.push_back(v.get<std::string>());
  }
  r.Error = jsonText(j, "error");
  return r;
}

}  // namespace

std::shared_ptr<auth::DirectorySyncer> Live::syncerOf(const std::string& name) const {
  auto [e, ok] = Current()->GetEntry(name);
  if (!ok || !e.Driver) return nullptr;
  return std::dynamic_pointer_cast<auth::DirectorySyncer>(e.Driver);
}

bool Live::CanSync(std::string_view name) const { return syncerOf(Canonical(name)) != nullptr; }

std::chrono::nanoseconds Live::SyncInterval(std::string_view name) const {
  auto s = syncerOf(Canonical(name));
  return s ? s->SyncInterval() : std::chrono::nanoseconds(0);
}

bool Live::Syncing(std::string_view name) const {
  std::lock_guard lock(syncMu_);
  return syncing_.contains(Canonical(name));
}

std::optional<auth::DirectorySyncReport> Live::LastSync(const base::Context& ctx, std::string_view name) const {
  auto text = opts_.Store->GetSetting(ctx, lastKey(Canonical(name)));
  if (!text || base::TrimSpace(*text).empty()) return std::nullopt;
  return reportFrom(*text);
}

base::Result<std::shared_ptr<auth::DirectorySyncer>> Live::claim(const std::string& name) {
  auto s = syncerOf(name);
  if (!s) return base::Fail(ErrNoDirectorySync);
  std::lock_guard lock(syncMu_);
  if (syncing_.contains(name)) return base::Fail(ErrDirectorySyncRunning);
  syncing_.insert(name);
  return s;
}

void Live::release(const std::string& name) {
  std::lock_guard lock(syncMu_);
  syncing_.erase(name);
}

SyncOutcome Live::runSync(const base::Context& ctx, const std::string& name, std::string_view trigger,
                          const std::shared_ptr<auth::DirectorySyncer>& syncer) {
  base::Context detached = base::WithoutCancel(ctx);
  auto [limited, cancel] = base::WithTimeout(detached, kSyncLimit);
  auto res = syncer->SyncDirectory(limited);
  cancel();
  SyncOutcome out;
  if (res) {
    out.Report = std::move(*res);
  } else {
    out.Err = res.error();
    if (const auto* kept = base::As<auth::DirectorySyncReport>(res.error())) {
      out.Report = *kept;
    } else {
      out.Report.StartedAt = out.Report.FinishedAt = base::Now();
      out.Report.Error = res.error().message();
    }
  }
  out.Report.Provider = name;
  out.Report.Trigger = std::string(trigger);
  nlohmann::json j = out.Report;
  if (auto st = opts_.Store->UpsertSetting(detached, lastKey(name), j.dump()); !st) {
    log().Warn("auth: could not keep the directory sync report", {{"provider", name}, {"err", st.error()}});
  }
  const auto& r = out.Report;
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(r.FinishedAt - r.StartedAt);
  if (!out.Err) {
    log().Info("auth: directory sync", {{"provider", name}, {"trigger", r.Trigger}, {"found", r.Found},
                                        {"created", r.Created}, {"updated", r.Updated}, {"skipped", r.Skipped},
                                        {"missing", r.Missing}, {"disabled", r.Disabled},
                                        {"took", base::FormatDuration(took)}});
  } else {
    log().Warn("auth: directory sync stopped",
               {{"provider", name}, {"trigger", r.Trigger}, {"found", r.Found}, {"created", r.Created},
                {"updated", r.Updated}, {"skipped", r.Skipped}, {"missing", r.Missing}, {"disabled", r.Disabled},
                {"took", base::FormatDuration(took)}, {"err", *out.Err}});
  }
  return out;
}

base::Result<SyncOutcome> Live::SyncNow(const base::Context& ctx, std::string_view name, std::string_view trigger) {
  std::string n = Canonical(name);
  auto syncer = TRY(claim(n));
  SyncOutcome out = runSync(ctx, n, trigger, syncer);
  release(n);
  return out;
}

base::Status Live::StartSync(const base::Context& ctx, std::string_view name, std::string_view trigger) {
  std::string n = Canonical(name);
  auto syncer = TRY(claim(n));
  tasks_.Go("auth-sync", [this, ctx = base::WithoutCancel(ctx), n, t = std::string(trigger), syncer] {
    runSync(ctx, n, t, syncer);
    release(n);
  });
  return base::Ok();
}

void Live::RunDirectorySync(const base::Context& ctx) {
  while (base::Sleep(ctx, kSyncTick)) {
    auto set = Current();
    for (const auto& e : set->Entries) {
      if (ctx.Done()) return;
      auto syncer = std::dynamic_pointer_cast<auth::DirectorySyncer>(e.Driver);
      if (!syncer || syncer->SyncInterval() <= std::chrono::nanoseconds(0)) continue;
      std::string slug = Canonical(e.Slug.empty() ? e.Name : e.Slug);
      if (Syncing(slug)) continue;
      if (auto last = LastSync(ctx, slug); last && base::Now() - last->StartedAt < syncer->SyncInterval()) continue;
      (void)SyncNow(ctx, slug, "schedule");
    }
  }
}

void Live::StartDirectorySync(const base::Context& ctx) {
  auto [loop, cancel] = base::WithCancel(ctx);
  stopSync_ = cancel;
  tasks_.Go("auth-dirsync", [this, loop] { RunDirectorySync(loop); });
}

}  // namespace tavmo::authsetup
