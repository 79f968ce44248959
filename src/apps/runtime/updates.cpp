// App update checks: each app installed from a repository or from
// addresses is looked up at its source for a newer version this host can
// take, the outcome kept as the app's update record, each new offer
// announced once, and the newer version read for an upgrade or its review.
// A check runs on demand and once a day in the background; one at a time.
#include <algorithm>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/runtime/outfn.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/uicheck.h"
#include "backends/dailycheck/dailycheck.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "content/notify/service.h"

namespace tavmo::runtime {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr base::Duration kCheckLimit = 900s;
constexpr size_t kReleasesRead = 5;

base::Error refuse(std::string code, std::string message) {
  return InstallError::Of(std::move(code), std::move(message)).Err();
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<base::Time> timeOf(const json& j, const char* key) {
  auto t = base::ParseRFC3339(text(j, key));
  if (!t) return std::nullopt;
  return *t;
}

bool releaseVersion(std::string_view v, semver::Version* out = nullptr) {
  auto p = semver::Parse(v);
  if (!p || p->IsPre()) return false;
  if (out != nullptr) *out = *p;
  return true;
}

// The settings store as the daily beat reads it.
class beatSettings final : public dailycheck::SettingGetter {
 public:
  explicit beatSettings(db::Store* s) : s_(s) {}
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_->GetSetting(ctx, key);
  }

 private:
  db::Store* s_;
};

}  // namespace

json ToJSON(const UpdateInfo& u) {
  json j = json::object();
  if (u.CheckedAt) j["checked_at"] = base::FormatRFC3339(*u.CheckedAt);
  if (!u.Status.empty()) j["status"] = u.Status;
  if (!u.Version.empty()) j["version"] = u.Version;
  if (!u.Ref.empty()) j["ref"] = u.Ref;
  if (!u.Requires.empty()) j["requires"] = u.Requires;
  if (!u.Notes.empty()) j["notes"] = u.Notes;
  if (!u.Added.empty()) j["added"] = u.Added;
  if (u.AddsModule) j["adds_module"] = true;
  if (u.Refusal) j["refusal"] = json::parse(ToJSON(*u.Refusal).dump());
  if (u.Auto) {
    json a = json::object();
    if (!u.Auto->From.empty()) a["from"] = u.Auto->From;
    if (!u.Auto->To.empty()) a["to"] = u.Auto->To;
    if (u.Auto->At) a["at"] = base::FormatRFC3339(*u.Auto->At);
    j["auto"] = a;
  }
  if (!u.Announced.empty()) j["announced"] = u.Announced;
  return j;
}

UpdateInfo UpdateInfoOf(std::string_view raw) {
  UpdateInfo u;
  if (base::TrimSpace(raw).empty()) return u;
  json j = json::parse(raw, nullptr, false);
  if (!j.is_object()) return u;
  u.CheckedAt = timeOf(j, "checked_at");
  u.Status = text(j, "status");
  u.Version = text(j, "version");
  u.Ref = text(j, "ref");
  u.Requires = text(j, "requires");
  u.Notes = text(j, "notes");
  if (auto it = j.find("added"); it != j.end() && it->is_array()) {
    for (const json& a : *it) {
      if (a.is_string()) u.Added.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("adds_module"); it != j.end() && it->is_boolean()) u.AddsModule = it->get<bool>();
  if (auto it = j.find("refusal"); it != j.end() && it->is_object()) {
    InstallRefusal r;
    r.Error = text(*it, "error");
    r.Message = text(*it, "message");
    r.Reason = text(*it, "reason");
    r.Where = text(*it, "where");
    r.Requires = text(*it, "requires");
    r.Tavmo = text(*it, "tavmo");
    r.Detail = text(*it, "detail");
    if (auto s = it->find("status"); s != it->end() && s->is_number_integer()) r.Status = s->get<int>();
    u.Refusal = r;
  }
  if (auto it = j.find("auto"); it != j.end() && it->is_object()) {
    u.Auto = AutoUpdated{text(*it, "from"), text(*it, "to"), timeOf(*it, "at")};
  }
  u.Announced = text(j, "announced");
  return u;
}

void SettleUpdate(model::AppPlugin& row, std::string_view version) {
  UpdateInfo old = UpdateInfoOf(row.UpdateJSON);
  if (old.Version.empty()) return;
  auto offered = semver::Parse(old.Version);
  auto now = semver::Parse(version);
  if (!offered || !now || now->Compare(*offered) < 0) return;
  UpdateInfo u;
  u.CheckedAt = old.CheckedAt;
  u.Status = "current";
  u.Auto = old.Auto;
  u.Announced = old.Announced;
  row.UpdateJSON = ToJSON(u).dump();
}

AppSource SourceOf(const model::AppPlugin& row, const appmanifest::Manifest& m) {
  AppSource s;
  if (row.Source == "url" && !row.ManifestURL.empty()) {
    s = AppSource{true, "url", "", "", row.ManifestURL, row.SourceURL};
    if (row.SourceURL == row.ManifestURL) s.ModuleURL.clear();
    return s;
  }
  if (row.Source == "url" && m.IsLanguagePack() && !row.SourceURL.empty()) {
    return AppSource{true, "url", "", "", row.SourceURL, ""};
  }
  if (row.Source == "github" && std::string_view(row.SourceURL).starts_with(kGitHubWebBase)) {
    std::string_view rest = std::string_view(row.SourceURL).substr(kGitHubWebBase.size());
    const size_t at = rest.find('@');
    if (at == std::string_view::npos) return s;
    const std::string repo(rest.substr(0, at));
    const std::string tag(rest.substr(at + 1));
    if (!RepoNameOK(repo) || base::TrimSpace(tag).empty()) return s;
    return AppSource{true, "github", repo, tag, "", ""};
  }
  return s;
}

base::Result<std::vector<std::pair<std::string, std::string>>> NewerReleases(std::string_view list,
                                                                             const semver::Version& installed) {
  json j = json::parse(list, nullptr, false);
  if (!j.is_array()) return base::Fail("the answer is not a JSON list of releases");
  struct kept {
    semver::Version v;
    std::string tag, notes;
  };
  std::vector<kept> out;
  for (const json& r : j) {
    if (!r.is_object()) return base::Fail("a release is not a JSON object");
    auto flag = [&](const char* k) { return r.contains(k) && r[k].is_boolean() && r[k].get<bool>(); };
    if (flag("draft") || flag("prerelease")) continue;
    const std::string tag = text(r, "tag_name");
    semver::Version v;
    if (!releaseVersion(tag, &v) || v.Compare(installed) <= 0) continue;
    std::string notes(base::TrimSpace(text(r, "body")));
    if (notes.size() > kReleaseNotesBytes) notes = base::ClipText(notes, kReleaseNotesBytes);
    out.push_back(kept{v, tag, notes});
  }
  std::stable_sort(out.begin(), out.end(), [](const kept& a, const kept& b) { return a.v.Compare(b.v) > 0; });
  std::vector<std::pair<std::string, std::string>> tags;
  for (kept& k : out) tags.emplace_back(std::move(k.tag), std::move(k.notes));
  return tags;
}

base::Time Registry::clock() const {
  std::lock_guard lock(updMu_);
  return clock_ ? clock_() : base::Now();
}

void Registry::SetClock(std::function<base::Time()> clock) {
  std::lock_guard lock(updMu_);
  clock_ = std::move(clock);
}

bool Registry::isClosing() {
  std::lock_guard lock(upgradeMu_);
  return closing_;
}

bool Registry::BackgroundUpdates() const {
  std::lock_guard lock(updMu_);
  return background_;
}

base::Time Registry::LastUpdateCheck(const base::Context& ctx) const {
  beatSettings s(opts_.Store.get());
  dailycheck::Beat b{&s, std::string(kUpdatesCheckedKey), 2min, 24h, {}};
  return b.Last(ctx);
}

base::Result<std::pair<std::optional<Registry::updateCandidate>, std::optional<Registry::updateCandidate>>>
Registry::findUpdate(const base::Context& ctx, const Installed& app, const AppSource& src) const {
  const model::AppPlugin& row = app.Row;
  semver::Version installed;
  if (auto v = semver::Parse(row.Version); v) {
    installed = *v;
  } else {
    return base::Fail(refuse("manifest_invalid", "the installed version " + row.Version +
                                                     " is not a semantic version, so a newer one cannot be told apart"));
  }
  std::optional<updateCandidate> fit, beyond;
  // Judges one manifest: a fit ends the search; the first beyond is kept.
  auto judge = [&](const std::string& bytes, const std::string& ref, const std::string& notes) -> base::Status {
    auto m = appmanifest::ParseManifest(bytes);
    std::string reason;
    std::optional<base::Error> parseErr;
    std::string name, version;
    if (!m) {
      parseErr = refuse("manifest_invalid", m.error().message());
      json peek = json::parse(bytes, nullptr, false);
      if (!peek.is_object()) return base::Fail(*parseErr);
      if (auto mv = peek.find("manifest_version"); mv != peek.end() && mv->is_number_integer() && mv->get<int64_t>() > 1) {
        reason = "manifest_version " + std::to_string(mv->get<int64_t>());
      } else if (const std::string msg = m.error().message(); msg.find("json: unknown field ") != std::string::npos) {
        std::string field = msg.substr(msg.find("json: unknown field ") + 20);
        if (field.size() >= 2 && field.front() == '"') {
          field = field.substr(1, field.find('"', 1) == std::string::npos ? std::string::npos : field.find('"', 1) - 1);
          reason = base::Quote(field);
        } else {
          reason = "a field";
        }
      }
      name = text(peek, "name");
      version = text(peek, "version");
    } else {
      name = m->Name;
      version = m->Version;
    }
    if (name != row.Name) {
      return base::Fail(refuse("manifest_invalid", "the source now names " + name + ", the installed app is " + row.Name));
    }
    semver::Version v;
    if (!releaseVersion(version, &v) || v.Compare(installed) <= 0) {
      if (parseErr && reason.empty()) return base::Fail(*parseErr);
      return {};
    }
    std::string needs;
    bool outside = false;
    if (m) {
      auto range = appmanifest::CompatRange(*m);
      if (!range) return base::Fail(refuse("manifest_invalid", range.error().message()));
      needs = range->Text;
      auto host = appmanifest::HostRelease();
      outside = host.has_value() && !range->Range.Admits(*host);
    }
    if (!outside && reason.empty()) {
      if (parseErr) return base::Fail(*parseErr);
      fit = updateCandidate{*m, version, ref, notes, "", ""};
      return {};
    }
    if (!beyond) {
      updateCandidate c;
      if (m) c.M = *m;
      c.Version = version;
      c.Ref = ref;
      c.Notes = notes;
      c.Reason = reason;
      c.Requires = outside ? needs : ">" + appmanifest::TavmoVersion();
      beyond = std::move(c);
    }
    return {};
  };

  if (src.Kind == "github" && releaseVersion(src.Tag)) {
    const std::string listURL = githubAPI() + "/repos/" + src.Repo + "/releases?per_page=30";
    auto list = fetch(ctx, listURL, kReleaseListBytes);
    if (!list) {
      InstallError e = FetchFailure(list.error(), "manifest_not_found", src.Repo);
      e.Message = "releases of " + src.Repo + ": " + list.error().message();
      return base::Fail(e.Err());
    }
    auto tags = NewerReleases(*list, installed);
    if (!tags) {
      InstallError e = InstallError::Of("fetch_failed", "releases of " + src.Repo + ": " + tags.error().message());
      e.Reason = "http_status";
      e.Where = listURL;
      return base::Fail(e.Err());
    }
    std::optional<base::Error> first;
    for (size_t i = 0; i < tags->size() && i < kReleasesRead && !fit; ++i) {
      const auto& [tag, notes] = (*tags)[i];
      auto got = githubManifest(ctx, src.Repo, {tag});
      base::Status st = got ? judge(got->first, tag, notes) : base::Status(base::Fail(got.error()));
      if (!st && !first) first = st.error();
    }
    if (!fit && !beyond && first) return base::Fail(*first);
  } else if (src.Kind == "github") {
    auto got = TRY(githubManifest(ctx, src.Repo, {src.Tag}));
    TRY(judge(got.first, src.Tag, ""));
  } else {
    auto bytes = fetch(ctx, src.ManifestURL, kManifestFetchBytes);
    if (!bytes) {
      InstallError e = FetchFailure(bytes.error(), "manifest_not_found", src.ManifestURL);
      e.Message = "manifest: " + bytes.error().message();
      return base::Fail(e.Err());
    }
    TRY(judge(*bytes, "", ""));
  }
  if (fit && beyond) {
    auto f = semver::Parse(fit->Version), b = semver::Parse(beyond->Version);
    if (!f || !b || b->Compare(*f) <= 0) beyond.reset();
  }
  return std::pair{fit, beyond};
}

base::Result<InstallInput> Registry::fetchNewer(const base::Context& ctx, int64_t id, bool review) const {
  auto found = ByID(id);
  if (!found) return base::Fail(refuse("not_found", "no such plugin"));
  const Installed& app = **found;
  const AppSource src = SourceOf(app.Row, app.Manifest);
  if (!src.Has) {
    return base::Fail(refuse("manifest_invalid", app.Row.Name +
                                                     " was not installed from a repository or an address, so it has "
                                                     "no source to read a newer version from"));
  }
  auto [fit, beyond] = TRY(findUpdate(ctx, app, src));
  if (fit) {
    base::Result<InstallInput> in = [&]() -> base::Result<InstallInput> {
      if (src.Kind == "github") return FetchGitHub(ctx, src.Repo, fit->Ref, "", review);
      std::string module;
      if (!fit->M.IsLanguagePack() && (NeedsModule(fit->M) || fit->M.Wasm)) {
        const std::string given = fit->M.Wasm ? std::string(base::TrimSpace(fit->M.Wasm->URL)) : std::string();
        auto u = base::ParseURL(given);
        module = (!given.empty() && u && !u->scheme.empty()) ? given : src.ModuleURL;
      }
      return FetchURL(ctx, module, src.ManifestURL, "", "", review);
    }();
    if (in) in->Notes = fit->Notes;
    return in;
  }
  if (beyond) {
    InstallError e = InstallError::Of("incompatible", "");
    e.Requires = beyond->Requires;
    e.Tavmo = appmanifest::TavmoVersion();
    e.Message = beyond->Reason.empty()
                    ? app.Row.Name + " " + beyond->Version + " works with tavmo " + beyond->Requires + "; this is tavmo " +
                          e.Tavmo
                    : app.Row.Name + " " + beyond->Version + " uses " + beyond->Reason +
                          ", which this tavmo does not know: it needs a newer tavmo than " + e.Tavmo;
    return base::Fail(e.Err());
  }
  return base::Fail(refuse("up_to_date", "the source has nothing newer than " + app.Row.Version));
}

base::Result<InstallInput> Registry::FetchUpdate(const base::Context& ctx, int64_t id) const {
  return fetchNewer(ctx, id, false);
}

base::Result<InstallInput> Registry::ReviewUpdate(const base::Context& ctx, int64_t id) const {
  return fetchNewer(ctx, id, true);
}

base::Result<UpdateReport> Registry::CheckUpdates(const base::Context& ctx) {
  if (opts_.Demo) return base::Fail(refuse("demo_refused", "apps are not updated on the demo instance"));
  std::unique_lock lock(updMu_);
  if (flight_) {
    std::shared_ptr<updateFlight> f = flight_;
    while (!f->done) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      updDone_.wait_for(lock, 200ms);
    }
    if (f->err) return base::Fail(*f->err);
    return f->report;
  }
  auto f = std::make_shared<updateFlight>();
  flight_ = f;
  lock.unlock();
  auto [limited, cancel] = base::WithTimeout(ctx, kCheckLimit);
  UpdateReport rep = runUpdateCheck(limited);
  cancel();
  lock.lock();
  f->report = rep;
  f->done = true;
  flight_.reset();
  updDone_.notify_all();
  return rep;
}

UpdateReport Registry::runUpdateCheck(const base::Context& ctx) {
  const base::Time now = clock();
  UpdateReport rep;
  rep.CheckedAt = now;
  for (const InstalledPtr& app : All()) {
    if (ctx.Done() || isClosing()) break;
    const AppSource src = SourceOf(app->Row, app->Manifest);
    if (!src.Has) continue;
    ++rep.Checked;
    const UpdateInfo info = checkApp(ctx, *app, src, now);
    if (info.Status == "available") rep.Available.push_back(app->Row.Name);
    if (info.Status == "needs_approval") rep.NeedsApproval.push_back(app->Row.Name);
    if (info.Status == "check_failed") rep.Failed.push_back(app->Row.Name);
  }
  if (auto st = opts_.Store->UpsertSetting(base::WithoutCancel(ctx), kUpdatesCheckedKey, base::FormatRFC3339(now));
      !st) {
    log_.Warn("app-plugins: the update check's time was not stored", {{"err", st.error()}});
  }
  return rep;
}

UpdateInfo Registry::checkApp(const base::Context& ctx, const Installed& app, const AppSource& src, base::Time now) {
  const UpdateInfo stored = UpdateInfoOf(app.Row.UpdateJSON);
  UpdateInfo info;
  info.CheckedAt = now;
  info.Status = "current";
  info.Auto = stored.Auto;
  info.Announced = stored.Announced;
  auto found = findUpdate(ctx, app, src);
  if (!found) {
    info.Status = "check_failed";
    info.Refusal = RefusalOf(found.error());
    app.Log("warn", "update check: " + found.error().message());
  } else if (auto& [fit, beyond] = *found; fit) {
    info.Version = fit->Version;
    info.Ref = fit->Ref;
    info.Notes = fit->Notes;
    const DryRunUpgrade changes = UpgradeOf(app, fit->M);
    if (!changes.Added.empty() || changes.AddsModule) {
      info.Status = "needs_approval";
      info.Added = changes.Added;
      info.AddsModule = changes.AddsModule;
      app.Log("info", "update check: " + info.Version + " is available and needs approval");
    } else {
      info.Status = "available";
      app.Log("info", "update check: " + info.Version + " is available");
    }
  } else if (beyond) {
    info.Status = "incompatible";
    info.Version = beyond->Version;
    info.Requires = beyond->Requires;
    if (!beyond->Reason.empty()) {
      app.Log("info", "update check: " + info.Version + " uses " + beyond->Reason +
                          ", which this tavmo does not know; it needs a newer tavmo");
    }
  }
  announce(ctx, app, info);
  saveUpdate(ctx, app, info);
  return info;
}

void Registry::announce(const base::Context& ctx, const Installed& app, UpdateInfo& info) {
  if (!notify_) return;
  if (info.Status != "available" && info.Status != "needs_approval") return;
  const std::string key = info.Status + "@" + info.Version;
  if (key == info.Announced) return;
  notify::Event e;
  e.Event = info.Status == "available" ? "app_update_available" : "app_update_needs_approval";
  e.Severity = info.Status == "available" ? "info" : "warning";
  e.Meta = LabelMeta(app.Row.Name, app.Manifest.Label);
  e.Meta["version"] = info.Version;
  e.Meta["from"] = app.Row.Version;
  if (info.Status == "needs_approval") {
    e.Meta["added"] = base::Join(info.Added, ", ");
    e.Meta["adds_module"] = info.AddsModule;
  }
  info.Announced = key;
  if (auto sent = notify_->Send(base::WithoutCancel(ctx), e); !sent) {
    log_.Warn("app-plugins: update notice not sent", {{"plugin", app.Row.Name}, {"err", sent.error()}});
  }
}

void Registry::saveUpdate(const base::Context& ctx, const Installed& app, const UpdateInfo& info) {
  std::lock_guard lock(upgradeMu_);
  auto found = ByID(app.Row.ID);
  if (!found) return;
  model::AppPlugin row;
  {
    std::shared_lock alock((*found)->mu_);
    row = (*found)->Row;
  }
  row.UpdateJSON = ToJSON(info).dump();
  if (auto st = opts_.Store->UpdateAppPlugin(base::WithoutCancel(ctx), row); !st) {
    log_.Warn("app-plugins: update check result not stored", {{"plugin", row.Name}, {"err", st.error()}});
    return;
  }
  std::unique_lock alock((*found)->mu_);
  (*found)->Row.UpdateJSON = row.UpdateJSON;
}

void Registry::StartUpdater(const base::Context& ctx, bool on) {
  {
    std::lock_guard lock(updMu_);
    background_ = on && !opts_.Demo;
    if (!background_) {
      log_.Info("app-plugins: the daily update check is off");
      return;
    }
  }
  auto [run, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(updMu_);
  updaterCancel_ = cancel;
  updater_ = std::thread([this, run] {
    beatSettings s(opts_.Store.get());
    dailycheck::Beat b{&s, std::string(kUpdatesCheckedKey), 2min, 24h, [this] { return clock(); }};
    b.Run(run, [this](const base::Context& c) -> base::Status {
      auto rep = CheckUpdates(c);
      if (!rep) return base::Fail(rep.error());
      return {};
    },
          [this](const base::Error& err) { log_.Warn("app-plugins: update check failed", {{"err", err}}); });
  });
}

}  // namespace tavmo::runtime
