// The operator commands' own connection to the configured catalogue,
// without a server: the dialect registry, the database, and (when asked)
// the plain store, closed when the object goes.
#pragma once

#include <memory>

#include "base/error.h"
#include "catalogue/db/database.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "edge/config/config.h"

namespace tavmo::cmd {

class directCatalogue {
 public:
  // Registers the catalogue drivers and opens cfg's database, applies the
  // pending migrations as a starting server would (a fresh data folder
  // works at once), and makes the plain store; bare opens the database
  // alone (the migrate commands).
  static base::Result<std::unique_ptr<directCatalogue>> Open(const config::Config& cfg, bool bare = false);
  ~directCatalogue();
  directCatalogue(const directCatalogue&) = delete;
  directCatalogue& operator=(const directCatalogue&) = delete;

  const db::Database& database() const { return db_; }
  db::Store& store() const { return *store_; }

 private:
  directCatalogue() = default;
  db::Database db_;
  std::shared_ptr<db::Store> store_;
};

}  // namespace tavmo::cmd
