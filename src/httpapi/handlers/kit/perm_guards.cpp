#include "httpapi/handlers/kit/perm_guards.h"

#include <nlohmann/json.hpp>

#include "access/perm/catalogue.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::kit {

namespace {

nlohmann::ordered_json permSourceJSON(const perm::Source& s) {
  nlohmann::ordered_json j{{"kind", s.Kind}};
  if (s.RuleID != 0) j["rule_id"] = s.RuleID;
  if (!s.RuleName.empty()) j["rule_name"] = s.RuleName;
  if (s.GroupID != 0) j["group_id"] = s.GroupID;
  if (!s.GroupName.empty()) j["group_name"] = s.GroupName;
  return j;
}

// Whether a resolved result holds key (a key outside the catalogue never).
bool permHolds(const perm::Result& res, std::string_view key) {
  int bit = perm::bitOf(key);
  return bit >= 0 && bit < 64 && res.Allowed.HasBit(bit);
}

// The caller's resolved permissions; nullopt (and no error) when no
// permission layer answers.
base::Result<std::optional<perm::Result>> permsOf(const base::Context& ctx, ACLResolver* resolver) {
  if (resolver == nullptr) return std::optional<perm::Result>();
  return resolver->Perms(ctx, auth::UserFrom(ctx));
}

void permForbidden(http::ResponseWriter& w) { WriteErrorText(w, 403, "forbidden"); }

}  // namespace

bool PermVerdict::WritePerm(const http::Request& r, http::ResponseWriter& w) const {
  if (!ByPerm()) return false;
  if (!blockedExt.empty()) {
    WriteJSON(w, 403,
              nlohmann::ordered_json{
                  {"error", "blocked_file_type"},
                  {"extension", blockedExt},
                  {"message", srvtext::Text(RequestLang(r), "server.perm.blocked_extension", {{"ext", blockedExt}})}});
    return true;
  }
  writePermDeniedSource(w, r, p, src);
  return true;
}

bool RequirePerm(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, std::string_view key) {
  auto res = permsOf(r.Context(), resolver);
  if (!res || !res->has_value()) {
    permForbidden(w);
    return false;
  }
  const perm::Result& held = **res;
  if (permHolds(held, key)) return true;
  auto it = held.Sources.find(std::string(key));
  writePermDeniedSource(w, r, key, it == held.Sources.end() ? perm::Source{} : it->second);
  return false;
}

bool CallerCan(const base::Context& ctx, ACLResolver* resolver, std::string_view key) {
  auto res = permsOf(ctx, resolver);
  return res && res->has_value() && permHolds(**res, key);
}

PermVerdict verdictOf(const AccessSet* set, std::string_view path, std::string_view key) {
  PermVerdict v;
  v.p = std::string(key);
  if (set != nullptr && set->Can(path, key)) {
    v.ok = true;
    return v;
  }
  if (set == nullptr || set->Effective(path) < NeededLevel(key)) return v;
  if (std::string ext = set->BlockedExtension(path); !ext.empty() && heldBackByExtension(key)) {
    v.blockedExt = std::move(ext);
    return v;
  }
  if (!set->AllowsAt(path, key)) {
    v.src = set->WhyAt(path, key);
    const perm::Result* held = set->Perms();
    v.deniedBy = held ? std::make_shared<const perm::Result>(*held) : std::make_shared<const perm::Result>();
  }
  return v;
}

bool RequireCan(http::ResponseWriter& w, const http::Request& r, const AccessSet* set, std::string_view path,
                std::string_view key, std::string_view error_text) {
  PermVerdict v = verdictOf(set, path, key);
  if (v.ok) return true;
  if (!v.WritePerm(r, w)) WriteErrorText(w, 403, error_text);
  return false;
}

PermVerdict aclCanStorage(const base::Context& ctx, ACLResolver* resolver, const model::Storage& storage,
                          std::string_view path, std::string_view key) {
  PermVerdict plain;
  plain.p = std::string(key);
  if (resolver == nullptr) return plain;
  auto set = resolver->LoadSet(ctx, auth::UserFrom(ctx), storage);
  if (!set || !*set) return plain;
  return verdictOf(set->get(), path, key);
}

PermVerdict ACLCanID(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store, int64_t storage_id,
                     std::string_view path, std::string_view key) {
  PermVerdict plain;
  plain.p = std::string(key);
  if (resolver == nullptr || store == nullptr) return plain;
  auto st = store->GetStorage(ctx, storage_id);
  if (!st) return plain;
  return aclCanStorage(ctx, resolver, *st, path, key);
}

void writePermDeniedSource(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                           const perm::Source& source) {
  writePermDeniedSaid(w, key, source, permDeniedMessage(RequestLang(r), key, source));
}

void writePermDeniedSaid(http::ResponseWriter& w, std::string_view key, const perm::Source& source,
                         std::string_view message) {
  WriteJSON(w, 403,
            nlohmann::ordered_json{{"error", "permission_denied"},
                                   {"permission", std::string(key)},
                                   {"source", permSourceJSON(source)},
                                   {"message", std::string(message)}});
}

std::string permDeniedMessage(std::string_view lang, std::string_view key, const perm::Source& source) {
  // A key outside the catalogue has no action text: it is named itself.
  std::string actionKey = "server.perm.action." + std::string(key);
  std::string action = srvtext::Text(lang, actionKey);
  if (action == actionKey) action = std::string(key);
  srvtext::Vars vars{{"action", action},
                     {"rule", source.RuleNameFor(lang)},
                     {"group", source.GroupName}};
  std::string msgKey = "server.perm.denied." + (source.Kind.empty() ? std::string("base") : source.Kind) +
                       (source.GroupName.empty() ? "" : "_group");
  return srvtext::Text(lang, msgKey, vars);
}

bool PathHasDotDot(std::string_view path) {
  for (const auto& seg : base::FieldsAny(path, "/\\")) {
    if (seg == "..") return true;
    if (seg.find("..") == std::string::npos) continue;
    bool dotsAndBlanks = true;
    for (char c : seg)
      if (c != '.' && c != ' ' && c != '\t') dotsAndBlanks = false;
    if (dotsAndBlanks) return true;
  }
  return false;
}

}  // namespace tavmo::handlers::kit
