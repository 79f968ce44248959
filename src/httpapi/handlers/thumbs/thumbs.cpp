#include "httpapi/handlers/thumbs/thumbs.h"
#include "catalogue/db/store.h"

#include <fcntl.h>

#include "catalogue/db/tenant_hosts.h"
#include "kit/regfile/regfile.h"
#include "kit/syspath/syspath.h"
#include "lib/http/answers.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/filekit/paths.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::thumbs {

namespace {

constexpr size_t kCopyChunk = 32768;

class signerForListings final : public filekit::ThumbURLSigner {
 public:
  explicit signerForListings(std::shared_ptr<thumb::Signer> s) : s_(std::move(s)) {}
  std::string QueryFor(int64_t node_id, int64_t storage_id) override {
    return s_ ? s_->QueryFor(node_id, storage_id) : std::string();
  }

 private:
  std::shared_ptr<thumb::Signer> s_;
};

}  // namespace

base::Result<int64_t> copyFileToResponse(http::ResponseWriter& w, base::File& f) {
  if (auto size = f.Size()) w.Header().Set("Content-Length", std::to_string(*size));
  std::string buf(kCopyChunk, '\0');
  int64_t written = 0;
  for (;;) {
    auto n = f.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return written;
    if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) return base::Fail(st.error());
    written += static_cast<int64_t>(*n);
  }
}

void Thumb::Serve(http::ResponseWriter& w, http::Request& r) {
  auto id = filekit::ParseID(r.PathValue("id"));
  if (!id) {
    http::Error(w, "bad id", 400);
    return;
  }
  if (!authorize(w, r, *id)) return;
  if (Store) {
    auto row = Store->GetThumbnail(r.Context(), *id);
    if (row && row->State == "ready") {
      auto f = regfile::OpenFile(CacheDir + "/" + std::to_string(*id) + ".jpg", O_RDONLY);
      if (!f) {
        http::Error(w, "missing", 404);
        return;
      }
      w.Header().Set("Content-Type", "image/jpeg");
      w.Header().Set("Cache-Control", "private, max-age=86400");
      (void)copyFileToResponse(w, **f);
      (void)(*f)->Close();
      return;
    }
  }
  http::Error(w, "not ready", 404);
}

bool Thumb::authorize(http::ResponseWriter& w, http::Request& r, int64_t node_id) {
  const base::Context& ctx = r.Context();
  std::string exp = r.QueryValue("exp"), ten = r.QueryValue("ten"), sig = r.QueryValue("sig");
  if (Signer && Signer->VerifyIn(node_id, exp, ten, sig)) {
    int64_t tenant = filekit::ParseID(ten).value_or(0);
    if (tenant <= 0) return true;
    if (Store) {
      auto n = Store->GetNode(ctx, node_id);
      if (n && db::StampStands(ctx, *Store, tenant, n->StorageID)) return true;
    }
    http::Error(w, "not ready", 404);
    return false;
  }
  if (auth::UserFrom(ctx) == nullptr) {
    http::Error(w, "unauthorized", 401);
    return false;
  }
  std::optional<model::Node> node;
  if (Store) {
    if (auto n = Store->GetNode(ctx, node_id)) node = std::move(*n);
  }
  if (!node || node->DeletedAt || syspath::SealedFor(node->Path, auth::UserFrom(ctx)->ID)) {
    http::Error(w, "not ready", 404);
    return false;
  }
  if (auto scope = kit::ConfinedScope(ctx); scope && !scope->CanAccessStorage(node->StorageID)) {
    http::Error(w, "not ready", 404);
    return false;
  }
  if (auto root = filekit::CallerRoot(ctx)) {
    auto st = Store->GetStorage(ctx, node->StorageID);
    if (!st || !root->Within(st->Name, node->Path)) {
      http::Error(w, "not ready", 404);
      return false;
    }
  }
  if (!filekit::ACLAllowID(ctx, ACL.get(), Store.get(), node->StorageID, kit::CleanRel(node->Path), kit::kLevelViewer)) {
    http::Error(w, "forbidden", 403);
    return false;
  }
  return true;
}

std::shared_ptr<filekit::ThumbURLSigner> ListingSigner(std::shared_ptr<thumb::Signer> s) {
  return std::make_shared<signerForListings>(std::move(s));
}

void RegisterThumb(routes::HandlerSet& set, std::shared_ptr<Thumb> t) {
  set.Set("Thumb.Serve", [t](http::ResponseWriter& w, http::Request& r) { t->Serve(w, r); });
}

}  // namespace tavmo::handlers::thumbs
