#include "server/uploads.h"

#include "catalogue/db/store_hooks.h"
#include "access/perm/loader.h"

namespace tavmo::server {

namespace {

// The rule settings of an account, from the permission loader.
class uploadRules final : public db::RuleSettingsSource {
 public:
  explicit uploadRules(std::shared_ptr<perm::Loader> loader) : loader_(std::move(loader)) {}
  base::Result<model::PermRuleSettings> RuleSettings(const base::Context& ctx, const model::User& account) override {
    auto r = TRY(loader_->Load(ctx, &account));
    if (!r || r->admin()) return model::PermRuleSettings{};
    return r->Settings;
  }

 private:
  std::shared_ptr<perm::Loader> loader_;
};

}  // namespace

std::shared_ptr<quota::Service> NewUploadQuota(std::shared_ptr<db::Store> store) {
  auto rules = std::make_shared<uploadRules>(perm::NewLoader(store));
  return std::make_shared<quota::Service>(store, rules);
}

}  // namespace tavmo::server
