// Login throttle rows and captcha marks, handed to the shared components.
#include "catalogue/db/sqlstore/access_components.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<std::optional<model::LoginThrottle>> Store::GetLoginThrottle(const base::Context& ctx,
                                                                          std::string_view scope,
                                                                          std::string_view subject) {
  return loginThrottle(*this).GetLoginThrottle(ctx, scope, subject);
}
base::Result<void> Store::SaveLoginThrottle(const base::Context& ctx, const model::LoginThrottle& throttle) {
  return loginThrottle(*this).SaveLoginThrottle(ctx, throttle);
}
base::Result<bool> Store::SwapLoginThrottle(const base::Context& ctx, const std::optional<model::LoginThrottle>& seen,
                                            const model::LoginThrottle& next) {
  return loginThrottle(*this).SwapLoginThrottle(ctx, seen, next);
}
base::Result<bool> Store::DeleteLoginThrottle(const base::Context& ctx, std::string_view scope,
                                              std::string_view subject) {
  return loginThrottle(*this).DeleteLoginThrottle(ctx, scope, subject);
}
base::Result<std::vector<model::LoginThrottle>> Store::ListLoginThrottles(const base::Context& ctx,
                                                                          std::string_view scope,
                                                                          OptTime locked_after, int64_t limit) {
  return loginThrottle(*this).ListLoginThrottles(ctx, scope, locked_after, limit);
}
base::Result<std::vector<model::LoginThrottle>> Store::LoadLoginThrottles(const base::Context& ctx, Time since,
                                                                          int64_t limit) {
  return loginThrottle(*this).LoadLoginThrottles(ctx, since, limit);
}
base::Result<int64_t> Store::PruneLoginThrottles(const base::Context& ctx, Time before) {
  return loginThrottle(*this).PruneLoginThrottles(ctx, before);
}

base::Result<std::optional<int64_t>> Store::CaptchaMarkUntil(const base::Context& ctx, std::string_view key) {
  return captchaMarks(*this).CaptchaMarkUntil(ctx, key);
}
base::Result<bool> Store::AddCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires,
                                         int64_t now) {
  return captchaMarks(*this).AddCaptchaMark(ctx, key, expires, now);
}
base::Result<void> Store::PutCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires) {
  return captchaMarks(*this).PutCaptchaMark(ctx, key, expires);
}
base::Result<int64_t> Store::PruneCaptchaMarks(const base::Context& ctx, int64_t now) {
  return captchaMarks(*this).PruneCaptchaMarks(ctx, now);
}

}  // namespace tavmo::db::sqlstore
