// A migrated SQLite catalogue in a bench's folder with one enabled local
// storage, and a file manager over it, as the file manager benches start from.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/time.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "httpapi/handlers/fm/manager.h"
#include "catalogue/model/files.h"
#include "catalogue/model/accounts.h"
#include "backends/storage/drivers/local/local.h"

namespace tavmo::bench {

struct Catalogue {
  std::shared_ptr<db::Store> store;
  model::Storage storage;  // "bench", local, mounted at /bench
};

inline std::optional<Catalogue> OpenCatalogue(const base::Context& ctx, const std::filesystem::path& dir) {
  db::sqlite::Driver d;
  auto sdb = d.Open(ctx, (dir / "instance.sqlite").string());
  if (!sdb || !db::Migrate(ctx, d, *sdb)) {
    std::fprintf(stderr, "catalogue not ready\n");
    return std::nullopt;
  }
  auto store = d.NewStore(*sdb);
  if (!store) return std::nullopt;
  model::Storage st;
  st.Name = "bench";
  st.Driver = "local";
  st.MountPath = "/bench";
  st.SyncMode = "poll";
  st.Enabled = true;
  st.LastSyncAt = base::Now();
  auto made = (*store)->CreateStorage(ctx, st);
  if (!made) return std::nullopt;
  return Catalogue{*store, *made};
}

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
