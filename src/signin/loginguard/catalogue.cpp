// The catalogue store as the login guard's store.
#include "catalogue/db/store.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::loginguard {

namespace {

class catalogueStore final : public Store {
 public:
  explicit catalogueStore(std::shared_ptr<db::Store> s)
      : s_(std::move(s)), changes_(std::dynamic_pointer_cast<db::ChangeWatch>(s_)) {}
  std::optional<db::ChangeCounts> Changes(const base::Context& ctx) override {
    if (!changes_) return std::nullopt;
    return changes_->Changes(ctx);
  }
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_->GetSetting(ctx, key);
  }
  base::Status UpsertSetting(const base::Context& ctx, std::string_view key, std::string_view value) override {
    return s_->UpsertSetting(ctx, key, value);
  }
  base::Status SaveLoginThrottle(const base::Context& ctx, const model::LoginThrottle& t) override {
    return s_->SaveLoginThrottle(ctx, t);
  }
  base::Result<std::optional<model::LoginThrottle>> GetLoginThrottle(const base::Context& ctx, std::string_view scope,
                                                                     std::string_view subject) override {
    return s_->GetLoginThrottle(ctx, scope, subject);
  }
  base::Result<bool> SwapLoginThrottle(const base::Context& ctx, const std::optional<model::LoginThrottle>& seen,
                                       const model::LoginThrottle& next) override {
    return s_->SwapLoginThrottle(ctx, seen, next);
  }
  base::Result<bool> DeleteLoginThrottle(const base::Context& ctx, std::string_view scope,
                                         std::string_view subject) override {
    return s_->DeleteLoginThrottle(ctx, scope, subject);
  }
  base::Result<std::vector<model::LoginThrottle>> ListLoginThrottles(const base::Context& ctx, std::string_view scope,
                                                                     std::optional<base::Time> locked_after,
                                                                     int64_t limit) override {
    return s_->ListLoginThrottles(ctx, scope, locked_after, limit);
  }
  base::Result<std::vector<model::LoginThrottle>> LoadLoginThrottles(const base::Context& ctx, base::Time since,
                                                                     int64_t limit) override {
    return s_->LoadLoginThrottles(ctx, since, limit);
  }
  base::Result<int64_t> PruneLoginThrottles(const base::Context& ctx, base::Time before) override {
    return s_->PruneLoginThrottles(ctx, before);
  }
  base::Status InsertAuditEntry(const base::Context& ctx, const model::AuditEntry& e) override {
    return s_->InsertAuditEntry(ctx, e);
  }

 private:
  std::shared_ptr<db::Store> s_;
  std::shared_ptr<db::ChangeWatch> changes_;
};

}  // namespace

std::shared_ptr<Store> CatalogueStore(std::shared_ptr<db::Store> s) {
  if (!s) return nullptr;
  return std::make_shared<catalogueStore>(std::move(s));
}

}  // namespace tavmo::loginguard
