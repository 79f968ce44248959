// The server's tenant-domain service: adding and checking tenants' own
// domains, telling a tenant's administrators when one is suspended or
// restored, and keeping what the server's own certificate requests came
// to for the tenants' pages.
#pragma once

#include <memory>

#include "base/log.h"
#include "catalogue/db/store_fwd.h"
#include "content/notify/service.h"
#include "edge/config/config.h"
#include "httpapi/owntls/owntls.h"
#include "httpapi/tenantdomain/tenantdomain.h"

namespace tavmo::server {

// The service over the catalogue, with the public URL's host as the one
// platform host; its DNS server is TAVMO_DNS_SERVER (an IPv4 address with
// an optional port) when set, else the system's. notify may be null.
std::shared_ptr<tenantdomain::DomainService> NewDomainService(const config::Config& cfg,
                                                              std::shared_ptr<db::Store> store,
                                                              std::shared_ptr<notify::Notifications> notify,
                                                              base::Logger log);

// The own-TLS listener's per-host results, kept in status.
std::shared_ptr<owntls::Status> ACMEStatusSink(std::shared_ptr<tenantdomain::ACMEStatus> status);

}  // namespace tavmo::server
