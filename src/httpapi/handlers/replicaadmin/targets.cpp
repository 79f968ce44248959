// The replication targets: every answer shows the configuration with its
// secrets as "***", an edit that sends "***" back keeps the saved secret,
// and a secret is never kept when it would go to another address or over
// a weaker connection.
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "backends/storage/sealed.h"
#include "backends/storage/secrets.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/replicaadmin/replicaadmin.h"
#include "lib/json/json.h"

namespace tavmo::handlers::replicaadmin {

namespace {

constexpr std::string_view kInstanceWide = "replication targets are instance-wide backup sinks";
constexpr int64_t kTargetBodyLimit = 1 << 20;

// The target as answered: its configuration masked, the record unchanged.
nlohmann::ordered_json targetShown(const model::ReplicationTarget& t) {
  model::ReplicationTarget shown = t;
  shown.ConfigJSON = storage::MaskSecrets(t.Driver, t.ConfigJSON.text);
  nlohmann::ordered_json j = shown;
  return j;
}

// Decodes the body over into (keys present replace, keys absent keep);
// false after answering 400 "bad json".
bool decodeTarget(http::ResponseWriter& w, http::Request& r, model::ReplicationTarget& into) {
  auto body = http::ReadBody(r, kTargetBodyLimit);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return false;
  }
  auto j = json::ParseOrdered(*body);
  if (!j || !j->is_object()) {
    kit::WriteBadJSON(w, r);
    return false;
  }
  // The record's id and times are the server's.
  if (kit::RefuseUnchanged(w, *j, {"name", "driver", "config", "mode", "enabled"})) return false;
  try {
    model::from_json(*j, into);
  } catch (const std::exception&) {
    kit::WriteBadJSON(w, r);
    return false;
  }
  return true;
}

}  // namespace

std::vector<int64_t> ReplicationTargets::linkedTo(const base::Context& ctx, int64_t targetID) const {
  std::vector<int64_t> ids;
  auto list = Store->ListStorages(ctx);
  if (!list) return ids;
  for (const auto& st : *list) {
    if (st.ReplicaTargetID && *st.ReplicaTargetID == targetID) ids.push_back(st.ID);
  }
  return ids;
}

void ReplicationTargets::List(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kInstanceWide)) return;
  auto list = Store->ListReplicationTargets(r.Context());
  if (!list) return kit::WriteErrorText(w, 500, list.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : *list) out.push_back(targetShown(t));
  kit::WriteJSON(w, 200, out);
}

void ReplicationTargets::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kInstanceWide)) return;
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  auto t = Store->GetReplicationTarget(r.Context(), *id);
  if (!t) return kit::WriteErrorText(w, 404, "not found");
  kit::WriteJSON(w, 200, targetShown(*t));
}

void ReplicationTargets::Create(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kInstanceWide)) return;
  model::ReplicationTarget t;
  if (!decodeTarget(w, r, t)) return;
  if (t.Name.empty() || t.Driver.empty()) return kit::WriteErrorText(w, 400, "name and driver required");
  if (t.Mode.empty()) t.Mode = "async";
  t.Enabled = true;
  if (t.ConfigJSON.empty()) t.ConfigJSON = "{}";
  // Nothing is saved yet, so a masked secret has no value to keep and is
  // dropped rather than stored as "***".
  if (auto kept = storage::KeepSecrets(t.Driver, t.ConfigJSON.text, "", ""); kept) t.ConfigJSON = std::move(*kept);
  auto sealed = storage::SealSecrets(t.Driver, t.ConfigJSON.text, Box);
  if (!sealed) return kit::WriteErrorText(w, 500, sealed.error().message());
  t.ConfigJSON = std::move(*sealed);
  auto created = Store->CreateReplicationTarget(r.Context(), t);
  if (!created) return kit::WriteErrorText(w, 500, created.error().message());
  kit::WriteJSON(w, 201, targetShown(*created));
}

void ReplicationTargets::Update(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kInstanceWide)) return;
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  auto saved = Store->GetReplicationTarget(r.Context(), *id);
  if (!saved) return kit::WriteErrorText(w, 404, "not found");
  model::ReplicationTarget next = *saved;
  next.ConfigJSON = model::RawJSON();
  if (!decodeTarget(w, r, next)) return;
  // Secrets are compared and kept in the clear, and sealed again.
  auto savedPlain = storage::OpenSecrets(saved->ConfigJSON.text, Box);
  if (!savedPlain) return kit::WriteErrorText(w, 500, savedPlain.error().message());
  if (next.ConfigJSON.empty()) next.ConfigJSON = *savedPlain;
  auto kept = storage::KeepSecrets(next.Driver, next.ConfigJSON.text, saved->Driver, *savedPlain);
  if (!kept) return kit::RefuseStorageConfig(w, r, kept.error());
  std::string plain = std::move(*kept);
  next.ID = *id;
  if (next.Name.empty() || next.Driver.empty()) return kit::WriteErrorText(w, 400, "name and driver required");
  auto sealed = storage::SealSecrets(next.Driver, plain, Box);
  if (!sealed) return kit::WriteErrorText(w, 500, sealed.error().message());
  next.ConfigJSON = std::move(*sealed);
  if (auto st = Store->UpdateReplicationTarget(r.Context(), next); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  if (Links) {
    bool restart = next.Driver != saved->Driver || !kit::SameJSON(plain, *savedPlain) ||
                   (next.Enabled && !saved->Enabled);
    Links->TargetChanged(r.Context(), *id, linkedTo(r.Context(), *id), restart);
  }
  auto after = Store->GetReplicationTarget(r.Context(), *id);
  if (!after) return kit::WriteErrorText(w, 404, "not found");
  kit::WriteJSON(w, 200, targetShown(*after));
}

void ReplicationTargets::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kInstanceWide)) return;
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  std::vector<int64_t> linked = linkedTo(r.Context(), *id);
  if (auto st = Store->DeleteReplicationTarget(r.Context(), *id); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  if (Links) Links->TargetChanged(r.Context(), *id, linked, false);
  w.WriteHeader(204);
}

}  // namespace tavmo::handlers::replicaadmin
