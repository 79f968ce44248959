#include "catalogue/db/sqlstore/access_components.h"

#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {

TenantAuthSQL tenantAuth(const Store& s) { return TenantAuthSQL(s.db(), s.postgres()); }

MCPOAuthSQL mcpOAuth(const Store& s) {
  MCPOAuthSQL c;
  c.Pool = s.db();
  c.CurrentRead = s.mysql();
  return c;
}

OIDCIdentitySQL oidcIdentity(Store& s) {
  OIDCIdentitySQL c;
  c.Pool = s.db();
  c.GetUser = [&s](const base::Context& ctx, int64_t id) { return s.GetUser(ctx, id); };
  return c;
}

LoginThrottleSQL loginThrottle(const Store& s) {
  LoginThrottleSQL c;
  c.Pool = s.db();
  c.Time = &CatalogueTime;
  return c;
}

CaptchaMarkSQL captchaMarks(const Store& s) {
  CaptchaMarkSQL c;
  c.Pool = s.db();
  return c;
}

}  // namespace tavmo::db::sqlstore
