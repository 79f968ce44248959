// A migrated SQLite catalogue in a bench's folder with one enabled local
// storage, as the benches that read and write through the catalogue start
// from.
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
#include "catalogue/model/files.h"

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

}  // namespace tavmo::bench
