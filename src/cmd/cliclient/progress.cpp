#include "cmd/cliclient/progress.h"

#include <utility>

namespace tavmo::cliclient {

namespace {
inline const base::ValueKey<ByteProgress> progressKey{"cliclient.progress"};
inline const base::ValueKey<OpProgress> opProgressKey{"cliclient.op_progress"};
}  // namespace

base::Context WithByteProgress(const base::Context& ctx, ByteProgress fn) {
  return base::WithValue(ctx, progressKey, std::move(fn));
}

const ByteProgress* ByteProgressOf(const base::Context& ctx) {
  const ByteProgress* fn = base::Value(ctx, progressKey);
  return fn != nullptr && *fn ? fn : nullptr;
}

base::Context WithOpProgress(const base::Context& ctx, OpProgress fn) {
  return base::WithValue(ctx, opProgressKey, std::move(fn));
}

const OpProgress* OpProgressOf(const base::Context& ctx) {
  const OpProgress* fn = base::Value(ctx, opProgressKey);
  return fn != nullptr && *fn ? fn : nullptr;
}

}  // namespace tavmo::cliclient
