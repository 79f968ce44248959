// POST /api/admin/storages, PATCH and DELETE /storages/{id} and PUT
// /storages/order: the checks a configuration passes before it is saved,
// sealing its credentials, and the live effects of a saved change.
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backends/storage/registry.h"
#include "backends/storage/sealed.h"
#include "backends/storage/secrets.h"
#include "backends/storageplugin/conformance.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "content/sync/worker.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/storagesadmin/storages_common.h"
#include "httpapi/handlers/storagesadmin/storagesadmin.h"
#include "kit/tenant/tenant.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::storagesadmin {

namespace {

constexpr std::string_view kDemoRemote =
    "this is a public demo: connecting the server to another storage backend is disabled here - run your own tavmo "
    "to attach a bucket or a share";
constexpr std::string_view kDemoLocal = "this is a public demo: a storage on the server's own filesystem cannot be added here";
constexpr std::string_view kReplicaDetail = "replication fans every tenant's writes at a shared sink";

// Configuration keys that name files of this server.
constexpr std::string_view kServerFileKeys[] = {"key_path", "known_hosts", "ca_file"};
// Configuration keys that hold the address a driver connects to.
constexpr std::string_view kAddressKeys[] = {"host", "hostname", "endpoint", "url", "uri", "server", "address"};

// {"error": code, "field": field, "message": the catalogue text}.
void refuseAtField(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                   std::string_view field, std::string_view key, const srvtext::Vars& vars = {}) {
  nlohmann::ordered_json body{{"error", std::string(code)}};
  if (!field.empty()) body["field"] = std::string(field);
  body["message"] = srvtext::Text(kit::RequestLang(r), key, vars);
  kit::WriteJSON(w, status, body);
}

bool isAddressKey(std::string_view lower) {
  if (lower == "redirect_url") return false;
  for (auto k : kAddressKeys) {
    if (lower == k) return true;
    if (lower.size() > k.size() + 1 && lower.ends_with(k) && lower[lower.size() - k.size() - 1] == '_') return true;
  }
  return false;
}

// The host an address value names: a URL's host, else the text without a
// port.
std::string hostOfAddress(std::string_view value) {
  std::string v(base::TrimSpace(value));
  if (v.find("://") != std::string::npos) {
    auto u = base::ParseURL(v);
    return u ? u->Hostname() : std::string();
  }
  if (v.starts_with('[')) {
    size_t end = v.find(']');
    return end == std::string::npos ? std::string() : v.substr(1, end - 1);
  }
  if (std::count(v.begin(), v.end(), ':') == 1) v = v.substr(0, v.find(':'));
  if (size_t slash = v.find('/'); slash != std::string::npos) v = v.substr(0, slash);
  return v;
}

// Every address host resolves to, as numeric text.
base::Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int g = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); g != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(g)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Fail(base::Errorf("lookup {}: no address", host));
  return out;
}

bool sameTarget(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The refusal of a public demo, or none.
std::optional<std::string_view> demoRefusal(std::string_view driver) {
  if (driver == "local") return kDemoLocal;
  if (driver.starts_with("plugin:")) return std::nullopt;
  return kDemoRemote;
}

bool knownDriver(std::string_view driver) {
  auto names = storage::Names();
  return std::find(names.begin(), names.end(), driver) != names.end();
}

// Decodes body onto st; false for a body that is not a JSON object of
// storage keys. The object is kept for the keys' presence.
bool decodeStorage(std::string_view body, model::Storage& st, nlohmann::json& object) {
  object = nlohmann::json::parse(body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return false;
  try {
    model::from_json(object, st);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool tenantMayReach(http::ResponseWriter& w, const http::Request& r, std::string_view driver,
                    const storage::Config& cfg, const storage::DialGuard& guard) {
  if (!kit::ConfinedScope(r.Context())) return true;
  if (driver == "local") {
    kit::RequireSupertenant(w, r, "a storage on the server's own filesystem");
    return false;
  }
  if (!cfg.is_object()) return true;
  for (const auto& [k, v] : cfg.items()) {
    std::string lower = base::ToLower(k);
    bool names = std::find(std::begin(kServerFileKeys), std::end(kServerFileKeys), lower) != std::end(kServerFileKeys);
    if (names && !(v.is_null() || (v.is_string() && base::TrimSpace(v.get_ref<const std::string&>()).empty()))) {
      kit::RequireSupertenant(w, r, srvtext::Text("en", "server.storage.server_files", {{"field", k}}));
      return false;
    }
  }
  if (!guard) return true;
  for (const auto& [k, v] : cfg.items()) {
    if (!v.is_string() || !isAddressKey(base::ToLower(k))) continue;
    std::string host = hostOfAddress(v.get_ref<const std::string&>());
    if (host.empty()) continue;
    auto addrs = resolveHost(host);
    if (!addrs) {
      refuseAtField(w, r, 400, "ADDRESS_UNKNOWN", k, "server.storage.address_unknown");
      return false;
    }
    if (auto guarded = guard(host, *addrs); !guarded) {
      refuseAtField(w, r, 400, "ADDRESS_REFUSED", k, "server.storage.address_refused");
      return false;
    }
  }
  return true;
}

base::Result<std::string> Storages::openedConfig(const model::Storage& st) const {
  return storage::OpenSecrets(st.ConfigJSON.text, Box);
}

std::optional<std::string> Storages::verifyPluginStorage(const base::Context& ctx, const model::Storage& st,
                                                         const storageplugin::Capabilities& caps,
                                                         std::optional<storageplugin::Report>& conformance) const {
  auto drv = storage::Get(st.Driver);
  if (!drv) return fmt::format("{}: {}", st.Driver, drv.error().message());
  auto cfg = configOf(st);
  if (!cfg) return std::string("storage config is not valid JSON");
  auto [pctx, cancel] = base::WithTimeout(ctx, base::seconds(120));
  std::optional<std::string> refusal;
  if (auto st2 = (*drv)->Init(pctx, *cfg); !st2) {
    refusal = "the plugin could not open this storage: " + st2.error().message();
  } else {
    storageplugin::Report rep = storageplugin::VerifyStorage(pctx, **drv, caps);
    if (!rep.Verified && Plugins->ConformanceMode() != "warn") {
      auto failed = rep.FailureError();
      refusal = failed ? std::string("plugin fails its own claims - ") + rep.Summary() : failed.error().message();
    }
    conformance = std::move(rep);
  }
  cancel();
  if (auto* c = storage::As<storage::Closer>(**drv)) (void)c->Close();
  return refusal;
}

bool Storages::checkConfig(http::ResponseWriter& w, http::Request& r, model::Storage& st, const model::Storage* saved,
                           std::optional<storageplugin::Report>& conformance) const {
  const std::string rootKey = rootFieldKey(st.Driver);
  for (auto check : {&validateStorageRootPath, &validateScanExclusions}) {
    if (auto s = check(st); !s) {
      kit::RefuseStorageConfig(w, r, s.error(), rootKey);
      return false;
    }
  }
  // A folder the storage already has is not judged again: the quick start
  // puts its storage in the data folder, and turning on per-folder access
  // or changing the interval must not be refused for where it lies.
  auto folder = localRootOf(st);
  bool keptFolder = saved != nullptr && folder && localRootOf(*saved) == folder;
  if (folder && !keptFolder && touchesDataFolder(*folder, DataDir)) {
    refuseAtField(w, r, 400, "DATA_FOLDER_FORBIDDEN", rootKey, "server.storage.data_folder");
    return false;
  }
  if (DemoMode) {
    if (auto refusal = demoRefusal(st.Driver)) {
      kit::WriteErrorText(w, 403, *refusal);
      return false;
    }
  }
  if (!tenantMayReach(w, r, st.Driver, *configOf(st), TenantGuard)) return false;  // read above: an object
  std::optional<storageplugin::Capabilities> pluginCaps;
  if (st.Driver.starts_with("plugin:")) {
    if (Plugins && Plugins->CapabilitiesFor) pluginCaps = Plugins->CapabilitiesFor(st.Driver);
    if (!pluginCaps) {
      kit::WriteErrorText(w, 400,
                          fmt::format("the plugin providing {} is not running - start it on the Plugins page and try "
                                      "again",
                                      base::Quote(st.Driver)));
      return false;
    }
  }
  if (!knownDriver(st.Driver)) {
    kit::WriteErrorText(w, 400, "unknown driver");
    return false;
  }
  if (auto s = model::ValidateSyncModeFor(st.SyncMode, st.Driver); !s) {
    kit::WriteErrorText(w, 400, s.error().message());
    return false;
  }
  if (auto s = validateLazySettings(st); !s) {
    kit::WriteErrorText(w, 400, s.error().message());
    return false;
  }
  if (st.SyncIntervalS < 0) {
    kit::WriteErrorText(w, 400, "sync_interval_s must be a whole number of seconds");
    return false;
  }
  if (st.ReplicaTargetID) {
    if (*st.ReplicaTargetID <= 0) {
      st.ReplicaTargetID.reset();
    } else if (!Store->GetReplicationTarget(r.Context(), *st.ReplicaTargetID)) {
      kit::WriteErrorText(w, 400, fmt::format("replication target {} does not exist", *st.ReplicaTargetID));
      return false;
    }
  }
  bool replicaChanged = saved ? !sameTarget(saved->ReplicaTargetID, st.ReplicaTargetID) : st.ReplicaTargetID.has_value();
  if (replicaChanged && !kit::RequireSupertenant(w, r, kReplicaDetail)) return false;
  if (saved && (saved->Role != st.Role || !sameTarget(saved->ReplicaOfID, st.ReplicaOfID) ||
                saved->ReplicaMode != st.ReplicaMode)) {
    if (!kit::RequireSupertenant(w, r, "replication roles are the platform's")) return false;
  }
  // A name another storage has is refused here rather than by the store.
  if (auto other = Store->GetStorageByName(r.Context(), st.Name); other && other->ID != st.ID) {
    refuseAtField(w, r, 409, "NAME_TAKEN", "name", "server.storage.name_taken", {{"name", st.Name}});
    return false;
  }
  // Last, as the dearest: the plug-in's claims probed on this storage.
  if (pluginCaps && Plugins->ConformanceMode && Plugins->ConformanceMode() != "off") {
    if (auto refusal = verifyPluginStorage(r.Context(), st, *pluginCaps, conformance)) {
      nlohmann::ordered_json body{{"error", *refusal}};
      if (conformance) body["conformance"] = *conformance;
      kit::WriteJSON(w, 400, body);
      return false;
    }
  }
  return true;
}

void Storages::startSyncing(const model::Storage& st) const {
  if (Worker != nullptr && st.Enabled) (void)Worker->AddStorage(base::Background(), st);
}

void Storages::Create(http::ResponseWriter& w, http::Request& r) const {
  auto body = readStorageBody(w, r);
  if (!body) return;
  model::Storage st;
  nlohmann::json object;
  if (!decodeStorage(*body, st, object)) return kit::WriteBadJSON(w, r);
  if (auto it = object.find("enabled"); it == object.end() || it->is_null()) st.Enabled = true;
  // What the store assigns, and what only the sync worker and the order
  // endpoint set.
  st.ID = 0;
  st.UID.clear();
  st.LastSyncAt.reset();
  st.LastSyncToken.clear();
  st.SortOrder.reset();
  st.Name = std::string(base::TrimSpace(st.Name));
  if (st.Name.empty() || st.Driver.empty()) return kit::WriteErrorText(w, 400, "name and driver required");
  auto kept = storage::KeepSecrets(st.Driver, st.ConfigJSON.text, "", "");
  if (!kept) return kit::RefuseStorageConfig(w, r, kept.error(), rootFieldKey(st.Driver));
  st.ConfigJSON = *kept;
  if (st.SyncMode.empty()) st.SyncMode = defaultSyncMode(st.Driver);
  if (st.SyncIntervalS == 0) st.SyncIntervalS = 900;
  std::optional<storageplugin::Report> conformance;
  if (!checkConfig(w, r, st, nullptr, conformance)) return;
  auto sealed = storage::SealSecrets(st.Driver, st.ConfigJSON.text, Box);
  if (!sealed) return writeStoreFailure(w, sealed.error());
  st.ConfigJSON = *sealed;
  auto created = Store->CreateStorage(r.Context(), st);
  if (!created) {
    if (auto other = Store->GetStorageByName(r.Context(), st.Name); other) {
      return refuseAtField(w, r, 409, "NAME_TAKEN", "name", "server.storage.name_taken", {{"name", st.Name}});
    }
    return writeStoreFailure(w, created.error());
  }
  // A tenant's administrator adds the storage to its own tenant.
  if (auto scope = kit::ConfinedScope(r.Context())) {
    if (auto linked = Store->LinkProviderStorage(r.Context(), scope->ProviderID, created->ID); !linked) {
      (void)Store->DeleteStorage(base::WithoutCancel(r.Context()), created->ID);
      return writeStoreFailure(w, linked.error());
    }
  }
  startSyncing(*created);
  if (created->ReplicaTargetID && StorageLinkChanged) StorageLinkChanged(r.Context(), created->ID);
  audit::SetAuditTarget(r.Context(), std::to_string(created->ID), created->Name);
  auto answer = savedAnswer(r.Context(), *Store, Worker, *created);
  if (conformance) answer["conformance"] = *conformance;
  kit::WriteJSON(w, 200, answer);
}

void Storages::Update(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsStorage(w, r, *id, "")) return;
  auto got = Store->GetStorage(r.Context(), *id);
  if (!got) return kit::WriteErrorText(w, 404, "not found");
  const model::Storage saved = *got;
  auto body = readStorageBody(w, r);
  if (!body) return;
  model::Storage next = saved;
  nlohmann::json object;
  if (!decodeStorage(*body, next, object)) return kit::WriteBadJSON(w, r);
  // The record's own facts (id, uid, times, sync state, order) are not
  // the body's to change.
  if (kit::RefuseUnchanged(w, object,
                           {"name", "driver", "mount_path", "config", "sync_mode", "sync_interval_s", "enabled",
                            "read_only", "rbac_enabled", "role", "replica_of_id", "replica_mode", "replica_target_id"})) {
    return;
  }
  // What the record keeps whatever the body says.
  next.ID = saved.ID;
  next.UID = saved.UID;
  next.CreatedAt = saved.CreatedAt;
  next.LastSyncAt = saved.LastSyncAt;
  next.LastSyncToken = saved.LastSyncToken;
  next.SortOrder = saved.SortOrder;
  next.Name = std::string(base::TrimSpace(next.Name));
  if (next.Name.empty()) return kit::WriteErrorText(w, 400, "name and driver required");
  if (next.Driver != saved.Driver) {
    return refuseAtField(w, r, 400, "DRIVER_FIXED", "driver", "server.storage.driver_fixed");
  }
  auto savedPlain = openedConfig(saved);
  if (!savedPlain) return writeStoreFailure(w, savedPlain.error());
  auto kept = storage::KeepSecrets(next.Driver, next.ConfigJSON.text, saved.Driver, *savedPlain);
  if (!kept) return kit::RefuseStorageConfig(w, r, kept.error(), rootFieldKey(next.Driver));
  next.ConfigJSON = *kept;
  std::optional<storageplugin::Report> conformance;
  if (!checkConfig(w, r, next, &saved, conformance)) return;
  if (kit::SameJSON(*kept, *savedPlain)) {
    // Unchanged: the stored text stays byte for byte (sealing again would
    // give new ciphertext).
    next.ConfigJSON = saved.ConfigJSON;
  } else {
    auto sealed = storage::SealSecrets(next.Driver, *kept, Box);
    if (!sealed) return writeStoreFailure(w, sealed.error());
    next.ConfigJSON = *sealed;
  }
  if (auto st = Store->UpdateStorage(r.Context(), next); !st) return writeStoreFailure(w, st.error());
  applyLive(r.Context(), saved, next);
  audit::SetAuditTarget(r.Context(), std::to_string(next.ID), next.Name);
  auto answer = savedAnswer(r.Context(), *Store, Worker, next);
  if (conformance) answer["conformance"] = *conformance;
  kit::WriteJSON(w, 200, answer);
}

void Storages::applyLive(const base::Context& ctx, const model::Storage& before, const model::Storage& after) const {
  bool sameConfig = kit::SameJSON(before.ConfigJSON.text, after.ConfigJSON.text);
  if (!sameConfig) {
    auto a = openedConfig(before);
    auto b = openedConfig(after);
    sameConfig = a && b && kit::SameJSON(*a, *b);
  }
  bool scan = before.Driver != after.Driver || !sameConfig || before.SyncMode != after.SyncMode ||
              before.SyncIntervalS != after.SyncIntervalS || before.Enabled != after.Enabled;
  bool link = !sameTarget(before.ReplicaTargetID, after.ReplicaTargetID);
  if (!scan && !link) return;
  if (ForgetStorage) ForgetStorage(after.ID);
  if (link && StorageLinkChanged) StorageLinkChanged(ctx, after.ID);
  if (scan && Worker != nullptr) {
    Worker->RemoveStorage(after.ID);
    startSyncing(after);
  }
}

void Storages::SetOrder(http::ResponseWriter& w, http::Request& r) const {
  auto body = readStorageBody(w, r);
  if (!body) return;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kit::WriteBadJSON(w, r);
  auto it = j.find("ids");
  if (it == j.end() || it->is_null()) return kit::WriteErrorText(w, 400, "ids required");
  if (!it->is_array()) return kit::WriteBadJSON(w, r);
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    if (!v.is_number_integer()) return kit::WriteBadJSON(w, r);
    ids.push_back(v.get<int64_t>());
  }
  auto storages = Store->ListStorages(r.Context());
  if (!storages) return writeStoreFailure(w, storages.error());
  std::set<int64_t> visible, sent;
  for (const auto& st : *storages) visible.insert(st.ID);
  for (int64_t id : ids) {
    if (!visible.contains(id)) return kit::WriteErrorText(w, 400, fmt::format("unknown storage id {}", id));
    if (!sent.insert(id).second) return kit::WriteErrorText(w, 400, fmt::format("duplicate storage id {}", id));
  }
  std::vector<int64_t> rest;
  for (const auto& st : *storages)
    if (!sent.contains(st.ID)) rest.push_back(st.ID);
  if (auto st = Store->SetStorageOrder(r.Context(), ids, rest); !st) return writeStoreFailure(w, st.error());
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"ids", ids}});
}

void Storages::Delete(http::ResponseWriter& w, http::Request& r) const {
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (!kit::OwnsStorage(w, r, *id, "storage")) return;
  auto st = Store->GetStorage(r.Context(), *id);
  if (!st) return kit::WriteErrorText(w, 404, "storage not found");
  if (Worker != nullptr) Worker->RemoveStorage(st->ID);
  if (ForgetStorage) ForgetStorage(st->ID);
  // The delete goes on when the client goes away: its rows go in one piece.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(r.Context()), base::minutes(30));
  auto deleted = Store->DeleteStorage(ctx, st->ID);
  cancel();
  if (!deleted) {
    startSyncing(*st);
    return writeStoreFailure(w, deleted.error());
  }
  if (st->ReplicaTargetID && StorageLinkChanged) StorageLinkChanged(r.Context(), st->ID);
  audit::SetAuditTarget(r.Context(), std::to_string(st->ID), st->Name);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace tavmo::handlers::storagesadmin
