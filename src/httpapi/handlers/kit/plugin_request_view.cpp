#include "httpapi/handlers/kit/plugin_request_view.h"

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "content/appmanifest/permissions.h"
#include "edge/clientip/clientip.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::kit {

using ordered = nlohmann::ordered_json;

namespace {

// Raw JSON text as a value; none when blank or not JSON.
std::optional<ordered> requestJSON(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  ordered v = ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string requestTime(const base::Time& t) { return base::FormatRFC3339(t); }

}  // namespace

pluginreq::Actor actorOf(const http::Request& r) {
  pluginreq::Actor a;
  if (const model::User* u = auth::UserFrom(r.Context()); u != nullptr) {
    if (u->ID >= 1) a.UserID = u->ID;
    a.Name = model::PersonLabel(u->DisplayName, u->Username, u->Email);
  }
  if (const model::APIToken* t = auth::TokenFrom(r.Context()); t != nullptr) {
    a.TokenID = t->ID;
    a.TokenLabel = t->Label;
    std::string user = auth::TokenUserFrom(r.Context());
    if (!user.empty() && user != t->Label) a.TokenLabel += " (" + user + ")";
  }
  a.IP = clientip::Of(r);
  return a;
}

ordered pluginRequestView(const model::PluginRequest& q, std::string_view lang, bool full) {
  ordered review = requestJSON(q.ReviewJSON).value_or(ordered::object());
  if (!review.is_object()) review = ordered::object();
  ordered v;
  v["id"] = q.ID;
  v["kind"] = q.Kind;
  v["op"] = q.Op;
  v["name"] = q.Name;
  if (auto m = review.find("manifest"); m != review.end() && m->is_object()) {
    if (auto l = m->find("label"); l != m->end() && l->is_object() && !l->empty()) v["label"] = *l;
  }
  if (q.PluginID) v["plugin_id"] = *q.PluginID;
  v["source_kind"] = q.SourceKind;
  v["source"] = ordered::parse(pluginreq::SourceJSON(pluginreq::SourceOf(q.SourceJSON)));
  v["version"] = q.Version;
  if (!q.FromVersion.empty()) v["from_version"] = q.FromVersion;
  v["sha256"] = q.SHA256;
  if (!q.ManifestSHA256.empty()) v["manifest_sha256"] = q.ManifestSHA256;
  // The permission ids asked for; a damaged list asks for none.
  ordered perms = ordered::array();
  if (auto p = requestJSON(q.PermissionsJSON); p && p->is_array()) {
    for (const auto& id : *p) {
      if (id.is_string()) perms.push_back(id);
    }
  }
  std::map<std::string, ordered> reasons;
  if (auto rows = review.find("permissions"); rows != review.end() && rows->is_array()) {
    for (const auto& row : *rows) {
      if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) continue;
      if (auto why = row.find("reason"); why != row.end() && why->is_object() && !why->empty()) {
        reasons[row["id"].get<std::string>()] = *why;
      }
    }
  }
  ordered rows = ordered::array();
  for (const auto& p : perms) {
    const std::string id = p.get<std::string>();
    ordered row;
    row["id"] = id;
    auto parsed = appmanifest::ParsePermission(id);
    row["label"] = parsed ? appmanifest::Label(*parsed, lang) : id;
    if (auto it = reasons.find(id); it != reasons.end()) row["reason"] = it->second;
    rows.push_back(std::move(row));
  }
  v["permissions"] = std::move(perms);
  v["permission_rows"] = std::move(rows);
  if (q.RequestedBy) v["requested_by"] = *q.RequestedBy;
  v["requester"] = q.Requester;
  if (!q.TokenLabel.empty()) v["token_label"] = q.TokenLabel;
  v["reason"] = q.Reason;
  v["status"] = q.Status;
  if (q.DecidedBy) v["decided_by"] = *q.DecidedBy;
  if (!q.Decider.empty()) v["decider"] = q.Decider;
  if (q.DecidedAt) v["decided_at"] = requestTime(*q.DecidedAt);
  if (!q.DecisionNote.empty()) v["decision_note"] = q.DecisionNote;
  if (auto res = requestJSON(q.ResultJSON)) v["result"] = *res;
  v["expires_at"] = requestTime(q.ExpiresAt);
  v["created_at"] = requestTime(q.CreatedAt);
  if (full) {
    if (auto m = requestJSON(q.ManifestJSON)) v["manifest"] = *m;
    if (auto rv = requestJSON(q.ReviewJSON)) v["review"] = *rv;
  }
  return v;
}

}  // namespace tavmo::handlers::kit
