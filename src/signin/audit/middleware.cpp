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
  if (status < 200 || status > 299 || Skipped(d)) return;
  const model::User* account = auth::UserFrom(r.Context());
  std::string id = r.PathValue("id");
  std::string name = r.PathValue("name");
  bool door = path.starts_with("/api/ai/admin");
  PathAction pa = door ? AIAdminAction(r.method, path, id, name) : ActionForPath(r.method, path, id, name);
  auto [act, act_type] = Action(d);
  std::string action = pa.Action;
  std::string type = pa.TargetType;
  if (!act.empty()) {
    action = DoorAction(act, door);
    type = act_type;
  }
  if (action.empty()) return;

  model::AuditEntry row;
  row.Action = action;
  row.TargetType = type;
  row.IP = clientip::Of(r);
  row.CreatedAt = base::Now();
  if (account != nullptr && account->ID > 0) row.UserID = account->ID;
  Metadata meta = Into(d, nullptr);
  auto [target, with_target] = ApplyTarget(d, pa.TargetID, std::move(meta));
  row.TargetID = std::move(target);
  row.Metadata = MetadataText(StampTokenDoor(r.Context(), std::move(with_target), "api"));

  // Not the request's context: a client that went away must not cancel it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto st = store.InsertAuditEntry(ctx, row);
  cancel();
  if (!st) base::DefaultLogger().Warn("audit middleware insert failed", {{"action", action}, {"err", st.error()}});
}

}  // namespace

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
