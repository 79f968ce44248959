// The hooks a dialect-neutral catalogue component runs its statements
// through: the shared handle, the placeholder rewrite and the time binding.
// Components that embed it keep these as public fields; stateless and safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/nodes_under.h"
#include "catalogue/db/store_codecs.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

struct ComponentSQL {
  sql::DB Pool;
  PlaceholderHook Placeholders;                               // absent: "?" marks kept
  std::function<sql::Value(std::optional<base::Time>)> Time;  // absent: CatalogueTime

 protected:
  std::string q(std::string_view stmt) const { return Placeholders ? Placeholders(stmt) : std::string(stmt); }
  sql::Value t(std::optional<base::Time> v) const { return Time ? Time(v) : CatalogueTime(v); }
  // The statement's affected-row count; its failure or the count's is
  // "<label>: <cause>".
  static base::Result<int64_t> counted(const base::Result<sql::ExecResult>& res, std::string_view label) {
    if (!res) return base::Fail(base::Wrap(res.error(), label));
    auto n = res->RowsAffected();
    if (!n) return base::Fail(base::Wrap(n.error(), label));
    return *n;
  }
};

}  // namespace tavmo::db
