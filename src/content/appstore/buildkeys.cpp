#include "content/appstore/buildkeys.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/service.h"
#include "lib/json/json.h"

namespace tavmo::appstore {

void Service::noteBuildKeys(const base::Context& ctx, std::string_view origin, const KeySet* set) {
  if (set == nullptr) return;
  const std::string stateKey = std::string(kBuildKeysPrefix) + std::string(origin);
  std::set<std::string> known;
  nlohmann::json stored;
  auto [found, st] = getJSON(ctx, stateKey, stored);
  if (!st) {
    log.Warn("app-store: build keys unreadable", {{"store", std::string(origin)}, {"err", st.error()}});
  } else if (found) {
    if (auto rec = json::As<buildKeys>(stored)) {
      known.insert(rec->Keys.begin(), rec->Keys.end());
    } else {
      log.Warn("app-store: build keys unreadable", {{"store", std::string(origin)}, {"err", rec.error()}});
    }
  }
  bool added = false;
  for (const Key& k : set->Keys) {
    if (k.Use != kUseArtifact) continue;
    auto pub = k.PublicKey();
    if (!pub) continue;
    added |= known.insert(base::HexEncode(*pub)).second;
  }
  if (!added) return;
  buildKeys rec{std::string(origin), std::vector<std::string>(known.begin(), known.end())};
  if (auto w = putJSON(ctx, stateKey, rec); !w) {
    log.Warn("app-store: build keys not kept", {{"store", std::string(origin)}, {"err", w.error()}});
  }
}

base::Result<std::vector<std::string>> BuildKeyStores(const base::Context& ctx, StateStore* store,
                                                      std::string_view public_key) {
  std::vector<std::string> origins;
  if (store == nullptr || public_key.empty()) return origins;
  db::StringMap entries = TRY(store->ListAppStoreState(ctx, kBuildKeysPrefix));
  const std::string want = base::HexEncode(public_key);
  for (const auto& [key, value] : entries) {
    auto parsed = json::Parse(base::TrimSpace(value));
    if (!parsed) continue;
    auto rec = json::As<buildKeys>(*parsed);
    if (!rec) continue;
    std::string origin = rec->Origin.empty() ? key.substr(kBuildKeysPrefix.size()) : rec->Origin;
    bool vouches = std::any_of(rec->Keys.begin(), rec->Keys.end(),
                               [&](const std::string& k) { return base::ToLower(k) == want; });
    if (vouches) origins.push_back(std::move(origin));
  }
  std::sort(origins.begin(), origins.end());
  return origins;
}

std::string normalVersion(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

}  // namespace tavmo::appstore
