#include "server/assoc_wiring.h"
#include "catalogue/db/store.h"

#include <string>
#include <utility>

#include "content/onlyoffice/service.h"
#include "httpapi/handlers/filetypesadmin/filetypesadmin.h"

namespace tavmo::server {

namespace {

class assocThumbs final : public thumb::AppThumbs {
 public:
  assocThumbs(std::shared_ptr<const assoc::Service> svc, std::shared_ptr<thumb::AppThumbs> draws)
      : svc_(std::move(svc)), draws_(std::move(draws)) {}

  std::optional<Limits> AppLimits(std::string_view app) override {
    return draws_ ? draws_->AppLimits(app) : std::nullopt;
  }
  base::Result<std::string> DrawThumbnail(const base::Context& ctx, const thumb::Handler& h,
                                          const thumb::DrawRequest& req) override {
    if (!draws_) return base::Fail(thumb::drawError({h.App, "failed", 0, base::Error("no app runtime draws thumbnails")}));
    return draws_->DrawThumbnail(ctx, h, req);
  }
  thumb::Chain ThumbChain(const base::Context& ctx, std::string_view name, std::string_view mime) override {
    return svc_->Chain(ctx, assoc::kThumbnail, name, mime);
  }

 private:
  std::shared_ptr<const assoc::Service> svc_;
  std::shared_ptr<thumb::AppThumbs> draws_;
};

}  // namespace

std::shared_ptr<assoc::Service> NewAssoc(std::shared_ptr<db::Store> store,
                                         std::shared_ptr<const assoc::EngineSource> apps) {
  if (!apps) return nullptr;
  auto svc = std::make_shared<assoc::Service>(std::move(store), [] { return base::Now(); });
  // The registry also offers its apps' viewers and thumbnail drawers.
  if (auto src = std::dynamic_pointer_cast<const assoc::Source>(apps)) {
    svc->SetSource(std::move(src));
  } else {
    svc->SetEngineSource(std::move(apps));
  }
  svc->SetBuiltinThumb([](std::string_view name, std::string_view mime) { return thumb::BuiltinDraws(name, mime); });
  return svc;
}

void AttachOfficeTests(assoc::Service& svc, std::shared_ptr<onlyoffice::Service> ds,
                       std::shared_ptr<thumb::OfficeDrawer> drawer) {
  if (ds) {
    svc.SetOnlyOfficeOpen([ds](std::string_view, std::string_view) { return ds->EnabledCtx(base::Background()); });
    svc.SetOnlyOfficeEngine([ds] { return ds->EnabledCtx(base::Background()); });
  }
  if (drawer) {
    svc.SetOnlyOfficeThumb([drawer](std::string_view name, std::string_view mime) {
      return thumb::isOfficeKind(name, mime) && drawer->Ready(base::Background());
    });
  }
}

std::function<std::vector<engineHandler>(const base::Context&)> OfficeEngineChain(
    std::shared_ptr<const assoc::Service> svc) {
  return [svc = std::move(svc)](const base::Context& ctx) {
    std::vector<engineHandler> out;
    for (const assoc::Handler& h : svc->EngineChain(ctx, assoc::kOffice).On) out.push_back(engineHandler{h.ID, h.App});
    return out;
  };
}

std::shared_ptr<thumb::AppThumbs> AssocThumbs(std::shared_ptr<const assoc::Service> svc,
                                              std::shared_ptr<thumb::AppThumbs> draws) {
  return std::make_shared<assocThumbs>(std::move(svc), std::move(draws));
}

void WireFileTypes(routes::HandlerSet& set, std::shared_ptr<assoc::Service> svc, bool demo,
                   std::shared_ptr<officeBackends> office) {
  namespace ft = handlers::filetypesadmin;
  auto h = std::make_shared<ft::FileTypesAdmin>();
  h->Assoc = std::move(svc);
  h->Demo = demo;
  if (office) {
    h->EngineStates = [office](const base::Context& ctx) {
      std::map<std::string, ft::EngineBackendState> out;
      for (auto& [id, s] : office->States(ctx)) out[id] = ft::EngineBackendState{s.State, s.Error, s.Since};
      return out;
    };
    h->EnginesChanged = [office] { office->EnginesChanged(); };
  }
  ft::Register(set, std::move(h));
}

}  // namespace tavmo::server
