// The platform operator's administration of installed apps under
// /api/admin/app-plugins: the guard every app route passes, the app named
// in the path, and the routes that list apps, show one, check for updates,
// switch an app on or off, put it back to its previous version and remove
// it. The registry does the work; these handlers check the caller, read the
// request and shape the answer.
//
// The record is built once with the router and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

#include "content/assoc/assoc.h"

namespace tavmo::assoc {
class Service;
}
namespace tavmo::appmanifest {
struct Manifest;
}

namespace tavmo::handlers::appadmin {

// What one check of every app's source found.
struct UpdateReport {
  base::Time CheckedAt;
  int64_t Checked = 0;
  std::vector<std::string> Updated, Available, NeedsApproval, Failed;
};
// checked_at, checked, updated, available, needs_approval, failed.
nlohmann::ordered_json ToJSON(const UpdateReport& rep);

// The update checker of the apps' sources.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // One check of every app now; runs to its end without the caller.
  virtual base::Result<UpdateReport> CheckUpdates(const base::Context& ctx) = 0;
  // Whether the daily background check runs.
  virtual bool BackgroundUpdates() const = 0;
  // When the last check ran; none before the first.
  virtual std::optional<base::Time> LastChecked() const = 0;
};

// Where the files of an app are fetched from: a repository on the code
// host, the addresses of its manifest and module, or the newest version
// from the source an installed app came from. Each answers the install
// input with the files read (a review reads what a review needs).
class AppFetcher {
 public:
  virtual ~AppFetcher() = default;
  virtual base::Result<runtime::InstallInput> FetchGitHub(const base::Context& ctx, std::string_view repo,
                                                         std::string_view ref, std::string_view commit,
                                                         bool review) = 0;
  virtual base::Result<runtime::InstallInput> FetchURL(const base::Context& ctx, std::string_view url,
                                                      std::string_view manifest_url, std::string_view sha256,
                                                      std::string_view signature, bool review) = 0;
  virtual base::Result<runtime::InstallInput> FetchNewer(const base::Context& ctx, int64_t id, bool review) = 0;
};

// An install or upgrade as read from its request: the input for the
// registry and the administrator's file-type choices.
struct InstallRequest {
  runtime::InstallInput Input;
  std::vector<assoc::Placement> Placements;
};

// The text of apps switched off by the configuration.
inline constexpr std::string_view kAppsOff = "app plugins are disabled on this instance (TAVMO_APP_PLUGINS_DISABLED)";

class AppPluginsAdmin {
 public:
  // The registry; none while apps are off.
  std::shared_ptr<runtime::Registry> Registry;
  // Why apps are off; empty: kAppsOff.
  std::string DisabledReason;
  // Writes one audit row when the request carries no audit record.
  using AuditFunc = std::function<base::Status(const base::Context&, std::optional<int64_t> actor,
                                               std::string_view action, int64_t storage, std::string_view target,
                                               std::string_view client)>;
  AuditFunc Audit;
  // The file-type choices; none: file types are left alone.
  std::shared_ptr<assoc::Service> Assoc;
  // Told of each removed app by name.
  std::function<void(const base::Context&, std::string_view)> OnRemoved;
  // The update checker; none: checking answers that it is not available.
  std::shared_ptr<UpdateChecker> Updates;
  // The fetchers of app files; none: installs from a repository or from
  // addresses answer that they are not available.
  std::shared_ptr<AppFetcher> Fetch;
  // Where uploaded files past the form's memory wait (unlinked at once).
  std::string TmpDir;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void CheckUpdates(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  void Rollback(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void Install(http::ResponseWriter& w, http::Request& r) const;
  void Upgrade(http::ResponseWriter& w, http::Request& r) const;
  void GetSettings(http::ResponseWriter& w, http::Request& r) const;
  void PutSettings(http::ResponseWriter& w, http::Request& r) const;
  void GetOverrides(http::ResponseWriter& w, http::Request& r) const;
  void PutOverrides(http::ResponseWriter& w, http::Request& r) const;
  void ThumbLimits(http::ResponseWriter& w, http::Request& r) const;
  void PutThumbLimits(http::ResponseWriter& w, http::Request& r) const;
  void Logs(http::ResponseWriter& w, http::Request& r) const;
  // Setting an app up (setup.cpp).
  void Setup(http::ResponseWriter& w, http::Request& r) const;
  void SetupView(http::ResponseWriter& w, http::Request& r) const;
  void AddRouteBase(http::ResponseWriter& w, http::Request& r) const;
  void PatchRouteBase(http::ResponseWriter& w, http::Request& r) const;
  void DeleteRouteBase(http::ResponseWriter& w, http::Request& r) const;
  void CompleteSetup(http::ResponseWriter& w, http::Request& r) const;
  void Erase(http::ResponseWriter& w, http::Request& r) const;
  void Reconfigure(http::ResponseWriter& w, http::Request& r) const;
  // The files added to an app (extras.cpp).
  void Extras(http::ResponseWriter& w, http::Request& r) const;
  void PutExtra(http::ResponseWriter& w, http::Request& r) const;
  void DeleteExtra(http::ResponseWriter& w, http::Request& r) const;
  void ExtraCatalog(http::ResponseWriter& w, http::Request& r) const;
  void InstallExtraItem(http::ResponseWriter& w, http::Request& r) const;
  // The signing authorities (signing.cpp).
  void SigningCA(http::ResponseWriter& w, http::Request& r) const;
  void SigningCAs(http::ResponseWriter& w, http::Request& r) const;
  void ImportSigningCA(http::ResponseWriter& w, http::Request& r) const;
  void RotateSigningCA(http::ResponseWriter& w, http::Request& r) const;
  // The app locks in force (query storage_id; none or 0: every storage),
  // and the lifting of one (JSON storage_id and path).
  void Locks(http::ResponseWriter& w, http::Request& r) const;
  void Unlock(http::ResponseWriter& w, http::Request& r) const;

  // An install or upgrade (the app's id, 0 for an install) read from an
  // upload or a JSON body naming the source; none when it answered.
  std::optional<InstallRequest> readInstall(http::ResponseWriter& w, http::Request& r, int64_t upgrade) const;
  // Adds file_types to a review of manifest m: the kinds the app would
  // handle, less those the installed version handles already.
  void fileTypesOf(const http::Request& r, nlohmann::ordered_json& review, const appmanifest::Manifest* m,
                   const runtime::Installed* installed) const;
  // The kinds ("open .md") the app's manifest handles; none for no app.
  static std::set<std::string> handledBy(const runtime::Installed* app);
  // Applies the placements of the app; the sentences of those that did
  // not apply. added: the kinds the version adds (none: every kind).
  std::vector<std::string> place(const http::Request& r, std::string_view app,
                                 const std::vector<assoc::Placement>& placements,
                                 const std::set<std::string>* added) const;

  // The platform operator's check, then apps on; false when it answered.
  bool gate(http::ResponseWriter& w, const http::Request& r) const;
  // The app of the path's id; none when it answered.
  std::optional<runtime::InstalledPtr> plugin(http::ResponseWriter& w, const http::Request& r) const;
  void fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const;
  // A refused setup change: a route address's fault 400 with its field,
  // the setup codes by their statuses, anything else as fail.
  void setupFail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const;
  // The runtime facts with their sentences ("said").
  nlohmann::json runtimeFacts(const http::Request& r) const;
  nlohmann::json runtimeFactsOf(const base::Context& ctx, std::string_view lang) const;
  // The list answer: runtime facts and every app's worded status.
  nlohmann::json listBody(const http::Request& r) const;
  // Records app administration in the request's audit record, else
  // through Audit.
  void auditApp(const http::Request& r, std::string_view action, std::string_view app,
                const runtime::EraseAnswer* facts) const;
};

// 403 session_required (the sentence of plugin_session_required, detail
// what) for a request authenticated by an API token; false when it answered.
bool requireSession(http::ResponseWriter& w, const http::Request& r, std::string_view what);
// The query's dry_run is "1" or "true".
bool isDryRun(const http::Request& r);
// The signed-in user's id; none without one.
std::optional<int64_t> actorIDOf(const http::Request& r);
// Every host engine name and alias with its label in lang.
std::map<std::string, std::string> engineNames(std::string_view lang);
// The confirmation of a removal: the query's confirm, else the body's.
std::string removeConfirm(http::Request& r);

// The code of a setup error: the first of the setup sentinels (the
// short-link host and path checks, then the registry's) err is or wraps;
// empty for none.
std::string setupCode(const base::Error& err);
// The status of a setup code answered as itself; 0 for the others.
int setupStatusOf(std::string_view code);
// Answers a refused change of an app's extras; path (the extra's path, the
// kind, or the kind and item) is shown as "extra/" + path.
void writeExtraFailure(http::ResponseWriter& w, const http::Request& r, std::string_view path, const base::Error& err);

// Registers "AppPluginsAdmin.List", ".CheckUpdates", ".Get", ".Patch",
// ".Rollback", ".Delete", ".Install", ".Upgrade", ".GetSettings",
// ".PutSettings", ".GetOverrides", ".PutOverrides", ".ThumbLimits",
// ".PutThumbLimits", ".Logs", the setup routes (".Setup", ".SetupView",
// ".AddRouteBase", ".PatchRouteBase", ".DeleteRouteBase", ".CompleteSetup",
// ".Erase", ".Reconfigure") and the extras routes (".Extras", ".PutExtra",
// ".DeleteExtra", ".ExtraCatalog", ".InstallExtraItem") and the signing
// routes (".SigningCA", ".SigningCAs", ".ImportSigningCA", ".RotateSigningCA").
void Register(routes::HandlerSet& set, const std::shared_ptr<AppPluginsAdmin>& h);

}  // namespace tavmo::handlers::appadmin
