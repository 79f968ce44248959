#include "content/appstore/service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "content/appstore/canonical.h"
#include "content/appstore/origin.h"
#include "kit/plugsig/plugsig.h"
#include "lib/crypto/random.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

class catalogueState final : public StateStore {
 public:
  explicit catalogueState(std::shared_ptr<db::Store> s) : s_(std::move(s)) {}
  base::Result<bool> DeleteAppStoreState(const base::Context& ctx, std::string_view key) override {
    return s_->DeleteAppStoreState(ctx, key);
  }
  base::Result<std::optional<std::string>> GetAppStoreState(const base::Context& ctx, std::string_view key) override {
    return s_->GetAppStoreState(ctx, key);
  }
  base::Status InsertAuditEntry(const base::Context& ctx, const model::AuditEntry& e) override {
    return s_->InsertAuditEntry(ctx, e);
  }
  base::Result<db::StringMap> ListAppStoreState(const base::Context& ctx, std::string_view prefix) override {
    return s_->ListAppStoreState(ctx, prefix);
  }
  base::Status PutAppStoreState(const base::Context& ctx, std::string_view key, std::string_view value) override {
    return s_->PutAppStoreState(ctx, key, value);
  }

 private:
  std::shared_ptr<db::Store> s_;
};

// A configured store address as a log line may show it: a password in it
// replaced, an address that does not read at all and may hold one left
// out.
std::string shownEntry(std::string_view entry) {
  auto u = base::ParseURL(base::TrimSpace(entry));
  if (u) return u->has_user ? u->Redacted() : std::string(base::TrimSpace(entry));
  return entry.find('@') == std::string_view::npos ? std::string(entry) : std::string("(unreadable address)");
}

}  // namespace

std::shared_ptr<StateStore> CatalogueState(std::shared_ptr<db::Store> s) {
  if (!s) return nullptr;
  return std::make_shared<catalogueState>(std::move(s));
}

std::shared_ptr<Service> New(Options o) {
  std::shared_ptr<Service> s(new Service());
  if (!o.Log) o.Log = base::DefaultLogger();
  if (!o.Now) o.Now = base::Now;
  if (!o.SystemNow) o.SystemNow = base::Now;
  s->log = *o.Log;
  s->catalogs = memcache::Cache<std::string, std::shared_ptr<const Catalog>>::New(64, std::chrono::minutes(10), o.Now);
  s->lastGood = memcache::Cache<std::string, std::shared_ptr<const Catalog>>::New(64, base::Duration::zero(), o.Now);
  s->media = memcache::Cache<std::string, std::shared_ptr<const Media>>::New(512, std::chrono::hours(1), o.Now);

  s->allowList = o.ConfigStoresSet;
  bool named = false;
  for (const std::string& entry : o.ConfigStores) {
    if (base::TrimSpace(entry).empty()) continue;
    named = true;
    s->allowList = true;
    auto origin = NormalizeOrigin(entry, o.Loopback);
    if (!origin) {
      s->log.Warn("app-store: TAVMO_APP_STORE_URLS entry ignored", {{"entry", shownEntry(entry)}, {"err", origin.error()}});
      continue;
    }
    s->cfgStores.insert(std::move(*origin));
  }
  if (o.ConfigStoresSet && !named) {
    s->log.Warn("app-store: TAVMO_APP_STORE_URLS is set but names no store; no store is trusted");
  }

  for (const std::string& raw : o.ConfigKeys) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    std::string use;
    std::string_view text = entry;
    if (size_t colon = entry.find(':'); colon != std::string_view::npos && entry.substr(0, colon) == kUseIndex) {
      use = std::string(kUseIndex);
      text = entry.substr(colon + 1);
    }
    auto key = plugsig::ParsePublicKey(text);
    if (!key) {
      // The entry itself is not logged: it may be a secret pasted by mistake.
      s->log.Warn("app-store: TAVMO_APP_STORE_KEYS entry ignored", {{"err", key.error()}});
      continue;
    }
    s->cfgKeys.push_back(configKey{use, base::HexEncode(*key), sha256Hex(*key)});
  }
  if (!s->cfgKeys.empty() && s->cfgStores.empty()) {
    s->log.Warn("app-store: TAVMO_APP_STORE_KEYS is set but TAVMO_APP_STORE_URLS names no store; the keys are not used");
  }
  s->opts = std::move(o);
  return s;
}

base::Result<std::string> Service::InstanceID(const base::Context& ctx) {
  std::lock_guard lock(mu);
  std::optional<std::string> stored = TRY(opts.Store->GetAppStoreState(ctx, "instance_id"));
  if (stored && !stored->empty()) return *stored;
  std::string bytes = TRY(crypto::RandomBytes(16));
  std::string id = "tv-" + base::HexEncode(bytes);
  TRY(opts.Store->PutAppStoreState(ctx, "instance_id", id));
  return id;
}

void Service::DropCatalog(std::string_view origin) {
  std::string key(origin);
  catalogs.Delete(key);
  lastGood.Delete(key);
  std::string prefix = key + "/";
  media.DeleteFunc([&](const std::string& k, const auto&) { return k.starts_with(prefix); });
}

void Service::audit(const base::Context& ctx, std::optional<int64_t> user, std::string_view action,
                    std::string_view target_type, std::string_view target_id, const nlohmann::json& metadata) {
  model::AuditEntry e;
  e.UserID = user;
  e.Action = std::string(action);
  e.TargetType = std::string(target_type);
  e.TargetID = std::string(target_id);
  e.Metadata = json::Dump(metadata.is_null() ? nlohmann::json::object() : metadata);
  if (auto st = opts.Store->InsertAuditEntry(ctx, e); !st) {
    log.Warn("app-store: audit row not written", {{"action", std::string(action)}, {"err", st.error()}});
  }
}

base::Status Service::putJSON(const base::Context& ctx, std::string_view key, const nlohmann::json& value) {
  return opts.Store->PutAppStoreState(ctx, key, json::Dump(value));
}

std::pair<bool, base::Status> Service::getJSON(const base::Context& ctx, std::string_view key, nlohmann::json& dest) {
  auto stored = opts.Store->GetAppStoreState(ctx, key);
  if (!stored) return {false, base::Fail(stored.error())};
  if (!*stored) return {false, base::Ok()};
  auto parsed = json::Parse(**stored);
  if (!parsed) return {true, base::Fail(parsed.error())};
  dest = std::move(*parsed);
  return {true, base::Ok()};
}

}  // namespace tavmo::appstore
