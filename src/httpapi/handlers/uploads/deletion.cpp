// Deletion links /x/{token}: a confirmation page, then the upload goes to
// its owner's trash, its public link is withdrawn and the link is spent.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "edge/basepath/basepath.h"
#include "kit/leafname/leafname.h"
#include "lib/http/answers.h"
#include "signin/auth/auth.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"
#include "httpapi/handlers/uploads/uploads.h"

namespace tavmo::handlers::uploads {

namespace {

int deletionStatus(std::string_view key) {
  if (key == "uploaddel_unknown") return 404;
  if (key == "uploaddel_gone") return 410;
  if (key == "uploaddel_refused") return 403;
  if (key == "uploaddel_busy") return 429;
  return 503;
}

struct deletionFound {
  model::UploadDeletion d;
  model::Node node;
};

// The record and node of the request's token, or the error page key.
std::variant<deletionFound, std::string> findDeletion(const http::Request& r, db::Store& store) {
  std::string token = shares::PathParam(r, "token");
  if (token.empty() || token.size() > 128) return std::string("uploaddel_unknown");
  const base::Context& ctx = r.Context();
  auto d = store.GetUploadDeletion(ctx, hashSecret(token));
  if (!d) {
    if (!db::IsNotFound(d.error())) {
      base::DefaultLogger().Error("upload deletion link: lookup failed", {{"err", d.error()}});
    }
    return std::string("uploaddel_unknown");
  }
  auto node = store.GetNode(ctx, d->NodeID);
  if (!node || node->DeletedAt || node->StorageID != d->StorageID ||
      !db::StampStands(ctx, store, d->TenantID, d->StorageID)) {
    return std::string("uploaddel_gone");
  }
  return deletionFound{*d, *node};
}

}  // namespace

webapp::PageRenderer* UploadDelete::pages() const {
  static const std::shared_ptr<webapp::PageRenderer> builtin = shares::NewDefaultPages(nullptr);
  return Templates ? Templates.get() : builtin.get();
}

void UploadDelete::error(http::ResponseWriter& w, const http::Request& r, std::string_view key) const {
  w.Header().Set("Cache-Control", "no-store");
  shares::RenderPublicError(w, r, pages(), Branding.get(), DefaultLocale, deletionStatus(key), key);
}

void UploadDelete::confirm(http::ResponseWriter& w, const http::Request& r, const model::UploadDeletion& d,
                           const model::Node& node) const {
  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  nlohmann::json vars = shares::PublicPageVars(p);
  vars["file"] = {{"name", leafname::Visible(node.Name)}};
  vars["form"] = {{"action", basepath::Path(r.Context(), r.url.path)}};
  w.Header().Set("Cache-Control", "no-store");
  webapp::TemplateTarget t{d.TenantID, tenanturl::RequestHost(&r), false, p.Lang, false};
  shares::WritePublicPage(w, r, pages(), t, "page.delete_confirm", 200, shares::PublicPageText(p, "uploaddel_title"), &vars, nullptr);
}

void UploadDelete::Page(http::ResponseWriter& w, http::Request& r) const {
  if (!limiter.allow(clientip::Of(r))) return error(w, r, "uploaddel_busy");
  auto found = findDeletion(r, *ops->Store());
  if (auto* key = std::get_if<std::string>(&found)) return error(w, r, *key);
  const auto& f = std::get<deletionFound>(found);
  confirm(w, r, f.d, f.node);
}

void UploadDelete::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!limiter.allow(clientip::Of(r))) return error(w, r, "uploaddel_busy");
  db::Store& store = *ops->Store();
  auto found = findDeletion(r, store);
  if (auto* key = std::get_if<std::string>(&found)) return error(w, r, *key);
  const auto f = std::get<deletionFound>(found);
  auto body = http::ReadBody(r, 16 << 10);
  if (!body || base::ParseQueryLenient(*body).Get("confirm") != "1") return confirm(w, r, f.d, f.node);

  const base::Context& rctx = r.Context();
  auto owner = store.GetUser(rctx, f.d.UserID);
  if (!owner || !auth::LoginBlockReason(rctx, &store, multiTenant, &*owner).empty()) {
    return error(w, r, "uploaddel_refused");
  }
  base::Context ctx = kit::AsTicketMinter(rctx, &store, multiTenant, *owner, nullptr);
  if (auto scope = kit::ConfinedScope(ctx); scope && !scope->CanAccessStorage(f.d.StorageID)) {
    return error(w, r, "uploaddel_gone");
  }
  auto st = store.GetStorage(ctx, f.d.StorageID);
  if (!st) return error(w, r, "uploaddel_gone");
  std::string target = st->Name + "://" + std::string(base::Trim(f.node.Path, "/"));
  auto resolved = ops->resolveStorage(ctx, target);
  if (!resolved) {
    return error(w, r, base::Is(resolved.error(), scopedops::kErrAccessDenied) ? "uploaddel_refused" : "uploaddel_gone");
  }
  if (resolved->storage.ID != st->ID) return error(w, r, "uploaddel_gone");
  if (auto del = ops->Delete(ctx, target); !del) {
    if (base::Is(del.error(), scopedops::kErrAccessDenied)) return error(w, r, "uploaddel_refused");
    if (base::Is(del.error(), scopedops::kErrNoStorage)) return error(w, r, "uploaddel_gone");
    base::DefaultLogger().Error("upload deletion link: delete failed",
                                {{"node_id", f.node.ID}, {"storage_id", st->ID}, {"err", del.error()}});
    return error(w, r, "uploaddel_failed");
  }
  if (f.d.ShareID > 0) {
    if (auto link = store.GetShareByID(ctx, f.d.ShareID); link && !link->RevokedAt) {
      if (auto revoked = store.RevokeShare(ctx, link->ID); !revoked) {
        base::DefaultLogger().Error("upload deletion link: link not revoked",
                                    {{"share_id", link->ID}, {"err", revoked.error()}});
      }
    }
  }
  if (auto spent = store.DeleteUploadDeletion(ctx, f.d.ID); !spent) {
    base::DefaultLogger().Error("upload deletion link: not spent", {{"id", f.d.ID}, {"err", spent.error()}});
  }
  model::AuditEntry a;
  a.UserID = owner->ID;
  a.Action = "uploader.file_delete";
  a.TargetType = "node";
  a.TargetID = std::to_string(f.node.ID);
  a.Metadata = model::RawJSON(nlohmann::json{{"target_name", f.node.Name}, {"via", "deletion_link"}}.dump());
  a.IP = clientip::Of(r);
  a.CreatedAt = base::Now();
  (void)store.InsertAuditEntry(ctx, a);

  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  nlohmann::json vars = shares::PublicPageVars(p);
  w.Header().Set("Cache-Control", "no-store");
  webapp::TemplateTarget t{f.d.TenantID, tenanturl::RequestHost(&r), false, p.Lang, false};
  shares::WritePublicPage(w, r, pages(), t, "page.delete_done", 200, shares::PublicPageText(p, "uploaddel_done_title"), &vars,
                  nullptr);
}

}  // namespace tavmo::handlers::uploads
