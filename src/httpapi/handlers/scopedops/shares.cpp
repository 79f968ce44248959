// Public share links through the core.
#include <fmt/format.h>

#include "base/strings.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "kit/pathkey/pathkey.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/scopedops/internal.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::scopedops {

namespace {

constexpr std::string_view kSharingOff = "sharing is not enabled on this server";

}  // namespace

std::string AIOps::storageBaseURL(const base::Context& ctx, int64_t storage_id) const {
  std::string base = tenants_ ? tenants_->ForStorage(ctx, storage_id) : publicURL_;
  return std::string(base::TrimRight(base, "/"));
}

base::Result<aiShareResult> AIOps::CreateShare(const base::Context& ctx, std::string_view path, bool pin, int days,
                                               int64_t max_downloads) const {
  if (!share_) return base::Fail(base::Error(std::string(kSharingOff)));
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("share target path required (cannot share a storage root)", kErrBadRequest));
  std::string address = aiAddress(st.Name, rel);
  auto node = store_->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/" + rel));
  if (!node || node->DeletedAt) {
    return base::Fail(base::Errorf("not indexed yet: {} - write or list it first so tavmo caches the entry", address));
  }
  if (auto refused = shares::PublicLinkRefusal(ctx, acl_.get(), store_.get(), st.ID, node->Path, "share.links"); !refused) {
    const base::Error& err = refused.error();
    if (const auto* lr = base::As<shares::LinkRefusal>(err); lr != nullptr && lr->verdict.ByPerm()) {
      return base::Fail(
          deniedErr(fmt::format("access denied: your account lacks the {} permission", lr->verdict.p), kErrAccessDenied));
    }
    if (base::Is(err, shares::kErrInsufficientPermission)) {
      return base::Fail(deniedErr(
          fmt::format("access denied: a public link to {} needs edit permission on it", address), kErrAccessDenied));
    }
    return base::Fail(err);
  }
  const model::User* user = auth::UserFrom(ctx);
  share::CreateOpts o;
  o.NodeID = node->ID;
  std::string made;
  if (pin) made = o.PIN = shares::RandomPIN(8);
  if (user != nullptr && user->ID > 0) o.CreatedBy = user->ID;
  o.CreatedVia = auth::TokenUserFrom(ctx);
  base::Time now = base::Now();
  if (days > 0) o.ExpiresAt = now + std::chrono::hours(24) * days;
  if (max_downloads > 0) o.MaxDownloads = max_downloads;
  if (std::string policy = shares::ApplyLinkPolicy(o, shares::LinkSettings(ctx, acl_.get()), now); !policy.empty()) made = policy;
  model::Share link = TRY(share_->Create(ctx, o));
  aiShareResult out;
  out.url = storageBaseURL(ctx, st.ID) + "/s/" + link.Token;
  out.token = link.Token;
  out.path = aiAddress(st.Name, base::Trim(node->Path, "/"));
  out.has_pin = link.HasPin || !link.PinHash.empty();
  out.pin = made;
  out.expires_at = link.ExpiresAt;
  out.max_downloads = link.MaxDownloads;
  bool folder = node->Type == model::NodeTypeDir;
  e2eRoots roots(*this);
  out.encrypted = roots.mark(ctx, st.ID, st.Name, rel, folder).first;
  out.download_command = aiDownloadCommand(out.url, made, node->Name, folder);
  return out;
}

base::Status AIOps::RevokeShare(const base::Context& ctx, std::string_view token) const {
  if (!share_) return base::Fail(base::Error(std::string(kSharingOff)));
  auto link = store_->GetShareByToken(ctx, token);
  if (link) {
    base::Status refused = shares::ShareRevokeRefusal(ctx, store_.get(), *link);
    if (refused) return store_->RevokeShare(ctx, link->ID);
    if (refused.error().message() != "share not found") {
      return base::Fail(deniedErr(refused.error().message(), kErrAccessDenied));
    }
  }
  return base::Fail(deniedErr("share not found", storage::ErrNotFound));
}

}  // namespace tavmo::handlers::scopedops
