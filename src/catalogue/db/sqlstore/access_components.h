// The shared sign-in and access components as this store wires them:
// the store's handle, "?" marks, CatalogueTime, the store's own GetUser,
// and the locking read of OAuth records on MySQL. Cheap to make per call.
#pragma once

#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/login_marks.h"
#include "catalogue/db/oauth_records.h"
#include "catalogue/db/tenant_auth.h"

namespace tavmo::db::sqlstore {

TenantAuthSQL tenantAuth(const Store& s);
MCPOAuthSQL mcpOAuth(const Store& s);
OIDCIdentitySQL oidcIdentity(Store& s);
LoginThrottleSQL loginThrottle(const Store& s);
CaptchaMarkSQL captchaMarks(const Store& s);

}  // namespace tavmo::db::sqlstore
