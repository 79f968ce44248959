// A file manager over the benches' catalogue (bench_store.h), as the file
// manager benches start from.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "bench_store.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "httpapi/handlers/fm/manager.h"
#include "catalogue/model/files.h"
#include "catalogue/model/accounts.h"
#include "backends/storage/drivers/local/local.h"

namespace tavmo::bench {

// A file manager whose every storage is the local folder `files`; null when
// the folder cannot be opened.
inline std::shared_ptr<handlers::fm::Manager> LocalManager(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                       const std::filesystem::path& files) {
  auto drv = std::make_shared<storage::local::Driver>();
  if (!drv->Init(ctx, storage::Config{{"path", files.string()}})) return nullptr;
  return handlers::fm::NewManager(
      store, [drv](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(drv); },
      std::make_shared<filebody::Resolver>(store, nullptr));
}

// The administrator the benches act as.
inline model::User AdminUser() {
  model::User user;
  user.ID = 1;
  user.Role = "admin";
  return user;
}

}  // namespace tavmo::bench
