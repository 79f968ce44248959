#include "content/appstore/trust.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/service.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

base::Time readTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return base::kZeroTime;
  std::string text = it->get<std::string>();
  if (text == kZeroText) return base::kZeroTime;
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::kZeroTime;
}

std::string trustKey(std::string_view origin) { return std::string(kTrustPrefix) + std::string(origin); }

std::vector<Key> sortedByID(std::vector<Key> keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.ID < b.ID; });
  return keys;
}

// An administrator's act on a store the configuration trusts: store_invalid
// with the detail {"store", "configured": true}, so the answer says the
// operator decides, not that the address is no store's.
Error configuredRefusal(std::string_view origin, std::string message) {
  Error e{std::string(kStoreInvalid), std::move(message), {}};
  e.Detail["store"] = json::Dump(nlohmann::json(std::string(origin)));
  e.Detail["configured"] = "true";
  return e;
}

TrustView viewOf(const Trust& t) {
  return TrustView{t.Origin, t.Source, viewsOf(t.Keys), t.ApprovedByName, t.ApprovedAt};
}

}  // namespace

std::string trustTime(base::Time t) { return base::IsZero(t) ? std::string(kZeroText) : base::FormatRFC3339(t); }

void to_json(nlohmann::json& j, const Trust& v) {
  j = nlohmann::json::object();
  j["origin"] = v.Origin;
  j["keys"] = v.Keys;
  j["source"] = v.Source;
  if (v.ApprovedBy) j["approved_by"] = *v.ApprovedBy;
  if (!v.ApprovedByName.empty()) j["approved_by_name"] = v.ApprovedByName;
  j["approved_at"] = trustTime(v.ApprovedAt);
  j["updated_at"] = trustTime(v.UpdatedAt);
}

void from_json(const nlohmann::json& j, Trust& v) {
  if (!j.is_object()) throw json::DecodeError("a trust record is not an object");
  v = Trust{};
  v.Origin = j.value("origin", std::string());
  if (auto it = j.find("keys"); it != j.end() && !it->is_null()) v.Keys = it->get<std::vector<Key>>();
  v.Source = j.value("source", std::string());
  if (auto it = j.find("approved_by"); it != j.end() && it->is_number_integer()) v.ApprovedBy = it->get<int64_t>();
  v.ApprovedByName = j.value("approved_by_name", std::string());
  v.ApprovedAt = readTime(j, "approved_at");
  v.UpdatedAt = readTime(j, "updated_at");
}

void to_json(nlohmann::json& j, const TrustView& v) {
  j = nlohmann::json::object();
  j["origin"] = v.Origin;
  j["source"] = v.Source;
  j["keys"] = v.Keys;
  if (!v.ApprovedByName.empty()) j["approved_by_name"] = v.ApprovedByName;
  j["approved_at"] = trustTime(v.ApprovedAt);
}

bool sameMaterial(const Key& a, const Key& b) {
  std::string fa = a.Fingerprint();
  return !fa.empty() && fa == b.Fingerprint();
}

Error trustRequired(std::string_view code, std::string message, std::string_view origin,
                    const std::vector<Key>& keys, const std::vector<Key>* previous) {
  Error e{std::string(code), std::move(message), {}};
  e.Detail["store"] = json::Dump(nlohmann::json(std::string(origin)));
  e.Detail["keys"] = json::Dump(nlohmann::json(viewsOf(keys)));
  e.Detail["fingerprints"] = json::Dump(nlohmann::json(Fingerprints(keys)));
  if (previous) e.Detail["previous_keys"] = json::Dump(nlohmann::json(viewsOf(*previous)));
  return e;
}

base::Status unmarshal(std::string_view text, Trust& dest) {
  auto parsed = json::Parse(base::TrimSpace(text));
  if (!parsed) return base::Fail(parsed.error());
  try {
    dest = parsed->get<Trust>();
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("json: ") + e.what()));
  }
  return base::Ok();
}

bool Service::configAllows(const Key& k) const {
  std::string f = k.Fingerprint();
  if (f.empty()) return false;
  return std::any_of(cfgKeys.begin(), cfgKeys.end(),
                     [&](const configKey& c) { return c.fpr == f && (c.use.empty() || c.use == k.Use); });
}

base::Status Service::refusedByList(std::string_view origin) const {
  if (!allowList || Configured(origin)) return base::Ok();
  return base::Fail(StoreError(
      kStoreNotAllowed,
      fmt::format("the store {} is not allowed: this instance takes install links only from the stores "
                  "TAVMO_APP_STORE_URLS lists",
                  origin)));
}

base::Result<std::optional<Trust>> Service::adminTrust(const base::Context& ctx, std::string_view origin) {
  std::optional<std::string> stored = TRY(opts.Store->GetAppStoreState(ctx, trustKey(origin)));
  if (!stored) return std::optional<Trust>();
  Trust t;
  TRY(unmarshal(*stored, t));
  return std::optional<Trust>(std::move(t));
}

base::Result<Trust> Service::configTrust(const base::Context& ctx, std::string_view origin, bool refresh) {
  std::optional<Trust> rec = TRY(adminTrust(ctx, origin));
  if (rec && rec->Source != kSourceConfig) rec.reset();
  if (!refresh && rec) return *rec;
  auto set = opts.Client->Keys(ctx, origin);
  if (!set) {
    const Error* e = AsStoreError(set.error());
    if (rec && e && e->Code == kStoreUnreachable) return *rec;
    return base::Fail(set.error());
  }
  std::vector<Key> published = set->TrustedKeys();
  std::vector<Key> allowed;
  for (const Key& k : published)
    if (configAllows(k)) allowed.push_back(k);
  if (allowed.empty()) {
    Error e{std::string(kStoreKeyNotConfigured),
            "the store " + std::string(origin) +
                " is configured (TAVMO_APP_STORE_URLS) but none of the keys it publishes is in TAVMO_APP_STORE_KEYS",
            {}};
    e.Detail["store"] = json::Dump(nlohmann::json(std::string(origin)));
    e.Detail["keys"] = json::Dump(nlohmann::json(viewsOf(published)));
    return base::Fail(StoreError(std::move(e)));
  }
  noteBuildKeys(ctx, origin, &*set);
  Trust next;
  next.Origin = std::string(origin);
  next.Keys = allowed;
  next.Source = std::string(kSourceConfig);
  next.ApprovedAt = base::Now();
  bool write = !rec || Fingerprints(rec->Keys) != Fingerprints(allowed);
  if (!write) {
    for (const Key& k : allowed)
      for (const Key& old : rec->Keys)
        if (old.ID == k.ID && old.Status != k.Status) write = true;
  }
  if (write) TRY(putJSON(ctx, trustKey(origin), nlohmann::json(next)));
  return next;
}

base::Result<Trust> Service::trustFor(const base::Context& ctx, std::string_view origin, bool refresh) {
  if (Configured(origin)) return configTrust(ctx, origin, refresh);
  TRY(refusedByList(origin));
  std::optional<Trust> rec = TRY(adminTrust(ctx, origin));
  if (!rec) {
    if (!refresh) {
      return base::Fail(StoreError(kStoreTrustRequired, fmt::format("the store {} is not trusted", origin)));
    }
    KeySet set = TRY(opts.Client->Keys(ctx, origin));
    return base::Fail(StoreError(trustRequired(
        kStoreTrustRequired,
        "this store is not trusted yet: an administrator compares its key fingerprints with what the store "
        "publishes and trusts it",
        origin, set.TrustedKeys(), nullptr)));
  }
  if (!refresh) return *rec;
  auto set = opts.Client->Keys(ctx, origin);
  if (!set) {
    const Error* e = AsStoreError(set.error());
    if (e && e->Code == kStoreUnreachable) return *rec;
    return base::Fail(set.error());
  }
  std::vector<Key> published = set->TrustedKeys();
  for (const Key& k : published) {
    bool known = std::any_of(rec->Keys.begin(), rec->Keys.end(), [&](const Key& r) {
      return r.ID == k.ID && r.Use == k.Use && sameMaterial(r, k);
    });
    if (!known) {
      return base::Fail(StoreError(trustRequired(
          kStoreKeyChanged,
          "this store's keys changed since it was trusted: compare the new fingerprints with what the store "
          "publishes and trust it again",
          origin, published, &rec->Keys)));
    }
  }
  noteBuildKeys(ctx, origin, &*set);
  bool changed = false;
  std::vector<Key> kept;
  for (const Key& r : rec->Keys) {
    auto it = std::find_if(published.begin(), published.end(),
                           [&](const Key& k) { return k.ID == r.ID && k.Use == r.Use && sameMaterial(r, k); });
    if (it == published.end()) {
      changed = true;
      continue;
    }
    Key k = r;
    if (k.Status != it->Status) {
      k.Status = it->Status;
      changed = true;
    }
    kept.push_back(std::move(k));
  }
  if (changed) {
    rec->Keys = std::move(kept);
    rec->UpdatedAt = base::Now();
    TRY(putJSON(ctx, trustKey(origin), nlohmann::json(*rec)));
  }
  return *rec;
}

base::Result<Trust> Service::verifyWith(const base::Context& ctx, std::string_view origin, const Envelope& env,
                                        std::string_view use, bool refresh) {
  Trust t = TRY(trustFor(ctx, origin, refresh));
  auto st = Verify(&env, t.Keys, use);
  if (st) return t;
  if (t.Source == kSourceConfig && base::Is(st.error(), kErrUntrustedKey)) {
    return base::Fail(StoreError(
        kStoreKeyNotConfigured,
        fmt::format("the store signed with key {}, which TAVMO_APP_STORE_KEYS does not list", base::Quote(env.KeyID))));
  }
  return base::Fail(StoreError(kStoreSignatureInvalid, st.error().message()));
}

base::Result<std::vector<TrustView>> Service::ListTrust(const base::Context& ctx) {
  db::StringMap rows = TRY(opts.Store->ListAppStoreState(ctx, kTrustPrefix));
  std::vector<TrustView> out;
  for (const std::string& origin : cfgStores) {
    TrustView v{origin, std::string(kSourceConfig), {}, "", base::kZeroTime};
    if (auto it = rows.find(trustKey(origin)); it != rows.end()) {
      Trust t;
      if (unmarshal(it->second, t) && t.Source == kSourceConfig) v.Keys = viewsOf(t.Keys);
    }
    out.push_back(std::move(v));
  }
  std::vector<std::pair<std::string, std::string>> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [key, value] : sorted) {
    Trust t;
    if (!unmarshal(value, t)) continue;
    if (Configured(t.Origin) || t.Source != kSourceAdmin || !refusedByList(t.Origin)) continue;
    out.push_back(viewOf(t));
  }
  return out;
}

base::Result<TrustView> Service::Approve(const base::Context& ctx, std::string_view origin,
                                         const std::vector<std::string>& fingerprints, std::optional<int64_t> user,
                                         std::string_view user_name) {
  if (Configured(origin)) {
    return base::Fail(StoreError(configuredRefusal(
        origin,
        fmt::format("{} is trusted by configuration (TAVMO_APP_STORE_URLS); its keys are TAVMO_APP_STORE_KEYS", origin))));
  }
  TRY(refusedByList(origin));
  KeySet set = TRY(opts.Client->Keys(ctx, origin));
  std::vector<Key> published = set.TrustedKeys();
  if (published.empty()) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store publishes no key that signs install links"));
  }
  std::vector<std::string> given = fingerprints;
  std::sort(given.begin(), given.end());
  std::vector<std::string> lines = Fingerprints(published);
  std::optional<Trust> previous;
  if (auto rec = adminTrust(ctx, origin); rec) previous = std::move(*rec);
  if (given != lines) {
    return base::Fail(StoreError(trustRequired(
        kStoreKeyChanged, "the store's keys are not the ones you were shown; compare these and approve again", origin,
        published, previous ? &previous->Keys : nullptr)));
  }
  Trust next;
  next.Origin = std::string(origin);
  next.Keys = sortedByID(published);
  next.Source = std::string(kSourceAdmin);
  next.ApprovedBy = user;
  next.ApprovedByName = std::string(user_name);
  next.ApprovedAt = base::Now();
  TRY(putJSON(ctx, trustKey(origin), nlohmann::json(next)));
  noteBuildKeys(ctx, origin, &set);
  DropCatalog(origin);
  nlohmann::json meta = {{"store", std::string(origin)}, {"fingerprints", lines}};
  if (previous) meta["previous_fingerprints"] = Fingerprints(previous->Keys);
  audit(ctx, user, "app_store.trust", "app_store", origin, meta);
  return viewOf(next);
}

base::Result<bool> Service::Remove(const base::Context& ctx, std::string_view origin, std::optional<int64_t> user) {
  if (Configured(origin)) {
    return base::Fail(StoreError(
        configuredRefusal(origin, fmt::format("{} is trusted by configuration (TAVMO_APP_STORE_URLS)", origin))));
  }
  bool removed = TRY(opts.Store->DeleteAppStoreState(ctx, trustKey(origin)));
  if (!removed) return false;
  DropCatalog(origin);
  audit(ctx, user, "app_store.untrust", "app_store", origin, {{"store", std::string(origin)}});
  return true;
}

std::string Service::TrustStatus(const base::Context& ctx, std::string_view origin) {
  if (Configured(origin)) return std::string(kSourceConfig);
  if (!refusedByList(origin)) return "";
  auto rec = adminTrust(ctx, origin);
  return rec && *rec ? std::string(kSourceAdmin) : "";
}

}  // namespace tavmo::appstore
