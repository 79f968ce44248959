#include "content/onlyoffice/rowsource.h"

#include "base/log.h"

namespace tavmo::onlyoffice {

std::shared_ptr<RowSource> RowSource::New(std::shared_ptr<external::Resolver> rows, secretbox::Box box,
                                          std::string name) {
  std::shared_ptr<RowSource> s(new RowSource());
  s->rows_ = std::move(rows);
  s->box_ = std::move(box);
  s->name_ = std::move(name);
  return s;
}

std::string RowSource::open(const std::string& sealed) {
  std::lock_guard lock(mu_);
  if (haveOpened_ && sealed == sealed_) return opened_;
  sealed_ = sealed;
  opened_.clear();
  haveOpened_ = true;
  auto secret = box_.Open(sealed);
  if (!secret) {
    // The secret is never logged, nor is its sealed form.
    base::DefaultLogger().Warn("document server settings: the signing secret does not open; editing stays off",
                               {{"name", name_}, {"err", secret.error().message()}});
    return "";
  }
  opened_ = std::string(secret->view());
  return opened_;
}

RowValues RowSource::Get(const base::Context& ctx) {
  external::Settings s = external::Get(rows_.get(), ctx, name_);
  RowValues v;
  v.Enabled = s.Enabled;
  v.CallbackURL = s.CallbackURL;
  v.InternalURL = s.InternalURL;
  v.EditorLang = s.EditorLang;
  if (!s.Enabled) return v;
  v.URL = s.URL;
  if (!s.Secret.empty()) v.Secret = open(s.Secret);
  return v;
}

void RowSource::AttachTo(Service& service) {
  // The service keeps the source alive; the source holds nothing of it.
  std::shared_ptr<RowSource> self = shared_from_this();
  auto values = [self](const base::Context& ctx) { return self->Get(ctx); };
  service.Live = [values](const base::Context& ctx) {
    RowValues v = values(ctx);
    return LiveSettings{v.URL, v.Secret};
  };
  service.LiveCallbackURL = [values](const base::Context& ctx) { return values(ctx).CallbackURL; };
  service.LiveInternalURL = [values](const base::Context& ctx) { return values(ctx).InternalURL; };
  service.LiveEditorLang = [values](const base::Context& ctx) { return values(ctx).EditorLang; };
}

}  // namespace tavmo::onlyoffice
