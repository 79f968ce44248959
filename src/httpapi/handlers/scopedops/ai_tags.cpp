// Tags of one file or folder for AI clients, through the file manager's
// tag service.
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

base::Result<aiTagsResult> AIOps::Tags(const base::Context& ctx, std::string_view path,
                                       const std::optional<std::vector<aiTagItem>>& set) const {
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr || user->ID <= 0) return base::Fail(kErrAccessDenied);
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  // Not a fault of the server: the caller named something that has no tags.
  if (rel.empty()) return base::Fail(deniedErr("a storage root carries no tags - name a file or folder", kErrBadRequest));
  if (!tags_) return base::Fail(deniedErr("tags are not available on this server", storage::ErrUnsupported));
  auto box = syncer();
  model::Node node = TRY(fm::CatalogueOnDemand(ctx, store_.get(), resolver_, &box->sync, st.ID, rel));
  int level = tags_->Level(ctx, node);
  aiTagsResult out;
  out.path = aiAddress(st.Name, rel);
  out.can_edit_team = level > kit::kLevelViewer;
  if (set) {
    if (!auth::TokenAllows(ctx, "write")) return base::Fail(deniedErr("token missing scope: write", kErrAccessDenied));
    auto replaced = tags_->Replace(ctx, node, level, *set);
    if (!replaced) {
      if (tags_->TeamRefusal(replaced.error())) {
        return base::Fail(deniedErr(replaced.error().message(), kErrAccessDenied));
      }
      return base::Fail(replaced.error());
    }
    out.tags = std::move(*replaced);
    return out;
  }
  out.tags = TRY(tags_->Visible(ctx, node));
  return out;
}

bool AIOps::badTagInput(const base::Error& err) const { return tags_ && tags_->BadInput(err); }

}  // namespace tavmo::handlers::scopedops
