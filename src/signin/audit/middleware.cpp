#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "signin/auth/user.h"
#include "base/log.h"
#include "base/time.h"
#include "edge/clientip/clientip.h"
#include "catalogue/model/apps.h"

namespace tavmo::audit {
namespace {

// Records the status of the answer it passes on.
class auditRecorder final : public http::ResponseWriter {
 public:
  explicit auditRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (!wroteHeader) {
      this->status = status;
      wroteHeader = true;
    }
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    if (!wroteHeader) {
      status = 200;
      wroteHeader = true;
    }
    return w_.Write(data);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }

  int status = 200;
  bool wroteHeader = false;

 private:
  http::ResponseWriter& w_;
};

void auditWrite(db::AuditStore& store, http::Request& r, const std::string& path, const AuditDetail* d,
                int status) {
  ChangeRequest c;
  c.method = r.method;
  c.path = path;
  std::string id = r.PathValue("id");
  std::string name = r.PathValue("name");
  c.id = id;
  c.name = name;
  c.status = status;
  c.detail = d;
  c.account = auth::UserFrom(r.Context());
  c.ip = clientip::Of(r);
  c.door = "api";
  if (auto row = ChangeRow(r.Context(), c)) InsertDetached(store, *row, "audit middleware insert failed");
}

}  // namespace

std::optional<model::AuditEntry> ChangeRow(const base::Context& ctx, const ChangeRequest& c) {
  if (c.status < 200 || c.status > 299 || Skipped(c.detail)) return std::nullopt;
  bool door = c.path.starts_with("/api/ai/admin");
  PathAction pa = door ? AIAdminAction(c.method, c.path, c.id, c.name) : ActionForPath(c.method, c.path, c.id, c.name);
  auto [act, act_type] = Action(c.detail);
  std::string action = pa.Action;
  std::string type = pa.TargetType;
  if (!act.empty()) {
    action = DoorAction(act, door);
    type = act_type;
  }
  if (action.empty()) return std::nullopt;

  model::AuditEntry row;
  row.Action = action;
  row.TargetType = type;
  row.IP = c.ip;
  row.CreatedAt = base::Now();
  if (c.account != nullptr && c.account->ID > 0) row.UserID = c.account->ID;
  Metadata meta = Into(c.detail, nullptr);
  auto [target, with_target] = ApplyTarget(c.detail, pa.TargetID, std::move(meta));
  row.TargetID = std::move(target);
  row.Metadata = MetadataText(StampTokenDoor(ctx, std::move(with_target), c.door));
  return row;
}

void InsertDetached(db::AuditStore& store, const model::AuditEntry& row, std::string_view failure_message) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto st = store.InsertAuditEntry(ctx, row);
  cancel();
  if (!st) base::DefaultLogger().Warn(failure_message, {{"action", row.Action}, {"err", st.error()}});
}

http::Middleware AuditMiddleware(std::shared_ptr<db::AuditStore> store) {
  if (!store) return [](http::Handler next) { return next; };
  return [store](http::Handler next) -> http::Handler {
    return [store, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string path = r.url.path;
      if (!ShouldAudit(r.method, path) || DetailFrom(r.Context()) != nullptr) {
        next(w, r);
        return;
      }
      auto [ctx, detail] = WithAuditDetail(r.Context());
      http::Request inner = r.WithContext(ctx);
      auditRecorder rec(w);
      next(rec, inner);
      auditWrite(*store, inner, path, detail.get(), rec.status);
    };
  };
}

}  // namespace tavmo::audit
