// The clean-up of what an encrypted folder's plaintext past left on the
// server: thumbnails and extracted text of every file, and on request its
// kept versions and trash entries.
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/e2epolicyapi/recovery.h"
#include "httpapi/handlers/e2epolicyapi/shared.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "content/versioning/versioning.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/keyfile.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/request.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::e2epolicyapi {

bool E2E::e2eMayDropHistory(const base::Context& ctx, int64_t storage_id, std::string_view root) const {
  const model::User* me = auth::UserFrom(ctx);
  if (me == nullptr || me->ID <= 0 || !auth::TokenAllows(ctx, "delete") || !Store) return false;
  auto owner = encryptedRootOwner(ctx, storage_id, root);
  if (!(owner && *owner == me->ID) && me->Role != "admin") return false;
  auto st = Store->GetStorage(ctx, storage_id);
  if (!st) return false;
  return kit::aclCanStorage(ctx, ACL.get(), *st, std::string(base::Trim(root, "/")), "files.purge").ok;
}

base::Context E2E::e2eConversionContext(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                        bool convert, std::string_view head) const {
  if (!convert || !Store || !Drivers) return ctx;
  if (!head.starts_with(e2eformat::kContentMagic)) return ctx;
  const std::string rel(base::Trim(path, "/"));
  const auto cut = rel.rfind('/');
  const std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
  auto root = e2e::FindRoot(ctx, *Store, storage_id, parent);
  if (!root) return ctx;
  auto drv = Drivers(storage_id);
  if (!drv || !*drv) return ctx;
  std::string keyFile = root->empty() ? std::string(e2eformat::kKeyFileName)
                                      : *root + "/" + std::string(e2eformat::kKeyFileName);
  auto key = readSmall(ctx, **drv, keyFile);
  if (!key || !e2eformat::ConversionPending(*key)) return ctx;
  auto old = readHead(ctx, **drv, rel, e2eformat::kContentMagic.size());
  if (!old || old->empty() || old->starts_with(e2eformat::kContentMagic)) return ctx;
  if (!e2eMayDropHistory(ctx, storage_id, *root)) return ctx;
  return versioning::WithoutHistory(ctx);
}

base::Result<CleanupCounts> E2E::cleanUp(const base::Context& ctx, int64_t storage_id, std::string_view root,
                                         bool versions, bool trash) const {
  CleanupCounts n;
  const std::string rel(base::Trim(root, "/"));
  // A page of rows per query: a large folder, or a storage's top, is never
  // read whole.
  for (int64_t after = 0;;) {
    auto rows = TRY(Store->ListLiveNodesUnderPage(ctx, storage_id, rel, after, kCleanupNodePage));
    if (rows.empty()) break;
    after = rows.back().ID;
    for (const model::Node& node : rows) {
      if (node.Type != model::NodeTypeFile) continue;
      if (Thumbs) {
        Thumbs->Forget(ctx, node.ID);
        n.ThumbnailsDropped++;
      }
      if (Index && node.Name != e2eformat::kKeyFileName && Index->IndexNodeContent(ctx, node, "")) n.IndexCleared++;
      if (versions && Versions) {
        auto kept = Versions->List(ctx, node.ID);
        if (!kept) continue;
        for (const auto& v : *kept) n.VersionsDeleted += Versions->HardDeleteVersion(ctx, v.ID) ? 1 : 0;
      }
    }
    if (static_cast<int64_t>(rows.size()) < kCleanupNodePage) break;
  }
  if (trash && Trash) {
    // At a storage's top every trash entry of the storage was deleted
    // from inside the encrypted folder.
    const std::string prefix = rel + "/";
    std::vector<int64_t> noted;
    for (int64_t offset = 0;; offset += kCleanupTrashPage) {
      auto page = Trash->List(ctx, storage_id, kCleanupTrashPage, offset);
      if (!page || page->first.empty()) break;
      for (const auto& e : page->first) {
        std::string at = std::string(base::Trim(e.Path, "/")) + "/";
        if (rel.empty() || at.starts_with(prefix)) noted.push_back(e.ID);
      }
      if (offset + static_cast<int64_t>(page->first.size()) >= page->second) break;
    }
    for (int64_t id : noted) n.TrashPurged += Trash->PurgeOne(ctx, id) ? 1 : 0;
  }
  return n;
}

void E2E::Cleanup(http::ResponseWriter& w, http::Request& r) const {
  auto doc = kit::ReadJSONObject(r, kRecoveryBodyMax);
  auto flag = [&](const char* k) {
    auto it = doc->find(k);
    return it != doc->end() && it->is_boolean() && it->get<bool>();
  };
  auto wrongType = [&](const char* k, bool boolean) {
    auto it = doc->find(k);
    return it != doc->end() && !it->is_null() && (boolean ? !it->is_boolean() : !it->is_string());
  };
  if (!doc || wrongType("path", false) || wrongType("versions", true) || wrongType("trash", true)) {
    return kit::WriteBadJSON(w, r);
  }
  const bool versions = flag("versions"), trash = flag("trash");
  auto at = resolveDir(w, r, MemberText(*doc, "path"));
  if (!at) return;
  const base::Context& ctx = r.Context();
  auto root = e2e::FindRoot(ctx, *Store, at->storage.ID, at->rel);
  if (!root) return kit::WriteErrorText(w, 400, "not an encrypted folder");
  if (levelAt(ctx, at->storage, *root) < kit::kLevelEditor) return kit::WriteErrorText(w, 403, "insufficient permission");
  const model::User* me = auth::UserFrom(ctx);
  if (versions || trash) {
    if (!auth::AllowVerb(w, r, "delete")) return;
    auto owner = encryptedRootOwner(ctx, at->storage.ID, *root);
    bool mine = me != nullptr && me->ID > 0 && owner && *owner == me->ID;
    if (!mine && !(me != nullptr && me->ID > 0 && me->Role == "admin")) {
      return kit::WriteErrorText(w, 403,
                                 "only the folder's owner or an administrator can delete its versions or trash entries");
    }
    auto may = kit::aclCanStorage(ctx, ACL.get(), at->storage, *root, "files.purge");
    if (!may) {
      if (!may.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission");
      return;
    }
  }
  auto n = cleanUp(ctx, at->storage.ID, *root, versions, trash);
  if (!n) return kit::WriteErrorText(w, 500, n.error().message());

  model::AuditEntry e;
  if (me != nullptr && me->ID > 0) e.UserID = me->ID;
  e.Action = "e2e.folder_cleanup";
  e.TargetType = "node";
  if (!root->empty()) {
    auto node = Store->GetNodeByPath(ctx, at->storage.ID, pathkey::Hash(at->storage.ID, kit::NormalizeDBPath(*root)));
    if (node && !node->DeletedAt) e.TargetID = std::to_string(node->ID);
  }
  e.IP = clientip::Of(r);
  nlohmann::ordered_json meta{{"storage", at->storage.Name},     {"folder", *root},
                              {"versions", versions},            {"trash", trash},
                              {"versions_deleted", n->VersionsDeleted}, {"trash_purged", n->TrashPurged},
                              {"thumbnails_dropped", n->ThumbnailsDropped}, {"index_cleared", n->IndexCleared}};
  if (me != nullptr && !me->Email.empty()) meta["actor_email"] = me->Email;
  e.Metadata = meta.dump();
  (void)Store->InsertAuditEntry(ctx, e);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"versions_deleted", n->VersionsDeleted},
                                                {"trash_purged", n->TrashPurged},
                                                {"thumbnails_dropped", n->ThumbnailsDropped},
                                                {"index_cleared", n->IndexCleared}});
}

}  // namespace tavmo::handlers::e2epolicyapi
