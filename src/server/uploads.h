// The quota service the file manager's writes consult: usage and quota of
// the catalogue, and the per-file upload limit of the account's rules.
#pragma once

#include <memory>

#include "db/store.h"
#include "quota/quota.h"

namespace tavmo::server {

std::shared_ptr<quota::Service> NewUploadQuota(std::shared_ptr<db::Store> store);

}  // namespace tavmo::server
