// The read side of the operations queue: rows of the pending_ops table read
// by id, listed for a viewer and found as the newest of a kind, each shaped
// for callers and worded in the reader's language. What only the runner
// knows of a row it is running (live progress, a wait on a row gate) is
// added by the function given at construction.
//
// Safe for concurrent use; the setters are called once while the server is
// assembled, before the first read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/ops/op.h"

namespace tavmo::db {
class Store;
}  // namespace tavmo::db

namespace tavmo::ops {

// The visibility of a listing.
struct Viewer {
  bool All = false;
  std::vector<int64_t> StorageIDs;
  std::string Tenant;
  bool Own = false;
  int64_t Actor = 0;
};

using Decorator = std::function<void(const base::Context&, std::vector<Op>&)>;
using AdminTest = std::function<bool(const base::Context&)>;

class Queries {
 public:
  using Attach = std::function<void(Op&)>;
  Queries(std::shared_ptr<db::Store> store, Attach running);

  void SetDecorator(Decorator d);
  void SetAdminTest(AdminTest t);

  // An id no row has fails with db::ErrNotFound.
  base::Result<Op> Get(const base::Context& ctx, int64_t id) const;
  // Newest first, at most 200 rows.
  base::Result<std::vector<Op>> ListFor(const base::Context& ctx, std::string_view status, const Viewer& v) const;
  // The newest row of kind whose dest is tenant (onlyActive: pending or
  // running); none when there is no such row.
  base::Result<std::optional<Op>> Latest(const base::Context& ctx, std::string_view kind, std::string_view tenant,
                                         bool onlyActive) const;

 private:
  void finish(const base::Context& ctx, std::vector<Op>& ops) const;

  std::shared_ptr<db::Store> store_;
  Attach running_;
  Decorator decorator_;
  AdminTest mayAdminister_;
};

}  // namespace tavmo::ops
