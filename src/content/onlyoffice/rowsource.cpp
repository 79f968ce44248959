#include "content/onlyoffice/rowsource.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"

namespace tavmo::onlyoffice {
namespace {

constexpr auto kRowCacheLife = std::chrono::seconds(1);

std::string rowOption(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

}  // namespace

std::shared_ptr<RowSource> RowSource::New(std::shared_ptr<db::Store> store, secretbox::Box box, std::string name) {
  std::shared_ptr<RowSource> s(new RowSource());
  s->store_ = std::move(store);
  s->box_ = std::move(box);
  s->name_ = std::move(name);
  return s;
}

RowValues RowSource::read(const base::Context& ctx) const {
  RowValues v;
  if (!store_) return v;
  auto row = store_->GetExternalService(ctx, name_);
  if (!row) {
    if (!db::IsNotFound(row.error()))
      base::DefaultLogger().Warn("document server settings: reading the row failed",
                                 {{"name", name_}, {"err", row.error().message()}});
    return v;
  }
  if (row->Name.empty()) return v;
  nlohmann::json options = nlohmann::json::parse(row->OptionsJSON, nullptr, false);
  if (options.is_object()) {
    v.CallbackURL = rowOption(options, "callback_url");
    v.InternalURL = rowOption(options, "internal_url");
    v.EditorLang = rowOption(options, "editor_lang");
  }
  v.Enabled = row->Enabled;
  if (!row->Enabled) return v;
  v.URL = std::string(base::TrimRight(base::TrimSpace(row->URL), "/"));
  if (v.URL.empty() || row->SecretEnc.empty()) return v;
  auto secret = box_.Open(row->SecretEnc);
  if (!secret) {
    // The secret is never logged, nor is its sealed form.
    base::DefaultLogger().Warn("document server settings: the signing secret does not open; editing stays off",
                               {{"name", name_}, {"err", secret.error().message()}});
    return v;
  }
  v.Secret = std::string(secret->view());
  return v;
}

RowValues RowSource::Get(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!haveRead_ || now - readAt_ >= kRowCacheLife) {
    cached_ = read(ctx);
    readAt_ = now;
    haveRead_ = true;
  }
  return cached_;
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
