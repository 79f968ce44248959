// The administration of the app store client under /api/admin/app-plugins:
// the guard every store route shares (the platform's own administrators,
// signed in to the panel, on a server whose apps are on), the one answer of
// a store failure, the small request helpers of the store routes, the
// routes that list, trust and remove stores, and the install links: read
// and reviewed, installed or cancelled (intent.cpp; storage plug-in links
// take their own branch, storage.cpp).
//
// The record is built once with the router and only read afterwards; what
// the routes change is guarded by the store service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "content/appstore/intent.h"
#include "content/appstore/service.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::assoc {
struct Placement;
}
namespace tavmo::appmanifest {
struct Manifest;
}
namespace tavmo::db {
class Store;
}
namespace tavmo::pluginreq {
class Service;
}
namespace tavmo::runtime {
class Registry;
}
namespace tavmo::storageplugin {
class Manager;
}

namespace tavmo::handlers::appstoreadmin {

// What the store screen reads of groups: a group by id, and a person's
// memberships. Implementations are safe from any thread.
class StoreGroups {
 public:
  virtual ~StoreGroups() = default;
  virtual base::Result<model::Group> GetGroup(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<std::vector<model::GroupMember>> ListUserGroupMemberships(const base::Context& ctx,
                                                                                 int64_t user) = 0;
};
// The catalogue's groups.
std::shared_ptr<StoreGroups> CatalogueGroups(std::shared_ptr<db::Store> store);

// What a store install borrows from the app administration and from the
// plug-in requests, whose handlers the server hands over: the install
// refusals in their words, the file types of a review and their
// placement, an app's worded status, and the people and records of
// plug-in requests.
class AppSide {
 public:
  virtual ~AppSide() = default;
  // Answers a failure of the registry or of a fetch.
  virtual void Fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const = 0;
  // Adds file_types to a review of manifest m (installed: the version in
  // place, whose kinds are left out; none for a new install).
  virtual void FileTypesOf(const http::Request& r, nlohmann::ordered_json& review, const appmanifest::Manifest* m,
                           const runtime::Installed* installed) const = 0;
  // The kinds ("open .md") an app handles; none for no app.
  virtual std::set<std::string> HandledBy(const runtime::Installed* app) const = 0;
  // Applies the administrator's placements; the sentences of those that
  // did not apply. added: the only kinds that may be placed (none: any).
  virtual std::vector<std::string> Place(const http::Request& r, std::string_view app,
                                         const std::vector<assoc::Placement>& placements,
                                         const std::set<std::string>* added) const = 0;
  // The app's status as the administration shows it, in the caller's
  // language.
  virtual nlohmann::ordered_json Said(const http::Request& r, const runtime::Status& s) const = 0;
  // The status the storage plug-in administration answers an install
  // failure of the manager with.
  virtual int InstallStatus(const base::Error& err) const = 0;
  // The caller as plug-in requests name people.
  virtual pluginreq::Actor ActorOf(const http::Request& r) const = 0;
  // A plug-in request as the administration shows it.
  virtual nlohmann::ordered_json RequestView(const model::PluginRequest& q, std::string_view lang) const = 0;
};

// Where an installed app came from, or where a link would take it from.
struct installedSource {
  std::string Store;      // "store": the store's origin, "" for none
  std::string Repo;       // "repo": owner/name, "" when not from a repository
  std::string Version;    // "version"
  std::string SourceURL;  // "source_url", left out when empty
};
void to_json(nlohmann::ordered_json& j, const installedSource& s);

// The source of an installed app: store is the store it was installed
// from (""), kind and url the registry's source kind and address; repo is
// read only from a code-host address ("https://github.com/owner/name@tag").
installedSource sourceFrom(std::string_view store, std::string_view kind, std::string_view url,
                           std::string_view version);
// Whether a link (store, its repo and version) may install over an app of
// this source at this version: none for an upgrade; store_source_changed
// when the app came from elsewhere, intent_version_rollback when the link
// is not newer.
base::Status judgeInstalled(const installedSource& installed, std::string_view store, const appstore::Intent& link);
// The link as a review shows it: store, token_id, app, kind, version,
// repo, ref, commit (left out when empty) and expires_at in UTC.
nlohmann::ordered_json viewOfIntent(const appstore::Intent& link);
// err with kind in its detail when it is a store error without one.
base::Error withStoreKind(const base::Error& err, std::string_view kind);

struct StorageBuild;
struct StorageInstalled;

class AppStore {
 public:
  // The store service; none while apps are turned off.
  std::shared_ptr<appstore::Service> Svc;
  // Why apps are off, when the server knows more than the switch
  // (TAVMO_APP_PLUGINS_DISABLED).
  std::string DisabledReason;
  // A public demo trusts no store.
  bool Demo = false;
  // TAVMO_PUBLIC_URL; empty when none is configured (and on the user
  // side's record).
  std::string PublicURL;
  // The installed apps; none while apps are off.
  std::shared_ptr<runtime::Registry> Apps;
  // Plug-in requests; none when the server has no request service.
  std::shared_ptr<pluginreq::Service> Requests;
  // Group lookups; none only without a catalogue.
  std::shared_ptr<StoreGroups> Groups;
  // Storage plug-ins; none while they are off.
  std::shared_ptr<storageplugin::Manager> Plugins;
  // The app administration and plug-in request handlers store installs
  // borrow from; set whenever Apps is.
  std::shared_ptr<const AppSide> Admin;

  // Who sees the store screen, and this instance's store connections
  // (store_view.cpp).
  void GetView(http::ResponseWriter& w, http::Request& r) const;
  void PutView(http::ResponseWriter& w, http::Request& r) const;
  void GetConnection(http::ResponseWriter& w, http::Request& r) const;
  void Connect(http::ResponseWriter& w, http::Request& r) const;
  void Disconnect(http::ResponseWriter& w, http::Request& r) const;

  // The store screen people browse and ask from (store_screen.cpp).
  void Status(http::ResponseWriter& w, http::Request& r) const;
  void UserCatalog(http::ResponseWriter& w, http::Request& r) const;
  void UserMedia(http::ResponseWriter& w, http::Request& r) const;
  void MyRequests(http::ResponseWriter& w, http::Request& r) const;
  void LeaveRequest(http::ResponseWriter& w, http::Request& r) const;

  void ListStores(http::ResponseWriter& w, http::Request& r) const;
  void TrustStore(http::ResponseWriter& w, http::Request& r) const;
  void UntrustStore(http::ResponseWriter& w, http::Request& r) const;
  // Install links (intent.cpp): POST /store-intent reads a link and
  // answers its review; /store-intent/install installs a review;
  // /store-intent/cancel closes one.
  void Intent(http::ResponseWriter& w, http::Request& r) const;
  void Install(http::ResponseWriter& w, http::Request& r) const;
  void Cancel(http::ResponseWriter& w, http::Request& r) const;

  // The app a link names, read from its repository at the commit the store
  // approved and held to the tag's manifest; review: the module is left
  // unfetched.
  struct fetched {
    runtime::InstallInput Input;
    appstore::Source Src;
  };
  base::Result<fetched> fetchForIntent(const base::Context& ctx, const appstore::Intent& link, bool review) const;
  // The installed app the link would upgrade (none: a new install), or why
  // the link may not install it.
  struct meeting {
    std::optional<runtime::InstalledPtr> App;
    installedSource Source;
  };
  base::Result<meeting> installedFor(const base::Context& ctx, std::string_view store,
                                     const appstore::Intent& link) const;
  installedSource sourceOf(const base::Context& ctx, const runtime::Installed& app) const;
  // Answers a failure of the registry or of the fetch: a store error as
  // storeFail does, anything else in the install words.
  void failInstall(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const;

  // The storage plug-in branch of the link routes (storage.cpp): a link of
  // kind "storage" after it was read, and a review of one after it was
  // taken out of the open set. Both answer.
  void storageIntent(http::ResponseWriter& w, http::Request& r, std::string_view origin, std::string_view token,
                     const appstore::Intent& link) const;
  void storageInstall(http::ResponseWriter& w, http::Request& r, appstore::Pending review) const;
  // Answers 503 plugins_disabled when storage plug-ins are off; whether it
  // answered.
  bool storageOff(http::ResponseWriter& w, const http::Request& r) const;
  // The link's build for this platform checked against the feed the store
  // pinned: every refusal a store error worded in lang.
  base::Result<StorageBuild> storageBuild(const base::Context& ctx, std::string_view lang, std::string_view origin,
                                          const appstore::Intent& link) const;
  // The owner/name a plug-in's update source names on the code host; "".
  std::string storageRepoOf(std::string_view source) const;
  // The installed plug-in the link upgrades (none: a new install), or why
  // the link may not touch it.
  base::Result<StorageInstalled> installedStorage(const base::Context& ctx, std::string_view lang,
                                                  std::string_view origin, const appstore::Intent& link) const;
  std::string storageSourceChanged(std::string_view lang, std::string_view origin, const appstore::Intent& link,
                                   std::string_view wasStore, std::string_view installedRepo,
                                   std::string_view installedVersion, std::string_view sourceURL) const;
  // The storage review answer of a link and its checked build.
  nlohmann::ordered_json storageReviewOf(const base::Context& ctx, std::string_view lang, std::string_view origin,
                                         const appstore::Intent& link, const StorageBuild& build) const;

  // The guard of every store route; false when it answered. what names the
  // caller's act ("listing the trusted stores").
  bool gate(http::ResponseWriter& w, const http::Request& r, std::string_view what) const;
  // This instance's origin: TAVMO_PUBLIC_URL's, or the request's own (https
  // only when it came over TLS, or through a trusted proxy that says so);
  // "" when the request names no usable host.
  base::Result<std::string> instance(const http::Request& r) const;
  // The normalised store origin of an address; none when it answered.
  std::optional<std::string> origin(http::ResponseWriter& w, const http::Request& r, std::string_view address) const;
  // The removal routes: guard, the store of the query, the removal, and 204,
  // 404 "not_found" when nothing was there, or the store failure.
  using Removal = std::function<base::Result<bool>(const base::Context&, std::string_view, std::optional<int64_t>)>;
  void dropFromStore(http::ResponseWriter& w, http::Request& r, std::string_view what, const Removal& remove) const;
};

// The status of each store error code; any other code answers 400.
struct StoreStatus {
  std::string_view code;
  int status;
};
inline constexpr StoreStatus kStoreStatuses[] = {
    {"intent_gone", 410},
    {"intent_expired", 410},
    {"intent_used", 409},
    {"intent_unknown", 404},
    {"intent_session_unknown", 404},
    {"intent_no_build", 409},
    {"intent_incompatible", 409},
    {"intent_pin_mismatch", 409},
    {"intent_version_rollback", 409},
    {"intent_signature_required", 409},
    {"store_refused", 409},
    {"store_key_changed", 409},
    {"store_not_connected", 409},
    {"store_source_changed", 409},
    {"store_trust_required", 409},
    {"store_connection_refused", 409},
    {"store_not_allowed", 403},
    {"store_key_not_configured", 403},
    {"store_media_invalid", 404},
    {"store_bad_answer", 502},
    {"store_unreachable", 502},
    {"store_index_invalid", 502},
    {"store_signature_invalid", 502},
    {"plugins_disabled", 503},
};
int storeStatus(std::string_view code);

// The answer of a failure: a store error with its code's status, {"error",
// "message" in the caller's language, "detail" when any}; any other error
// 500 "internal_error" with the error's text as detail.
void storeFail(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// Reads a JSON body of at most 64 KiB into into; false after answering 400
// "bad_json".
bool decodeSmall(http::ResponseWriter& w, http::Request& r, nlohmann::json& into);
// The signed-in user's e-mail address, else display name; "" without one.
std::string actorName(const http::Request& r);
// The signed-in user's id; 0 without one.
int64_t actorUserID(const http::Request& r);

// The scope key of a request's store screen settings: "default" without a
// tenant scope, else "t" and the tenant's number.
struct ViewScope {
  bool scoped = false;
  int64_t tenant = 0;
  std::string key;
};
ViewScope viewScope(const http::Request& r);
// The scope a settings request means by its tenant text: without a tenant
// scope always "default"; with one, blank text is the request's own tenant
// and any other text a positive decimal tenant number. None when the text
// names no tenant.
std::optional<ViewScope> settingsScope(const http::Request& r, std::string_view tenant);

// Registers the administration's "AppStore.ListStores", ".TrustStore",
// ".UntrustStore", ".Intent", ".Install", ".Cancel", ".GetView",
// ".PutView", ".GetConnection", ".Connect" and ".Disconnect".
void MountAdmin(routes::HandlerSet& set, const std::shared_ptr<AppStore>& h);
// Registers the store screen's "AppStore.Status", ".UserCatalog",
// ".UserMedia", ".MyRequests" and ".LeaveRequest".
void MountUser(routes::HandlerSet& set, const std::shared_ptr<AppStore>& h);

}  // namespace tavmo::handlers::appstoreadmin
