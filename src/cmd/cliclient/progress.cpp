#include "cmd/cliclient/progress.h"

#include <utility>

namespace tavmo::cliclient {

namespace {
inline const base::ValueKey<ByteProgress> progressKey{"cliclient.progress"};
}  // namespace

base::Context WithByteProgress(const base::Context& ctx, ByteProgress fn) {
  return base::WithValue(ctx, progressKey, std::move(fn));
}

const ByteProgress* ByteProgressOf(const base::Context& ctx) {
  const ByteProgress* fn = base::Value(ctx, progressKey);
  return fn != nullptr && *fn ? fn : nullptr;
}

}  // namespace tavmo::cliclient
