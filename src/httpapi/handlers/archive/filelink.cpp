// Single-file download links: one file, fetched once within at most a
// minute by any client, served by the file manager as the link's owner;
// every redemption and refusal is audited.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/answers.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::archive {

namespace {

// Keeps the first status written (200 for a body before any) and tells
// onHeader of it once.
class linkStatus final : public http::ResponseWriter {
 public:
  linkStatus(http::ResponseWriter& inner, std::function<void(int)> onHeader)
      : inner_(inner), onHeader_(std::move(onHeader)) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    note(status);
    inner_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    note(200);
    return inner_.Write(data);
  }
  base::Status WriteFile(int fd, int64_t off, int64_t len) override {
    note(200);
    return inner_.WriteFile(fd, off, len);
  }
  http::ResponseWriter* Unwrap() override { return &inner_; }
  int status() const { return status_; }

 private:
  void note(int status) {
    if (status_ != 0) return;
    status_ = status;
    if (onHeader_) onHeader_(status);
  }
  http::ResponseWriter& inner_;
  std::function<void(int)> onHeader_;
  int status_ = 0;
};

}  // namespace

http::Request asOwner(const http::Request& r, db::Store* store, bool multi_tenant, const model::User& account,
                      std::shared_ptr<const model::APIToken> token) {
  return r.WithContext(kit::AsTicketMinter(r.Context(), store, multi_tenant, account, std::move(token)));
}

int64_t Archive::hostProvider(const http::Request& r) const {
  if (!MultiTenant || !Store) return 0;
  auto p = Store->GetProviderByHost(r.Context(), tenanturl::RequestHost(&r));
  if (!p || !*p) return 0;
  return (*p)->ID;
}

void Archive::auditFileLink(const http::Request& r, const fileLink& link, std::string_view action,
                            std::string_view reason) const {
  if (!Store) return;
  model::AuditEntry e;
  e.UserID = link.OwnerID;
  e.Action = std::string(action);
  e.TargetType = "node";
  e.TargetID = link.NodeID != 0 ? std::to_string(link.NodeID) : "";
  e.IP = clientip::Of(r);
  nlohmann::json meta{{"target_name", link.Target}, {"storage_id", link.StorageID}};
  if (!reason.empty()) meta["reason"] = std::string(reason);
  if (link.TokenID != 0) meta["token_id"] = link.TokenID;
  e.Metadata = model::RawJSON(meta.dump());
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(r.Context()), base::seconds(5));
  (void)Store->InsertAuditEntry(ctx, e);
  cancel();
}

void Archive::mintFileLink(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& paths,
                           int64_t lifetime) const {
  if (!Tickets || !Files) {
    kit::WriteErrorText(w, 503, "download links unavailable");
    return;
  }
  if (paths.size() != 1) {
    kit::WriteErrorText(w, 400, "a download link names exactly one file");
    return;
  }
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr || user->ID <= 0) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  auto resolved = resolveStorage(ctx, 0, paths[0]);
  if (!resolved) {
    kit::WriteErrorText(w, 400, resolved.error().message());
    return;
  }
  auto [sid, rel] = *resolved;
  rel = std::string(base::Trim(base::CleanPath("/" + rel), "/"));
  if (rel.empty() || kit::PathHasDotDot(rel)) {
    kit::WriteErrorText(w, 400, "bad path");
    return;
  }
  if (syspath::SealedFor(rel, user->ID)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (!kit::OwnsStorage(w, r, sid, "storage")) return;
  if (!filekit::RootAllows(ctx, Store.get(), sid, rel)) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return;
  }
  if (!filekit::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, 1)) {
    kit::WriteErrorText(w, 403, "insufficient permission: " + paths[0]);
    return;
  }
  auto st = Store->GetStorage(ctx, sid);
  if (!st) {
    kit::WriteErrorText(w, 404, "storage not found");
    return;
  }
  int64_t nodeID = 0, size = 0;
  bool folder = false;
  if (auto node = Store->GetNodeByPath(ctx, sid, pathkey::Hash(sid, "/" + rel)); node && !node->DeletedAt) {
    nodeID = node->ID;
    size = node->Size;
    folder = node->Type == model::NodeTypeDir;
  } else {
    auto drv = StorageResolver ? StorageResolver(sid) : base::Result<storage::DriverPtr>(base::Fail("no resolver"));
    if (!drv || !*drv) {
      kit::WriteErrorText(w, 400, "bad storage");
      return;
    }
    auto obj = (*drv)->Stat(ctx, rel);
    if (!obj) {
      if (base::Is(obj.error(), storage::ErrNotFound)) {
        kit::WriteErrorText(w, 404, "not found");
      } else {
        kit::WriteErrorText(w, 502, obj.error().message());
      }
      return;
    }
    size = obj->Size;
    folder = obj->Kind == storage::KindDir;
  }
  if (folder) {
    kit::WriteJSON(w, 409, nlohmann::json{{"error", "a folder cannot travel as one file - download it as an archive"},
                                     {"code", "IS_FOLDER"}});
    return;
  }
  int64_t ttl = lifetime >= 1 && lifetime < kFileLinkMaxSeconds ? lifetime : kFileLinkMaxSeconds;
  const model::APIToken* token = auth::TokenFrom(ctx);
  archiveTicket t;
  t.Name = std::string(base::PathBase(rel));
  t.Bytes = size;
  t.OwnerID = user->ID;
  t.TokenID = token ? token->ID : 0;
  t.ExpiresAt = base::Now() + std::chrono::seconds(ttl);
  t.File = fileLink{sid, rel, st->Name + "://" + rel, nodeID, user->ID, t.TokenID, hostProvider(r)};
  std::string name = t.Name;
  base::Time expires = t.ExpiresAt;
  auto minted = Tickets->mint(std::move(t));
  if (!minted) {
    kit::WriteErrorText(w, base::Is(minted.error(), kit::kErrTooManyTickets) ? 429 : 500, minted.error().message());
    return;
  }
  kit::WriteJSON(w, 200,
            nlohmann::json{{"url", "/z/" + *minted},
                           {"ticket", *minted},
                           {"name", name},
                           {"files", 1},
                           {"bytes", size},
                           {"expires_at", base::FormatRFC3339(expires)},
                           {"mode", "file"},
                           {"ttl_seconds", ttl}});
}

void Archive::redeemFileLink(http::ResponseWriter& w, http::Request& r, const std::string& text,
                             const archiveTicket& t) const {
  const fileLink& link = *t.File;
  if (!Files) {
    Tickets->release(text);
    http::Error(w, "download links unavailable", 503);
    return;
  }
  auto refuse = [&](int status, std::string_view message, std::string_view reason) {
    Tickets->consume(text);
    auditFileLink(r, link, "file.download_link_refused", reason);
    http::Error(w, message, status);
  };
  kit::TicketCaller who = kit::TicketMinter(r.Context(), Store.get(), MultiTenant, link.OwnerID, link.TokenID);
  if (!who.failure.empty() || !who.account) {
    refuse(403, "this download link is no longer valid", who.failure.empty() ? "account" : who.failure);
    return;
  }
  if (hostProvider(r) != link.HostProvider) {
    refuse(403, "this download link belongs to another address", "host");
    return;
  }
  http::Request owned = asOwner(r, Store.get(), MultiTenant, *who.account, who.token);
  const base::Context& ctx = owned.Context();
  auto st = Store->GetStorage(ctx, link.StorageID);
  if (!st || !st->Enabled || !kit::OwnsStorageQuiet(owned, link.StorageID)) {
    refuse(404, "not found", "storage");
    return;
  }
  if (!filekit::ACLAllowID(ctx, ACL.get(), Store.get(), link.StorageID, link.Path, 1)) {
    refuse(403, "you can no longer read this file", "acl");
    return;
  }
  linkStatus status(w, [&](int code) {
    if (code < 400) {
      auditFileLink(r, link, "file.download_link", "");
    } else if (code < 500) {
      auditFileLink(r, link, "file.download_link_refused", "stream-" + std::to_string(code));
    }
  });
  Files(status, owned, *st, link.Path);
  if (status.status() < 500) {
    Tickets->consume(text);
  } else {
    Tickets->release(text);
  }
}

}  // namespace tavmo::handlers::archive
