#include "httpapi/handlers/e2epolicyapi/shared.h"

#include <map>

#include <nlohmann/json.hpp>

#include "access/e2epolicy/requests.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "edge/apierr/apierr.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::e2epolicyapi {

namespace {

nlohmann::ordered_json wireTime(const std::optional<base::Time>& t) {
  if (!t) return nullptr;
  return base::FormatRFC3339(*t);
}

bool catalogueHas(std::string_view key) {
  const auto* en = srvtext::BuiltinPack("en");
  return en != nullptr && en->find(key) != en->end();
}

}  // namespace

std::string MemberText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::pair<std::string, std::string> SplitStoragePath(std::string_view text) {
  size_t at = text.find("://");
  if (at == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 3))};
}

nlohmann::ordered_json RequestWire(const model::E2ERequest& q, std::string_view storage, bool decidable) {
  std::string rel(base::Trim(q.Path, "/"));
  return nlohmann::ordered_json{
      {"id", q.ID},
      {"path", std::string(storage) + "://" + rel},
      {"storage", std::string(storage)},
      {"kind", q.Kind},
      {"reason", q.Reason},
      {"status", q.Status},
      {"requester", q.Requester},
      {"requester_id", q.UserID},
      {"decider", q.Decider},
      {"decided_at", wireTime(q.DecidedAt)},
      {"decision_note", q.DecisionNote},
      {"expires_at", base::FormatRFC3339(q.ExpiresAt)},
      {"used_at", wireTime(q.UsedAt)},
      {"created_at", base::FormatRFC3339(q.CreatedAt)},
      {"tenant_id", q.ProviderID ? nlohmann::ordered_json(*q.ProviderID) : nlohmann::ordered_json(nullptr)},
      {"decidable", decidable},
  };
}

nlohmann::ordered_json RequestViews(const base::Context& ctx, db::Store& store,
                                    const std::vector<model::E2ERequest>& requests, const RequestFilter& filter,
                                    const DecidableRule& rule) {
  std::map<int64_t, std::string> names;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& q : requests) {
    auto it = names.find(q.StorageID);
    if (it == names.end()) {
      auto st = store.GetStorage(ctx, q.StorageID);
      it = names.emplace(q.StorageID, st ? st->Name : std::string()).first;
    }
    if (filter && !filter(it->second, q)) continue;
    out.push_back(RequestWire(q, it->second, rule ? rule(q) : false));
  }
  return out;
}

std::optional<int64_t> PlatformTenant(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  if (scope && scope->IsSupertenant && scope->ProviderID > 0) return scope->ProviderID;
  return std::nullopt;
}

std::optional<int64_t> ConfinedTenant(const base::Context& ctx) {
  auto scope = tenant::FromContext(ctx);
  if (scope && !scope->IsSupertenant) return scope->ProviderID;
  return std::nullopt;
}

DecidableRule Decidable(const base::Context& ctx) {
  std::optional<int64_t> platform = PlatformTenant(ctx);
  return [platform](const model::E2ERequest& q) { return e2epolicy::Requests::MayDecide(q, platform); };
}

void WriteRequestError(http::ResponseWriter& w, const http::Request& r, const base::Error& err, db::Store* store) {
  const auto* e = base::As<e2epolicy::RequestError>(err);
  if (e == nullptr) {
    kit::WriteJSON(w, 500, nlohmann::ordered_json{{"error", "failed"}, {"message", err.message()}});
    return;
  }
  std::string lang = kit::RequestLang(r);
  std::string message = e->Message;
  if (e->Code == "not_requestable" && !e->Reason.empty() && catalogueHas("server.e2e.not_allowed." + e->Reason)) {
    message = srvtext::Text(lang, "server.e2e.not_allowed." + e->Reason);
  } else if (catalogueHas("server.error." + e->Code)) {
    message = apierr::Text(lang, e->Code);
  }
  nlohmann::ordered_json body{{"error", e->Code}, {"message", message}};
  if (!e->Answer.empty()) body["answer"] = e->Answer;
  if (!e->Reason.empty()) body["reason"] = e->Reason;
  if (e->Request && store != nullptr) {
    auto views = RequestViews(r.Context(), *store, {*e->Request}, nullptr, nullptr);
    if (!views.empty()) body["request"] = views[0];
  }
  kit::WriteJSON(w, e->Status, body);
}

}  // namespace tavmo::handlers::e2epolicyapi
