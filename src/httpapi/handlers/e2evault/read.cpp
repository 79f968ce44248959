// A vault's state, its listings and the idle-time preference.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/e2evault/e2evault.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::e2evault {

namespace {

bool lowerHexOf(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void listFailed(http::ResponseWriter& w, const base::Error& err) {
  kit::WriteErrorText(w, kit::MapDriverErr(&err), "list: " + err.message());
}

nlohmann::ordered_json vaultWords(std::string_view lang, std::string_view name) {
  srvtext::Vars vars{{"name", std::string(name)}};
  return nlohmann::ordered_json{
      {"app_lock_soon", srvtext::Text(lang, "server.e2e.vault.app_lock_soon", vars)},
      {"app_lock_soon_keep", srvtext::Text(lang, "server.e2e.vault.app_lock_soon_keep", vars)},
      {"app_lock_kept", srvtext::Text(lang, "server.e2e.vault.app_lock_kept", vars)}};
}

}  // namespace

void E2EVault::State(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto v = open(w, r, r.QueryValue("path"), {"files.download"});
  if (!v) return;
  const base::Context& ctx = r.Context();
  auto gens = vaultIndexes(ctx, *v->drv, v->rel, false, now());
  if (!gens) return listFailed(w, gens.error());
  auto lock = Locks->State(ctx, v->key.Tenant, v->key.Vault);
  if (!lock) return lockAnswer(w, r, lock.error());
  nlohmann::ordered_json out = folderOwner(ctx, v->st, v->rel, vaultViewer(ctx));
  out["vault_id"] = base::Base64RawURLEncode(v->info.ID);
  out["pack_log2"] = v->info.PackLog2;
  out["generation"] = gens->empty() ? uint64_t{0} : gens->back().gen;
  if (!*lock) {
    out["lock"] = nullptr;
  } else {
    const auto& l = **lock;
    out["lock"] = nlohmann::ordered_json{
        {"holder", {{"name", l.Holder.Name}, {"client", l.Holder.Client}, {"label", l.Holder.Label}}},
        {"since", vaultTime(l.Since)},
        {"expires_at", vaultTime(l.ExpiresAt)},
        {"mine", l.HeldBy(r.header.Get(std::string(kLockHeader)))}};
  }
  out["words"] = vaultWords(kit::RequestLang(r), vaultLeaf(v->rel));
  kit::WriteJSON(w, 200, out);
}

void E2EVault::List(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto bad = [&](const char* detail) {
    vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {}, {{"detail", detail}});
  };
  std::string kind = r.QueryValue("kind");
  if (kind != "index" && kind != "pack") return bad("kind must be index or pack");
  std::string limitText = r.QueryValue("limit");
  int64_t limit = kListDefault;
  if (!limitText.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), n);
    if (ec != std::errc() || end != limitText.data() + limitText.size() || n <= 0)
      return bad("limit must be a positive integer");
    limit = n;
  }
  limit = std::min<int64_t>(limit, kListPageMax);
  std::string after = r.QueryValue("after");
  if (!after.empty() && !lowerHexOf(after, kind == "index" ? 16 : 32))
    return bad("after is the hex name of the last item of the previous page");
  auto v = open(w, r, r.QueryValue("path"), {"files.download"});
  if (!v) return;
  const base::Context& ctx = r.Context();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> items;
  if (kind == "pack") {
    auto packs = vaultPacks(ctx, *v->drv, v->rel);
    if (!packs) return listFailed(w, packs.error());
    items.reserve(packs->size());
    for (const auto& p : *packs)
      items.emplace_back(p.Name, nlohmann::ordered_json{{"id", p.Name}, {"size", p.Size}, {"mtime", vaultTime(p.Mtime)}});
  } else {
    auto gens = vaultIndexes(ctx, *v->drv, v->rel, false, now());
    if (!gens) return listFailed(w, gens.error());
    for (const auto& g : *gens)
      items.emplace_back(fmt::format("{:016x}", g.gen),
                         nlohmann::ordered_json{{"generation", g.gen}, {"size", g.size}, {"mtime", vaultTime(g.mtime)}});
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto it = items.begin();
  if (!after.empty())
    it = std::upper_bound(items.begin(), items.end(), after,
                          [](const std::string& a, const auto& item) { return a < item.first; });
  nlohmann::ordered_json page = nlohmann::ordered_json::array();
  std::string last;
  int64_t taken = 0;
  for (; it != items.end() && taken < limit; ++it, ++taken) {
    last = it->first;
    page.push_back(std::move(it->second));
  }
  nlohmann::ordered_json out{{"items", std::move(page)}};
  out["next"] = it != items.end() && taken == limit ? nlohmann::ordered_json(last) : nlohmann::ordered_json(nullptr);
  out["now"] = vaultTime(now());
  kit::WriteJSON(w, 200, out);
}

void E2EVault::GetPrefs(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  const model::User* me = auth::UserFrom(r.Context());
  if (me == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  auto idle = Locks->IdleMinutes(r.Context(), me->ID);
  if (!idle) return kit::WriteErrorText(w, 500, idle.error().message());
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"idle_minutes", *idle}});
}

void E2EVault::PutPrefs(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  const model::User* me = auth::UserFrom(r.Context());
  if (me == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  auto notInteger = [&] {
    vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {},
                {{"detail", "idle_minutes is an integer"}});
  };
  // One JSON value within the first 4096 bytes; what follows it is not read.
  base::LimitReader limited(r.Body(), static_cast<int64_t>(kPrefsBodyMax));
  auto text = base::ReadAll(limited);
  if (!text) return notInteger();
  nlohmann::json doc;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(doc, false);
  if (!nlohmann::json::sax_parse(*text, &sax, nlohmann::json::input_format_t::json, false) || sax.is_errored() ||
      !doc.is_object())
    return notInteger();
  auto it = doc.find("idle_minutes");
  if (it == doc.end() || !it->is_number_integer()) return notInteger();
  int64_t minutes = it->get<int64_t>();
  if (minutes < vaultlock::kMinIdleMinutes || minutes > vaultlock::kMaxIdleMinutes)
    return vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.idle_range", {}, {});
  auto stored = Locks->LockStore()->SetVaultIdleMinutes(r.Context(), me->ID, minutes);
  if (!stored) return kit::WriteErrorText(w, 500, stored.error().message());
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"idle_minutes", minutes}});
}

}  // namespace tavmo::handlers::e2evault
