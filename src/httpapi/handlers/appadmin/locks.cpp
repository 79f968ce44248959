// GET and DELETE /api/admin/app-plugins/locks: the locks apps hold on
// files, in force now, and the lifting of one by the platform operator.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::appadmin {

namespace {

constexpr int64_t kUnlockBodyLimit = 64 << 10;

using ordered = nlohmann::ordered_json;

void lockFailure(http::ResponseWriter& w, const base::Error& err) {
  kit::WriteJSON(w, 500, ordered{{"error", "internal_error"}, {"detail", err.message()}});
}

}  // namespace

void AppPluginsAdmin::Locks(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  const base::Context& ctx = r.Context();
  std::string q = r.QueryValue("storage_id");
  int64_t storage = 0;
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), storage, 10);
  if (ec != std::errc() || end != q.data() + q.size()) storage = 0;
  auto locks = Registry->Locks(ctx, storage);
  if (!locks) return lockFailure(w, locks.error());
  std::map<int64_t, std::string> names, people;
  ordered list = ordered::array();
  for (const model::AppPluginLock& l : *locks) {
    auto known = names.find(l.StorageID);
    if (known == names.end()) known = names.emplace(l.StorageID, Registry->StorageName(ctx, l.StorageID)).first;
    auto [reason, texts] = kit::lockReasonOf(&l);
    ordered row{{"storage_id", l.StorageID}, {"path", l.Rel}, {"plugin_id", l.PluginID}, {"plugin", l.PluginName},
                {"reason", reason}};
    if (l.Until) row["until"] = base::FormatRFC3339(*l.Until);
    row["created_by"] = l.CreatedBy ? ordered(*l.CreatedBy) : ordered(nullptr);
    // The person's name for the administration's list, looked up once.
    if (l.CreatedBy && Registry->Options().Store) {
      auto who = people.find(*l.CreatedBy);
      if (who == people.end()) {
        std::string name;
        if (auto u = Registry->Options().Store->GetUser(ctx, *l.CreatedBy)) name = u->DisplayName.empty() ? u->Email : u->DisplayName;
        who = people.emplace(*l.CreatedBy, std::move(name)).first;
      }
      if (!who->second.empty()) row["created_by_name"] = who->second;
    }
    row["created_at"] = base::FormatRFC3339(l.CreatedAt);
    if (!known->second.empty()) row["storage"] = known->second;
    if (texts && !texts->empty()) row["reason_text"] = *texts;
    if (auto label = kit::lockAppLabel(l.PluginName)) row["plugin_label"] = *label;
    list.push_back(std::move(row));
  }
  kit::WriteJSON(w, 200, ordered{{"locks", std::move(list)}});
}

void AppPluginsAdmin::Unlock(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  const base::Context& ctx = r.Context();
  auto body = http::ReadBody(r, kUnlockBodyLimit);
  nlohmann::json in = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  int64_t storage = 0;
  std::string path;
  if (in.is_object()) {
    if (auto s = in.find("storage_id"); s != in.end() && s->is_number_integer()) storage = s->get<int64_t>();
    if (auto p = in.find("path"); p != in.end() && p->is_string()) path = std::string(base::Trim(p->get<std::string>(), "/"));
  }
  if (storage <= 0 || path.empty()) return kit::WriteErrorSaid(w, r, 400, "lock_place_required", "lock_place_required");
  auto lifted = Registry->Unlock(ctx, storage, path);
  if (!lifted) return lockFailure(w, lifted.error());
  if (!*lifted) return kit::WriteErrorSaid(w, r, 404, "not_found", "lock_none");
  if (audit::DetailFrom(ctx) != nullptr) {
    audit::SetAuditAction(ctx, "app_plugin.unlock", "file");
    audit::SetAuditTarget(ctx, path, path);
    audit::AddAuditDetail(ctx, "storage_id", storage);
    audit::AddAuditDetail(ctx, "path", path);
  } else if (Audit) {
    (void)Audit(ctx, actorIDOf(r), "app_plugin.unlock", storage, path, clientip::Of(r));
  }
  kit::WriteJSON(w, 200, ordered{{"unlocked", true}});
}

}  // namespace tavmo::handlers::appadmin
