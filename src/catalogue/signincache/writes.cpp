#include <string_view>

#include "catalogue/db/store_records.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "catalogue/signincache/signincache.h"

namespace tavmo::signincache {
namespace {

// Whether an operation of a watched area may change what a sign-in reads:
// every one but the reads, a token's last-use time and a new session
// (which no kept answer can know of).
constexpr bool forgets(std::string_view name) {
  for (std::string_view read : {"Get", "List", "Count", "Search", "Find", "Has", "Is", "Lookup", "Resolve"})
    if (name.starts_with(read)) return false;
  return name != "TouchAPIToken" && name != "CreateSession";
}

// The transactions this thread is inside through any of these stores, and
// whether a write ran in them.
thread_local int tx_depth = 0;
thread_local bool tx_wrote = false;

}  // namespace

namespace detail {

void ForgettingWrites::wrote() {
  cache_->ForgetAll();
  if (tx_depth > 0) tx_wrote = true;
}

base::Result<void> ForgettingWrites::WithTx(const base::Context& ctx, const db::TxFunc& fn) {
  ++tx_depth;
  auto done = inner().WithTx(ctx, fn);
  if (--tx_depth == 0 && tx_wrote) {
    // Committed (or rolled back) now: an answer read inside it, before the
    // commit, is not kept past it.
    tx_wrote = false;
    cache_->ForgetAll();
  }
  return done;
}

#define TAVMO_SIGNINCACHE_WATCHED(name, R, params)                                               \
  base::Result<R> ForgettingWrites::name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) { \
    auto out = inner().name(ctx TAVMO_STORE_ARGS(params));                                      \
    if constexpr (forgets(#name)) wrote();                                                      \
    return out;                                                                                 \
  }
#define TAVMO_SIGNINCACHE_SKIP(name, R, params)
#include "catalogue/signincache/areas.inc"
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params) TAVMO_SIGNINCACHE_##area(name, R, params)
#define STORE_OP_NOCTX(area, name, R, params)
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
#undef TAVMO_SIGNINCACHE_SKIP
#undef TAVMO_SIGNINCACHE_WATCHED

}  // namespace detail
}  // namespace tavmo::signincache
