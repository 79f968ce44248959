// The app store service: the one object through which the server works
// with app stores, built once at start and kept for the life of the
// process. It holds the stores and keys the configuration trusts, the
// caches of catalogues and icons, the instance id by which this server
// names itself to stores, and its durable state: a flat key/value table
// of the catalogue whose keys carry a prefix per kind of record
// ("instance_id", "trust:<origin>", "buildkeys:<origin>", ...). Trust,
// catalogues, connections and install links are its methods too.
//
// Every method may be called from many tasks at once: the instance id is
// made under the service's lock, the caches lock themselves, and each
// state write is one statement (two writers of one key leave the last).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_types.h"
#include "catalogue/model/fwd.h"
#include "content/appstore/catalog.h"
#include "content/appstore/client.h"
#include "content/appstore/connection.h"
#include "content/appstore/intent.h"
#include "content/appstore/signed.h"
#include "content/appstore/trust.h"
#include "content/appstore/view.h"
#include "kit/keylock/keylock.h"
#include "kit/memcache/memcache.h"
#include "kit/secretbox/secretbox.h"
#include "lib/crypto/secret.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::appstore {

// What the service needs of the catalogue (table app_store_state, and the
// audit log).
class StateStore {
 public:
  virtual ~StateStore() = default;
  // Whether a row went.
  virtual base::Result<bool> DeleteAppStoreState(const base::Context& ctx, std::string_view key) = 0;
  // The value, or none when the key has no row.
  virtual base::Result<std::optional<std::string>> GetAppStoreState(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Status InsertAuditEntry(const base::Context& ctx, const model::AuditEntry& e) = 0;
  // Every key beginning with the prefix, with its value.
  virtual base::Result<db::StringMap> ListAppStoreState(const base::Context& ctx, std::string_view prefix) = 0;
  // Writes the key, replacing its value; a blank key is refused.
  virtual base::Status PutAppStoreState(const base::Context& ctx, std::string_view key, std::string_view value) = 0;
};

// The catalogue store as the service's state store.
std::shared_ptr<StateStore> CatalogueState(std::shared_ptr<db::Store> s);

struct Options {
  std::shared_ptr<StateStore> Store;  // required
  std::shared_ptr<appstore::Client> Client;  // required
  // Seals the instance key of a store connection; may be disabled.
  secretbox::Box Box;
  // Plain http to this machine is allowed for store addresses.
  bool Loopback = false;
  std::vector<std::string> ConfigStores;  // TAVMO_APP_STORE_URLS
  std::vector<std::string> ConfigKeys;    // TAVMO_APP_STORE_KEYS
  // The configuration set the store list, even to nothing.
  bool ConfigStoresSet = false;
  std::optional<base::Logger> Log;      // none: the process's default logger
  std::function<base::Time()> Now;      // none: the system clock
  // The source of the timestamps of signed requests; none: the system
  // clock.
  std::function<base::Time()> SystemNow;
};

// One key TAVMO_APP_STORE_KEYS names.
struct configKey {
  std::string use;  // "" (any use) or "index"
  std::string hex;  // the 32 key bytes in lower-case hex
  std::string fpr;  // their fingerprint
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Whether plain http to this machine is allowed.
  bool Loopback() const { return opts.Loopback; }
  // Whether the configuration names this (normalised) origin.
  bool Configured(std::string_view origin) const { return cfgStores.contains(origin); }
  base::Time Now() const { return opts.Now(); }
  // The id this server names itself by to stores: "tv-" and 32 hex
  // digits, made on the first call and never changed.
  base::Result<std::string> InstanceID(const base::Context& ctx);
  // Forgets the store's catalogue, its last good copy and its icons.
  void DropCatalog(std::string_view origin);

  // For the parts of the store client built on the service.
  //
  // Writes one audit row (target type and id, metadata a JSON object); a
  // failure is only logged.
  void audit(const base::Context& ctx, std::optional<int64_t> user, std::string_view action, std::string_view target_type,
             std::string_view target_id, const nlohmann::json& metadata);
  // Writes the value as JSON text under the key.
  base::Status putJSON(const base::Context& ctx, std::string_view key, const nlohmann::json& value);
  // Reads the key into dest: (false, error) when the read failed, (false,
  // ok) when the key is absent, (true, the decoding failure if any) when
  // it is there.
  std::pair<bool, base::Status> getJSON(const base::Context& ctx, std::string_view key, nlohmann::json& dest);
  // Records the artifact keys of an accepted key set under
  // "buildkeys:<origin>"; failures are logged, never returned.
  void noteBuildKeys(const base::Context& ctx, std::string_view origin, const KeySet* set);

  // Trust (trust.h). Origins are normalised already and compared as text.
  //
  // The trusted stores: every configured one first (its last accepted
  // keys, or none yet), then the administrators' that the allow list
  // admits, each in ascending order; empty, never a failure, when none.
  base::Result<std::vector<TrustView>> ListTrust(const base::Context& ctx);
  // An administrator trusts the store: the given fingerprint lines must be
  // exactly those of the keys the store publishes now (in any order); a
  // refused approval writes nothing.
  base::Result<TrustView> Approve(const base::Context& ctx, std::string_view origin,
                                  const std::vector<std::string>& fingerprints, std::optional<int64_t> user,
                                  std::string_view user_name);
  // Forgets an administrator's trust; whether there was a record.
  base::Result<bool> Remove(const base::Context& ctx, std::string_view origin, std::optional<int64_t> user);
  // "config", "admin" or "".
  std::string TrustStatus(const base::Context& ctx, std::string_view origin);
  // The store's trust; with refresh its live keys are read and compared
  // first.
  base::Result<Trust> trustFor(const base::Context& ctx, std::string_view origin, bool refresh);
  // trustFor, then the envelope verified with the record's keys.
  base::Result<Trust> verifyWith(const base::Context& ctx, std::string_view origin, const Envelope& env,
                                 std::string_view use, bool refresh);
  base::Result<Trust> configTrust(const base::Context& ctx, std::string_view origin, bool refresh);
  // The record under "trust:<origin>", whatever its source; none when absent.
  base::Result<std::optional<Trust>> adminTrust(const base::Context& ctx, std::string_view origin);
  // Whether a configured key has the key's material and no use or its use.
  bool configAllows(const Key& k) const;
  // store_not_allowed when the allow list is on and does not name the origin.
  base::Status refusedByList(std::string_view origin) const;

  // Catalogues (catalog.h).
  //
  // The store's catalogue, shared by every caller: from the cache, else
  // fetched (its trust refreshed on the way); while the store cannot be
  // reached, its last good one marked stale.
  base::Result<std::shared_ptr<const appstore::Catalog>> Catalog(const base::Context& ctx, std::string_view origin);
  // An icon the store's catalogue pins, by its media name.
  base::Result<std::shared_ptr<const appstore::Media>> Media(const base::Context& ctx, std::string_view origin,
                                                             std::string_view name);
  base::Result<appstore::Catalog> fetchCatalog(const base::Context& ctx, std::string_view origin);
  // None when the store's catalogue lists that version of the storage
  // plug-in; else why not, as the storage build gate says it.
  base::Status storageListed(const base::Context& ctx, std::string_view origin, std::string_view name,
                             std::string_view version);

  // Who sees the store screen (view.h), one set of settings per scope.
  //
  // The stored settings, less the stores no longer trusted; none when
  // never stored.
  base::Result<std::optional<ViewSettings>> View(const base::Context& ctx, std::string_view scope);
  // Every scope's settings.
  base::Result<std::map<std::string, ViewSettings>> Views(const base::Context& ctx);
  // Normalises the settings against the trusted stores and stores them; a
  // refusal stores nothing.
  base::Result<ViewSettings> SetView(const base::Context& ctx, std::string_view scope, std::optional<int64_t> user,
                                     std::string_view user_name, ViewSettings settings);

  // The connection to a store (connection.h).
  //
  // The store's connection; only Store set when it is not connected.
  base::Result<ConnectionView> Connection(const base::Context& ctx, std::string_view origin);
  // Whether a record exists and reads.
  bool Connected(const base::Context& ctx, std::string_view origin);
  // Connects with a code from the store: a fresh key pair, the public key
  // bound by the store to an instance id, the seed sealed and stored. own
  // is this instance's origin (empty: unknown, which is refused).
  base::Result<ConnectionView> Connect(const base::Context& ctx, std::string_view origin, std::string_view code,
                                       std::string_view own, std::optional<int64_t> user,
                                       std::string_view user_name);
  // Asks the store to forget the key (a failure is only logged) and drops
  // the record; whether there was one.
  base::Result<bool> Disconnect(const base::Context& ctx, std::string_view origin, std::optional<int64_t> user);
  // A signed request for an install link of the app (version blank: the
  // store's choice).
  base::Result<RequestedIntent> RequestIntent(const base::Context& ctx, std::string_view origin,
                                              std::string_view app, std::string_view version,
                                              std::optional<int64_t> user);
  // Ties the store's link to the plug-in request it answers.
  base::Status RememberRequest(const base::Context& ctx, std::string_view origin, std::string_view token_id,
                               int64_t request_id, base::Time expires);
  // The plug-in request the link answers; 0 when none or unreadable.
  int64_t RequestFor(const base::Context& ctx, std::string_view origin, std::string_view token_id);
  base::Result<std::optional<connection>> connectionOf(const base::Context& ctx, std::string_view origin);
  // The 64-byte private key of a record: store_not_connected when its seed
  // does not open.
  base::Result<crypto::Secret> privateKey(const connection& c);
  // One signed request; "{id}" in the path template becomes the store's
  // instance id. body: none for a request without one.
  base::Result<Answer> signedRequest(const base::Context& ctx, std::string_view origin, std::string_view method,
                                     std::string_view path_template, const nlohmann::ordered_json* body);
  // Drops request links whose install link expired more than 30 days ago.
  void pruneReqLinks(const base::Context& ctx, base::Time now);

  // Install links and reviews (intent.h).
  //
  // The store's link by its token, verified, validated and not used here.
  base::Result<appstore::Intent> ReadIntent(const base::Context& ctx, std::string_view origin, std::string_view token,
                                            std::string_view own);
  base::Result<std::optional<usedIntent>> intentUsed(const base::Context& ctx, std::string_view origin,
                                                     std::string_view token_id);
  // Records the link used (a failure is logged) and prunes old records.
  void markUsed(const base::Context& ctx, std::string_view origin, const appstore::Intent& link,
                std::string_view result);
  // Opens a review of a validated link.
  base::Result<appstore::Pending> HoldFor(std::string_view origin, std::string_view token,
                                          const appstore::Intent& link, int64_t user, int64_t request_id);
  base::Result<appstore::Pending> Hold(std::string_view origin, std::string_view token, const appstore::Intent& link,
                                       int64_t user) {
    return HoldFor(origin, token, link, user, 0);
  }
  // The caller's open review, left open; intent_session_unknown otherwise.
  base::Result<appstore::Pending> Pending(std::string_view handle, int64_t user);
  // The caller's open review, taken out of the open set.
  base::Result<appstore::Pending> Take(std::string_view handle, int64_t user);
  // Puts a taken review back (an install failed).
  void PutBack(appstore::Pending p);
  void Drop(std::string_view handle);
  // Serialises installs of one app name; the result unlocks.
  keylock::Release LockApp(std::string_view name) { return appLocks.Lock(name); }
  // The store an app or storage plug-in was installed from; "" when none.
  base::Result<std::string> InstalledFrom(const base::Context& ctx, std::string_view app);
  base::Result<std::string> StorageInstalledFrom(const base::Context& ctx, std::string_view name);
  // Forgets where a removed app (or storage plug-in) came from; a failure
  // is logged.
  void ForgetSource(const base::Context& ctx, std::string_view app, bool storage = false);
  // Ends a taken review: marked used, the source recorded when installed,
  // the store told, the act audited. Failures are logged.
  void Finish(const base::Context& ctx, const appstore::Pending& p, std::string_view result,
              std::optional<int64_t> user);
  // Drops reviews older than an hour or whose link expired; under mu.
  void prunePendingLocked(base::Time now);

 private:
  friend std::shared_ptr<Service> New(Options o);
  friend struct ServiceInternals;  // tests
  Service() = default;

  Options opts;
  base::Logger log;
  std::set<std::string, std::less<>> cfgStores;
  std::vector<configKey> cfgKeys;
  // Only configured stores are accepted.
  bool allowList = false;
  // The instance id and the open reviews.
  std::mutex mu;
  std::map<std::string, appstore::Pending> pending;
  keylock::Map appLocks;
  // By origin: 64 entries, 10 minutes after their put.
  memcache::Cache<std::string, std::shared_ptr<const appstore::Catalog>> catalogs;
  // By origin: 64 entries, no expiry.
  memcache::Cache<std::string, std::shared_ptr<const appstore::Catalog>> lastGood;
  // By origin, "/" and the icon's name: 512 entries, 1 hour.
  memcache::Cache<std::string, std::shared_ptr<const appstore::Media>> media;
};

// Builds the service. Never fails: configuration entries that cannot be
// used are logged and skipped.
std::shared_ptr<Service> New(Options o);

}  // namespace tavmo::appstore
