#include "content/appstore/intent.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/canonical.h"
#include "content/appstore/error.h"
#include "content/appstore/origin.h"
#include "content/appstore/patterns.h"
#include "content/appstore/service.h"
#include "lib/crypto/random.h"
#include "lib/json/fields.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

constexpr auto kIntentBuildFields = Fields(F("url", &IntentBuild::URL), F("sha256", &IntentBuild::SHA256),
                                           F("size", &IntentBuild::Size, kOmitEmpty), F("sig", &IntentBuild::Sig));
constexpr auto kIntentFields = Fields(
    F("store", &Intent::Store), F("token_id", &Intent::TokenID), F("app", &Intent::App), F("kind", &Intent::Kind),
    F("version", &Intent::Version), F("repo", &Intent::Repo), F("ref", &Intent::Ref), F("commit", &Intent::Commit),
    F("manifest_sha256", &Intent::ManifestSHA256), F("wasm_sha256", &Intent::WasmSHA256, kOmitEmpty),
    F("ui_sha256", &Intent::UISHA256, kOmitEmpty), F("permissions", &Intent::Permissions),
    F("tavmo_range", &Intent::TavmoRange), F("expires_at", &Intent::ExpiresAt),
    F("tavmo_origin", &Intent::TavmoOrigin), F("feed_url", &Intent::FeedURL, kOmitEmpty),
    F("binaries", &Intent::Binaries, kOmitEmpty));
constexpr auto kUsedIntentFields = Fields(F("result", &usedIntent::Result), F("app", &usedIntent::App),
                                          F("version", &usedIntent::Version), F("at", &usedIntent::At),
                                          F("expires", &usedIntent::Expires));
constexpr auto kInstallSourceFields = Fields(F("store", &installSource::Store), F("repo", &installSource::Repo),
                                             F("version", &installSource::Version, kOmitEmpty),
                                             F("at", &installSource::At));

base::Error invalid(std::string message) { return StoreError(kIntentInvalid, std::move(message)); }

std::string utcText(base::Time t) { return base::FormatRFC3339(t); }

std::string usedKey(std::string_view origin, std::string_view token_id) {
  return std::string(kIntentPrefix) + std::string(origin) + "/" + std::string(token_id);
}

// An https address of at least 8 characters, trimmed.
bool httpsAddress(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return t.size() >= 8 && t.starts_with("https://");
}

bool interfaceSide(std::string_view p) {
  static const std::set<std::string_view> kExact = {"ui", "files:co-edit", "office-engine", "files:e2e-plaintext"};
  if (kExact.contains(p)) return true;
  for (std::string_view prefix : {"ui:", "ui-net:", "ui-viewer:", "ui-new:", "thumbnail:"}) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}

// Whether a record's time is set (the epoch and before count as unset).
bool timeSet(base::Time t) { return t > base::kZeroTime; }

}  // namespace

void to_json(nlohmann::json& j, const IntentBuild& v) { ::tavmo::json::ToJSON(j, v, kIntentBuildFields); }
void from_json(const nlohmann::json& j, IntentBuild& v) { ::tavmo::json::FromJSON(j, v, kIntentBuildFields); }
void to_json(nlohmann::json& j, const Intent& v) {
  ::tavmo::json::ToJSON(j, v, kIntentFields);
  if (!v.Conformance.empty()) {
    if (auto c = json::Parse(v.Conformance); c) j["conformance"] = std::move(*c);
  }
}
void from_json(const nlohmann::json& j, Intent& v) {
  ::tavmo::json::FromJSON(j, v, kIntentFields);
  auto it = j.find("conformance");
  v.Conformance = it == j.end() || it->is_null() ? std::string() : json::Dump(*it);
}
void to_json(nlohmann::json& j, const usedIntent& v) { ::tavmo::json::ToJSON(j, v, kUsedIntentFields); }
void from_json(const nlohmann::json& j, usedIntent& v) { ::tavmo::json::FromJSON(j, v, kUsedIntentFields); }
void to_json(nlohmann::json& j, const installSource& v) { ::tavmo::json::ToJSON(j, v, kInstallSourceFields); }
void from_json(const nlohmann::json& j, installSource& v) { ::tavmo::json::FromJSON(j, v, kInstallSourceFields); }
void to_json(nlohmann::json& j, const Mismatch& v) {
  j = nlohmann::json{{"field", v.Field}, {"link", v.Link}, {"source", v.Source}};
}

base::Status Intent::validate(std::string_view store, std::string_view own_origin, base::Time now) const {
  auto signedFor = NormalizeOrigin(Store, true);
  if (!signedFor || *signedFor != store) {
    return base::Fail(invalid("the link was signed for the store " + base::Quote(Store) + ", not for " + std::string(store)));
  }
  if (base::TrimSpace(TokenID).empty()) return base::Fail(invalid("the link has no token_id"));
  if (base::TrimSpace(App).empty()) return base::Fail(invalid("the link names no app"));
  if (base::TrimSpace(Version).empty()) return base::Fail(invalid("the link names no version"));
  if (!matchRepository(Repo)) return base::Fail(invalid("the link's repository " + base::Quote(Repo) + " is not owner/name"));
  if (base::TrimSpace(Ref).empty()) return base::Fail(invalid("the link names no ref (the release tag)"));
  if (!matchCommit(Commit)) {
    return base::Fail(invalid("the link names no commit (the full id of the commit the store approved), got " +
                              base::Quote(Commit)));
  }
  if (!matchSHA256(ManifestSHA256)) {
    return base::Fail(invalid("the link does not pin the manifest (manifest_sha256, a lower-case SHA-256)"));
  }
  if (!timeSet(ExpiresAt)) return base::Fail(invalid("the link has no expires_at"));
  if (base::TrimSpace(TavmoOrigin).empty()) {
    return base::Fail(invalid("the link does not name the tavmo it was made for (tavmo_origin)"));
  }
  std::string madeFor = TRY(instanceOrigin(TavmoOrigin, false));
  if (own_origin.empty() || madeFor != own_origin) {
    return base::Fail(StoreError(Error{
        std::string(kIntentWrongInstance),
        "this install link was made for " + madeFor + ", not for this tavmo (" + std::string(own_origin) +
            "); open the store's Install again from this tavmo",
        {{"tavmo_origin", json::Dump(nlohmann::json(madeFor))},
         {"this_tavmo", json::Dump(nlohmann::json(std::string(own_origin)))}}}));
  }
  if (Kind != kKindApp && Kind != kKindLanguagePack && Kind != kKindStorage) {
    return base::Fail(invalid("the link is for a " + base::Quote(Kind) +
                              "; tavmo installs apps, language packs and storage plugins from a store"));
  }
  if (IsStorage()) TRY(validateStorage());
  if ((!WasmSHA256.empty() && !matchSHA256(WasmSHA256)) || (!UISHA256.empty() && !matchSHA256(UISHA256))) {
    return base::Fail(invalid("a pinned hash in the link is not a lower-case SHA-256"));
  }
  if (now < ExpiresAt) {
    if (ExpiresAt - now > kIntentMaxLife) {
      return base::Fail(invalid("the link says it lives until " + utcText(ExpiresAt) +
                                ", longer than a store's install link may"));
    }
    return base::Ok();
  }
  return base::Fail(StoreError(kIntentExpired, "this install link expired at " + utcText(ExpiresAt)));
}

base::Status Intent::validateStorage() const {
  if (!httpsAddress(FeedURL)) return base::Fail(invalid("the link names no feed (feed_url, an https address)"));
  if (Binaries.empty()) return base::Fail(invalid("the link names no build"));
  for (const auto& [platform, b] : Binaries) {
    if (!matchSHA256(b.SHA256)) {
      return base::Fail(invalid("the " + platform + " build in the link is not pinned by a lower-case SHA-256"));
    }
    if (!httpsAddress(b.URL)) return base::Fail(invalid("the " + platform + " build in the link is not an https address"));
  }
  return base::Ok();
}

std::vector<std::string> normalizePerms(const std::vector<std::string>& perms) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& raw : perms) {
    std::string p(base::TrimSpace(raw));
    if (p.starts_with("http:")) p = "http:" + base::ToLower(std::string_view(p).substr(5));
    if (p.empty() || interfaceSide(p) || !seen.insert(p).second) continue;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status ComparePins(const Intent& link, const Source& src) {
  std::vector<Mismatch> out;
  auto differ = [&](const char* field, const std::string& pinned, const std::string& served) {
    out.push_back(Mismatch{field, pinned, served});
  };
  if (link.App != src.Name) differ("app", link.App, src.Name);
  if (link.Version != src.Version) differ("version", link.Version, src.Version);
  if (!src.Kind.empty() && src.Kind != link.Kind) differ("kind", link.Kind, src.Kind);
  if (!link.ManifestSHA256.empty()) {
    std::string served = sha256Hex(src.ManifestBytes);
    if (served != link.ManifestSHA256) differ("manifest_sha256", link.ManifestSHA256, served);
  }
  if (!link.WasmSHA256.empty() && base::ToLower(src.WasmSHA256) != link.WasmSHA256) {
    differ("wasm_sha256", link.WasmSHA256, base::ToLower(src.WasmSHA256));
  }
  if (!link.UISHA256.empty() && base::ToLower(src.UISHA256) != link.UISHA256) {
    differ("ui_sha256", link.UISHA256, base::ToLower(src.UISHA256));
  }
  std::string pinned = joined(normalizePerms(link.Permissions));
  std::string declared = joined(normalizePerms(src.DeclaredPermissions));
  if (pinned != declared) differ("permissions", pinned, declared);
  if (out.empty()) return base::Ok();
  return base::Fail(StoreError(Error{std::string(kIntentPinMismatch),
                                     "what the repository serves is not what the store approved; nothing was installed",
                                     {{"mismatches", json::Dump(nlohmann::json(out))}}}));
}

base::Result<Intent> Service::ReadIntent(const base::Context& ctx, std::string_view origin, std::string_view token,
                                         std::string_view own) {
  TRY(trustFor(ctx, origin, true));
  Envelope env = TRY(opts.Client->Intent(ctx, origin, token));
  TRY(verifyWith(ctx, origin, env, kUseIndex, false));
  Intent link;
  {
    auto j = json::Parse(env.Payload);
    base::Result<Intent> got = j ? json::As<Intent>(*j) : base::Result<Intent>(base::Fail(j.error()));
    if (j && !j->is_object()) got = base::Fail(base::Error("the payload is not an object"));
    if (!got) return base::Fail(invalid("the signed link does not read: " + got.error().message()));
    link = std::move(*got);
  }
  TRY(link.validate(origin, own, Now()));
  std::optional<usedIntent> used = TRY(intentUsed(ctx, origin, link.TokenID));
  if (used) {
    return base::Fail(StoreError(kIntentUsed, "this install link was already used here (" + used->Result + ", " +
                                                  utcText(used->At) + ")"));
  }
  return link;
}

base::Result<std::optional<usedIntent>> Service::intentUsed(const base::Context& ctx, std::string_view origin,
                                                            std::string_view token_id) {
  nlohmann::json j;
  auto [found, st] = getJSON(ctx, usedKey(origin, token_id), j);
  if (!st) return base::Fail(st.error());
  if (!found) return std::optional<usedIntent>();
  auto u = json::As<usedIntent>(j);
  if (!u) return base::Fail(u.error());
  return std::optional<usedIntent>(std::move(*u));
}

void Service::markUsed(const base::Context& ctx, std::string_view origin, const Intent& link, std::string_view result) {
  base::Time now = Now();
  usedIntent rec{std::string(result), link.App, link.Version, now, link.ExpiresAt};
  if (auto st = putJSON(ctx, usedKey(origin, link.TokenID), nlohmann::json(rec)); !st) {
    log.Warn("app-store: used install link not recorded", {{"err", st.error()}});
  }
  auto rows = opts.Store->ListAppStoreState(ctx, kIntentPrefix);
  if (!rows) return;
  for (const auto& [key, value] : *rows) {
    auto j = json::Parse(value);
    if (!j) continue;
    auto u = json::As<usedIntent>(*j);
    if (!u || !timeSet(u->Expires) || now - u->Expires <= kUsedKeep) continue;
    (void)opts.Store->DeleteAppStoreState(ctx, key);
  }
  pruneReqLinks(ctx, now);
}

void Service::prunePendingLocked(base::Time now) {
  std::erase_if(pending, [&](const auto& kv) {
    const appstore::Pending& p = kv.second;
    return now - p.Created > kReviewLife || !(p.Intent.ExpiresAt > now);
  });
}

base::Result<appstore::Pending> Service::HoldFor(std::string_view origin, std::string_view token, const Intent& link,
                                                 int64_t user, int64_t request_id) {
  std::string bytes = TRY(crypto::RandomBytes(16));
  appstore::Pending p;
  p.Handle = base::HexEncode(bytes);
  p.Origin = std::string(origin);
  p.Token = std::string(token);
  p.Intent = link;
  p.UserID = user;
  p.Created = Now();
  p.RequestID = request_id;
  std::lock_guard lock(mu);
  prunePendingLocked(p.Created);
  pending[p.Handle] = p;
  return p;
}

namespace {
base::Error sessionUnknown() {
  return StoreError(kIntentSessionUnknown, "this review is no longer open; open the store's install link again");
}
}  // namespace

base::Result<appstore::Pending> Service::Pending(std::string_view handle, int64_t user) {
  std::lock_guard lock(mu);
  prunePendingLocked(Now());
  auto it = pending.find(std::string(handle));
  if (it == pending.end() || it->second.UserID != user) return base::Fail(sessionUnknown());
  return it->second;
}

base::Result<appstore::Pending> Service::Take(std::string_view handle, int64_t user) {
  std::lock_guard lock(mu);
  prunePendingLocked(Now());
  auto it = pending.find(std::string(handle));
  if (it == pending.end() || it->second.UserID != user) return base::Fail(sessionUnknown());
  appstore::Pending p = std::move(it->second);
  pending.erase(it);
  return p;
}

void Service::PutBack(appstore::Pending p) {
  std::lock_guard lock(mu);
  std::string handle = p.Handle;
  pending[handle] = std::move(p);
  prunePendingLocked(Now());
}

void Service::Drop(std::string_view handle) {
  std::lock_guard lock(mu);
  pending.erase(std::string(handle));
}

namespace {
std::string sourceKey(std::string_view name, bool storage) {
  return std::string(kSourcePrefix) + (storage ? "storage:" : "") + std::string(name);
}
}  // namespace

namespace {
// The store of a source record; "" when there is none.
base::Result<std::string> sourceStore(Service& svc, const base::Context& ctx, const std::string& key) {
  nlohmann::json j;
  auto [found, st] = svc.getJSON(ctx, key, j);
  if (!st) return base::Fail(st.error());
  if (!found) return std::string();
  auto s = json::As<installSource>(j);
  if (!s) return base::Fail(s.error());
  return s->Store;
}
}  // namespace

base::Result<std::string> Service::InstalledFrom(const base::Context& ctx, std::string_view app) {
  return sourceStore(*this, ctx, sourceKey(app, false));
}

base::Result<std::string> Service::StorageInstalledFrom(const base::Context& ctx, std::string_view name) {
  return sourceStore(*this, ctx, sourceKey(name, true));
}

void Service::ForgetSource(const base::Context& ctx, std::string_view app, bool storage) {
  if (auto gone = opts.Store->DeleteAppStoreState(ctx, sourceKey(app, storage)); !gone) {
    log.Warn(storage ? "app-store: where the removed storage plugin came from was not forgotten"
                     : "app-store: where the removed app came from was not forgotten",
             {{"app", std::string(app)}, {"err", gone.error()}});
  }
}

void Service::Finish(const base::Context& ctx, const appstore::Pending& p, std::string_view result,
                     std::optional<int64_t> user) {
  const Intent& link = p.Intent;
  Drop(p.Handle);
  markUsed(ctx, p.Origin, link, result);
  if (result == kResultInstalled) {
    installSource src{p.Origin, link.Repo, link.Version, Now()};
    if (auto st = putJSON(ctx, sourceKey(link.App, link.IsStorage()), nlohmann::json(src)); !st) {
      log.Warn("app-store: where the app came from was not recorded", {{"app", link.App}, {"err", st.error()}});
    }
  }
  base::Status told = [&]() -> base::Status {
    std::string id = TRY(InstanceID(ctx));
    return opts.Client->Complete(ctx, p.Origin, p.Token, id, result);
  }();
  if (!told) {
    log.Warn("app-store: the store was not told how the install link ended",
             {{"store", p.Origin}, {"app", link.App}, {"result", std::string(result)}, {"err", told.error()}});
  }
  nlohmann::json details = {{"store", p.Origin},   {"app", link.App}, {"kind", link.Kind},
                            {"version", link.Version}, {"repo", link.Repo}, {"ref", link.Ref},
                            {"token_id", link.TokenID}};
  if (p.LegacySignature) details["legacy_signature"] = true;
  audit(ctx, user, result == kResultInstalled ? "app_store.install" : "app_store.cancel",
        link.IsStorage() ? "plugin" : "app_plugin", link.App, details);
}

}  // namespace tavmo::appstore
