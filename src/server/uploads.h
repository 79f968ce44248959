// The quota service the file manager's writes consult: usage and quota of
// the catalogue, and the per-file upload limit of the account's rules.
#pragma once

#include <memory>

#include "catalogue/db/store.h"
#include "content/quota/quota.h"

namespace tavmo::server {

std::shared_ptr<quota::Service> NewUploadQuota(std::shared_ptr<db::Store> store);

}  // namespace tavmo::server
