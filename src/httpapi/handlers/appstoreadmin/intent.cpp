// Install links through the administration: a link read from its store
// and reviewed (the app read from its repository at the commit the store
// approved, every pin compared, the installed app it meets judged, a dry
// run of the registry), then installed from that review or cancelled. An
// app is never moved to another store or repository by a link, and a link
// never takes it back to an older version. Storage plug-in links leave for
// their own branch as soon as their kind is known.
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/refusal.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "content/appmanifest/manifest.h"
#include "content/appstore/canonical.h"
#include "content/appstore/error.h"
#include "content/assoc/assoc.h"
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/semver/semver.h"
#include "lib/json/json.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using ordered = nlohmann::ordered_json;

constexpr std::string_view kInstalling = "installing an app from a store";

std::string kindOf(const appstore::Intent& link) {
  return link.Kind.empty() ? std::string(appstore::kKindApp) : link.Kind;
}

std::string jsonText(const ordered& v) { return v.dump(); }

// The text of a body's key; "" when absent or not a string.
std::string textAt(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body of an install: the permissions granted and the file-type
// choices; none when a key has the wrong type.
struct installBody {
  std::string Handle;
  std::vector<std::string> Permissions;
  std::vector<assoc::Placement> Placements;
};
std::optional<installBody> readInstallBody(const nlohmann::json& body) {
  installBody out;
  out.Handle = textAt(body, "handle");
  if (auto it = body.find("permissions"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      out.Permissions.push_back(p.get<std::string>());
    }
  }
  if (auto it = body.find("associations"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    try {
      for (const auto& p : *it) out.Placements.push_back(ordered::parse(p.dump()).get<assoc::Placement>());
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

base::Error pinMismatch(std::string message, const appstore::Intent& link, const appstore::Mismatch& m) {
  ordered list = ordered::array();
  list.push_back(ordered{{"field", m.Field}, {"link", m.Link}, {"source", m.Source}});
  return appstore::StoreError(appstore::Error{std::string(appstore::kIntentPinMismatch),
                                              std::move(message),
                                              {{"kind", jsonText(kindOf(link))}, {"mismatches", jsonText(list)}}});
}

// Holds an app's install lock until it goes.
class appLock {
 public:
  explicit appLock(keylock::Release release) : release_(std::move(release)) {}
  appLock(const appLock&) = delete;
  appLock& operator=(const appLock&) = delete;
  ~appLock() { release_(); }

 private:
  keylock::Release release_;
};

// Puts a taken review back when dropped, unless the install completed.
class reviewReturn {
 public:
  reviewReturn(appstore::Service& svc, const appstore::Pending& p) : svc_(svc), p_(p) {}
  reviewReturn(const reviewReturn&) = delete;
  reviewReturn& operator=(const reviewReturn&) = delete;
  ~reviewReturn() {
    if (!done_) svc_.PutBack(p_);
  }
  void Done() { done_ = true; }

 private:
  appstore::Service& svc_;
  appstore::Pending p_;
  bool done_ = false;
};

// Where a source is, as the English message says it: the repository, else
// the address, else "an upload or an address", then the store.
std::string whereFrom(const installedSource& s) {
  std::string where = !s.Repo.empty()        ? s.Repo
                      : !s.SourceURL.empty() ? s.SourceURL
                                             : std::string("an upload or an address");
  if (!s.Store.empty()) where += " through " + s.Store;
  return where;
}

}  // namespace

void to_json(ordered& j, const installedSource& s) {
  j = ordered{{"store", s.Store}, {"repo", s.Repo}, {"version", s.Version}};
  if (!s.SourceURL.empty()) j["source_url"] = s.SourceURL;
}

installedSource sourceFrom(std::string_view store, std::string_view kind, std::string_view url,
                           std::string_view version) {
  installedSource s;
  s.Store = std::string(store);
  if (kind == "github" && url.starts_with(runtime::kGitHubWebBase)) {
    std::string_view rest = url.substr(runtime::kGitHubWebBase.size());
    s.Repo = std::string(rest.substr(0, rest.find('@')));
  }
  s.Version = std::string(version);
  s.SourceURL = std::string(url);
  return s;
}

base::Status judgeInstalled(const installedSource& installed, std::string_view store, const appstore::Intent& link) {
  const std::string kind = kindOf(link);
  const bool sameRepo = !installed.Repo.empty() && base::EqualFold(installed.Repo, link.Repo);
  if (!sameRepo || (!installed.Store.empty() && installed.Store != store)) {
    installedSource to{std::string(store), link.Repo, link.Version, ""};
    return base::Fail(appstore::StoreError(appstore::Error{
        "store_source_changed",
        link.App + " is installed from " + whereFrom(installed) + "; this link installs it from " + whereFrom(to) +
            ". A store link does not move an app to another store or repository: remove the installed app first.",
        {{"kind", jsonText(kind)}, {"installed", jsonText(ordered(installed))}, {"link", jsonText(ordered(to))}}}));
  }
  auto have = semver::Parse(installed.Version);
  auto want = semver::Parse(link.Version);
  if (have && want && have->Compare(*want) < 0) return base::Ok();
  return base::Fail(appstore::StoreError(appstore::Error{
      "intent_version_rollback",
      link.App + " " + installed.Version + " is installed; the link is for " + link.Version +
          ", which is not newer. A store link installs or upgrades, never goes back.",
      {{"kind", jsonText(kind)}, {"installed", jsonText(installed.Version)}, {"link", jsonText(link.Version)}}}));
}

ordered viewOfIntent(const appstore::Intent& link) {
  ordered v{{"store", link.Store}, {"token_id", link.TokenID}, {"app", link.App},   {"kind", kindOf(link)},
            {"version", link.Version}, {"repo", link.Repo},     {"ref", link.Ref}};
  if (!link.Commit.empty()) v["commit"] = link.Commit;
  v["expires_at"] = base::FormatRFC3339(base::Time(std::chrono::floor<std::chrono::seconds>(link.ExpiresAt)));
  return v;
}

base::Error withStoreKind(const base::Error& err, std::string_view kind) {
  const appstore::Error* e = appstore::AsStoreError(err);
  if (e == nullptr || e->Detail.contains("kind")) return err;
  appstore::Error out = *e;
  out.Detail["kind"] = jsonText(std::string(kind.empty() ? appstore::kKindApp : kind));
  return appstore::StoreError(std::move(out));
}

installedSource AppStore::sourceOf(const base::Context& ctx, const runtime::Installed& app) const {
  auto store = Svc->InstalledFrom(ctx, app.Row.Name);
  return sourceFrom(store ? *store : std::string(), app.Row.Source, app.Row.SourceURL, app.Row.Version);
}

base::Result<AppStore::fetched> AppStore::fetchForIntent(const base::Context& ctx, const appstore::Intent& link,
                                                         bool review) const {
  fetched out;
  out.Input = TRY(Apps->FetchGitHub(ctx, link.Repo, link.Ref, link.Commit, review));
  const std::string tagged = TRY(Apps->GitHubManifest(ctx, link.Repo, link.Ref));
  if (tagged != out.Input.Manifest) {
    return base::Fail(pinMismatch("the tag " + link.Ref +
                                      " no longer serves the manifest of the commit the store approved; nothing "
                                      "was installed",
                                  link,
                                  {"commit", link.Ref + "@" + link.Commit,
                                   "the tag's manifest is sha256 " + appstore::sha256Hex(tagged)}));
  }
  auto m = appmanifest::ParseManifest(out.Input.Manifest);
  if (!m) return base::Fail(runtime::InstallError::Of("manifest_invalid", m.error().message()).Err());
  appstore::Source& src = out.Src;
  src.ManifestBytes = out.Input.Manifest;
  src.Name = m->Name;
  src.Version = m->Version;
  src.DeclaredPermissions = m->Permissions;
  if (m->Wasm) src.WasmSHA256 = m->Wasm->SHA256;
  if (m->UI) src.UISHA256 = m->UI->Bundle.SHA256;
  src.Kind = std::string(m->IsLanguagePack() ? appstore::kKindLanguagePack : appstore::kKindApp);
  return out;
}

base::Result<AppStore::meeting> AppStore::installedFor(const base::Context& ctx, std::string_view store,
                                                       const appstore::Intent& link) const {
  meeting out;
  auto app = Apps->ByName(link.App);
  if (!app) return out;
  out.Source = sourceOf(ctx, **app);
  TRY(judgeInstalled(out.Source, store, link));
  out.App = std::move(app);
  return out;
}

void AppStore::failInstall(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const {
  if (appstore::AsStoreError(err) != nullptr) return storeFail(w, r, err);
  Admin->Fail(w, r, err);
}

void AppStore::Intent(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, kInstalling)) return;
  audit::SkipAuditRow(r.Context());
  nlohmann::json body;
  if (!decodeSmall(w, r, body)) return;
  auto o = origin(w, r, textAt(body, "store"));
  if (!o) return;
  auto own = instance(r);
  if (!own) return storeFail(w, r, own.error());
  const std::string token = textAt(body, "token");
  const base::Context& ctx = r.Context();
  auto link = Svc->ReadIntent(ctx, *o, token, *own);
  if (!link) return storeFail(w, r, link.error());
  if (link->IsStorage()) return storageIntent(w, r, *o, token, *link);

  auto got = fetchForIntent(ctx, *link, true);
  if (!got) return failInstall(w, r, got.error());
  if (auto pins = appstore::ComparePins(*link, got->Src); !pins) {
    return storeFail(w, r, withStoreKind(pins.error(), link->Kind));
  }
  auto met = installedFor(ctx, *o, *link);
  if (!met) return storeFail(w, r, met.error());

  runtime::InstallInput& in = got->Input;
  in.DryRun = true;
  in.Lang = kit::RequestLang(r);
  if (int64_t id = actorUserID(r); id > 0) in.ActorID = id;
  const runtime::Installed* installed = met->App ? met->App->get() : nullptr;
  auto dry = installed ? Apps->ReviewUpgrade(ctx, installed->Row.ID, in) : Apps->Review(ctx, in);
  if (!dry) return failInstall(w, r, dry.error());
  if (!link->WasmSHA256.empty() && !dry->WasmSHA256.empty() && base::ToLower(dry->WasmSHA256) != link->WasmSHA256) {
    return storeFail(w, r,
                     pinMismatch("the module downloaded is not the one the store approved", *link,
                                 {"wasm_sha256", link->WasmSHA256, base::ToLower(dry->WasmSHA256)}));
  }
  ordered review = runtime::ToJSON(*dry);
  if (auto m = appmanifest::ParseManifest(in.Manifest)) Admin->FileTypesOf(r, review, &*m, installed);

  const int64_t request = Svc->RequestFor(ctx, *o, link->TokenID);
  auto held = Svc->HoldFor(*o, token, *link, actorUserID(r), request);
  if (!held) return storeFail(w, r, held.error());

  ordered out{{"handle", held->Handle},
              {"store", *o},
              {"store_trust", Svc->TrustStatus(ctx, *o)},
              {"intent", viewOfIntent(*link)},
              {"review", std::move(review)}};
  if (request != 0) out["request_id"] = request;
  if (installed != nullptr) {
    ordered of{{"id", installed->Row.ID}, {"version", installed->Row.Version}, {"store", met->Source.Store},
               {"repo", met->Source.Repo}};
    if (!met->Source.SourceURL.empty()) of["source_url"] = met->Source.SourceURL;
    out["upgrade_of"] = std::move(of);
  }
  kit::WriteJSON(w, 200, out);
}

void AppStore::Install(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, kInstalling)) return;
  audit::SkipAuditRow(r.Context());
  nlohmann::json raw;
  if (!decodeSmall(w, r, raw)) return;
  auto body = readInstallBody(raw);
  if (!body) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
  const int64_t user = actorUserID(r);
  auto taken = Svc->Take(body->Handle, user);
  if (!taken) return storeFail(w, r, taken.error());
  if (taken->Intent.IsStorage()) return storageInstall(w, r, std::move(*taken));

  const appstore::Intent& link = taken->Intent;
  appLock locked(Svc->LockApp(link.App));
  reviewReturn back(*Svc, *taken);
  // From here on the install runs to its end whatever the client does.
  const base::Context ctx = base::WithoutCancel(r.Context());
  auto got = fetchForIntent(ctx, link, false);
  if (!got) return failInstall(w, r, got.error());
  if (auto pins = appstore::ComparePins(link, got->Src); !pins) {
    return storeFail(w, r, withStoreKind(pins.error(), link.Kind));
  }
  auto met = installedFor(ctx, taken->Origin, link);
  if (!met) return storeFail(w, r, met.error());

  runtime::InstallInput& in = got->Input;
  in.Granted = body->Permissions;
  in.Lang = kit::RequestLang(r);
  if (user > 0) in.ActorID = user;
  const runtime::Installed* installed = met->App ? met->App->get() : nullptr;
  const std::set<std::string> before = Admin->HandledBy(installed);
  auto st = installed ? Apps->Upgrade(ctx, installed->Row.ID, in) : Apps->Install(ctx, in);
  if (!st) return failInstall(w, r, st.error());
  back.Done();

  std::optional<std::set<std::string>> added;
  if (installed != nullptr && !body->Placements.empty()) {
    added.emplace();
    if (auto now = Apps->ByName(st->Name)) {
      for (const std::string& k : Admin->HandledBy(now->get()))
        if (!before.contains(k)) added->insert(k);
    }
  }
  std::vector<std::string> failures = Admin->Place(r, st->Name, body->Placements, added ? &*added : nullptr);
  Svc->Finish(ctx, *taken, appstore::kResultInstalled, user > 0 ? std::optional<int64_t>(user) : std::nullopt);

  runtime::Status status = *st;
  if (auto now = Apps->ByName(st->Name)) status = Apps->StatusOf(**now);
  ordered plugin = Admin->Said(r, status);
  ordered out{{"association_errors", failures.empty() ? ordered() : ordered(failures)}, {"plugin", plugin}};
  if (taken->RequestID != 0 && Requests) {
    auto done = Requests->CompleteStore(ctx, taken->RequestID, Admin->ActorOf(r), nlohmann::json::parse(plugin.dump()));
    if (!done) {
      base::DefaultLogger().Warn("app-store: the plug-in request the install answers was not completed",
                                 {{"request", taken->RequestID}, {"app", link.App}, {"err", done.error()}});
    } else if (done->Changed && done->Request) {
      out["request"] = Admin->RequestView(*done->Request, kit::RequestLang(r));
    }
  }
  kit::WriteJSON(w, 201, out);
}

void AppStore::Cancel(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r, "cancelling a store install")) return;
  audit::SkipAuditRow(r.Context());
  nlohmann::json body;
  if (!decodeSmall(w, r, body)) return;
  const int64_t user = actorUserID(r);
  auto taken = Svc->Take(textAt(body, "handle"), user);
  if (!taken) return storeFail(w, r, taken.error());
  Svc->Finish(base::WithoutCancel(r.Context()), *taken, appstore::kResultCancelled,
              user > 0 ? std::optional<int64_t>(user) : std::nullopt);
  w.WriteHeader(204);
}

}  // namespace tavmo::handlers::appstoreadmin
