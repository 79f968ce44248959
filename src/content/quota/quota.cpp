#include "content/quota/quota.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "catalogue/db/not_found.h"
#include "signin/auth/user.h"
#include "catalogue/model/accounts.h"

namespace tavmo::quota {
namespace {

const base::ValueKey<int64_t> kOwnerKey{"quota.owner"};
const base::ValueKey<int64_t> kActorKey{"quota.actor"};
const base::ValueKey<bool> kExternalKey{"quota.external_upload"};

}  // namespace

base::Error ErrFileTooLarge() {
  return base::Error(std::string(kErrExceeded.message()) + ": the file is larger than your per-file upload limit")
      .WithSentinel(kErrExceeded)
      .WithPayload(FileTooLarge{});
}

bool IsFileTooLarge(const base::Error& err) { return base::As<FileTooLarge>(err) != nullptr; }

void to_json(nlohmann::json& j, const Snapshot& s) {
  j = nlohmann::json{{"used_bytes", s.UsedBytes},
                     {"quota_bytes", s.QuotaBytes},
                     {"percent_used", s.PercentUsed},
                     {"unlimited", s.Unlimited}};
}

base::Context WithOwner(const base::Context& ctx, int64_t account_id) {
  return base::WithValue(ctx, kOwnerKey, account_id);
}
base::Context WithActor(const base::Context& ctx, int64_t account_id) {
  return base::WithValue(ctx, kActorKey, account_id);
}
base::Context WithExternalUpload(const base::Context& ctx, bool external) {
  return base::WithValue(ctx, kExternalKey, external);
}

int64_t OwnerFrom(const base::Context& ctx) {
  if (const int64_t* owner = base::Value(ctx, kOwnerKey)) return *owner;
  if (const model::User* u = auth::UserFrom(ctx)) return u->ID;
  return 0;
}

int64_t ActorFrom(const base::Context& ctx) {
  if (const int64_t* actor = base::Value(ctx, kActorKey)) return *actor;
  if (ExternalUploadFrom(ctx)) return 0;
  return OwnerFrom(ctx);
}

bool ExternalUploadFrom(const base::Context& ctx) {
  const bool* external = base::Value(ctx, kExternalKey);
  return external != nullptr && *external;
}

Service::Service(std::shared_ptr<db::UsersStore> store, std::shared_ptr<db::RuleSettingsSource> rules)
    : store_(std::move(store)), rules_(std::move(rules)) {}

base::Status Service::CheckFile(const base::Context& ctx, int64_t account, int64_t size, int64_t growth) const {
  TRY(CheckFileSize(ctx, account, size));
  return CheckCanWrite(ctx, account, growth);
}

base::Status Service::CheckFileSize(const base::Context& ctx, int64_t account, int64_t size) const {
  if (!store_ || account <= 0 || size <= 0) return base::Ok();
  // The signed-in account is the one its request (or door session) was
  // let in as, so its rules are judged as every other right of it is;
  // another account is read.
  const model::User* user = auth::UserFrom(ctx);
  std::optional<model::User> read;
  if (user == nullptr || user->ID != account) {
    auto u = store_->GetUser(ctx, account);
    if (!u) return base::Ok();  // an account that cannot be read is not held back here
    read = std::move(*u);
    user = &*read;
  }
  if (!rules_) return base::Fail("quota: read upload limit: no permission rules are wired");
  auto settings = rules_->RuleSettings(ctx, *user);
  if (!settings) return base::Fail(base::Wrap(settings.error(), "quota: read upload limit"));
  if (settings->MaxUploadBytes && *settings->MaxUploadBytes < size) return base::Fail(ErrFileTooLarge());
  return base::Ok();
}

base::Status Service::CheckCanWrite(const base::Context& ctx, int64_t account, int64_t bytes) const {
  if (!store_ || account <= 0 || bytes <= 0) return base::Ok();
  auto u = store_->GetUserUsage(ctx, account);
  if (!u) {
    if (db::IsNotFound(u.error())) return base::Ok();
    return base::Fail(base::Wrap(u.error(), "quota: read usage"));
  }
  if (u->QuotaBytes > 0 && u->QuotaBytes - u->UsageBytes < bytes) return base::Fail(kErrExceeded);
  return base::Ok();
}

base::Status Service::AddUsage(const base::Context& ctx, int64_t account, int64_t bytes) const {
  if (!store_ || account <= 0 || bytes == 0) return base::Ok();
  return store_->IncrementUserUsage(ctx, account, bytes);
}

base::Status Service::SubUsage(const base::Context& ctx, int64_t account, int64_t bytes) const {
  if (!store_ || account <= 0 || bytes == 0) return base::Ok();
  return store_->IncrementUserUsage(ctx, account, -bytes);
}

base::Status Service::ChargeWrite(const base::Context& ctx, int64_t account, int64_t bytes) const {
  if (!store_ || account <= 0 || bytes == 0) return base::Ok();
  // The increment takes the account row first, so a second writer waits for
  // this transaction and then sees its bytes.
  TRY(store_->IncrementUserUsage(ctx, account, bytes));
  if (bytes < 0) return base::Ok();
  auto u = store_->GetUserUsage(ctx, account);
  if (!u) {
    if (db::IsNotFound(u.error())) return base::Ok();
    return base::Fail(base::Wrap(u.error(), "quota: read usage"));
  }
  if (u->QuotaBytes > 0 && u->UsageBytes > u->QuotaBytes) return base::Fail(kErrExceeded);
  return base::Ok();
}

base::Result<bool> Service::exists(const base::Context& ctx, int64_t account) const {
  auto u = store_->GetUser(ctx, account);
  if (u) return true;
  if (db::IsNotFound(u.error())) return false;
  return base::Fail(u.error());
}

base::Result<int64_t> Service::Recompute(const base::Context& ctx, int64_t account) const {
  if (!store_ || account <= 0) return int64_t{0};
  if (!TRY(exists(ctx, account))) return base::Fail(kErrUserNotFound);
  return store_->RecomputeUserUsage(ctx, account);
}

base::Status Service::SetQuota(const base::Context& ctx, int64_t account, int64_t bytes) const {
  // 0 means unlimited, so a negative quota must not quietly become it.
  if (bytes < 0) return base::Fail(base::Errorf("quota: a quota cannot be negative ({})", bytes));
  if (!store_) return base::Ok();
  if (!TRY(exists(ctx, account))) return base::Fail(kErrUserNotFound);
  return store_->SetUserQuota(ctx, account, bytes);
}

base::Result<Snapshot> Service::Get(const base::Context& ctx, int64_t account) const {
  Snapshot s;
  if (!store_) return s;
  auto u = store_->GetUserUsage(ctx, account);
  if (!u) {
    if (db::IsNotFound(u.error())) return base::Fail(kErrUserNotFound);
    return base::Fail(u.error());
  }
  s.UsedBytes = u->UsageBytes;
  s.QuotaBytes = u->QuotaBytes;
  s.Unlimited = u->QuotaBytes <= 0;
  if (!s.Unlimited && u->UsageBytes > 0) s.PercentUsed = double(u->UsageBytes) / double(u->QuotaBytes) * 100.0;
  return s;
}

}  // namespace tavmo::quota
