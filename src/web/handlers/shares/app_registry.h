// What the share handlers ask of the app plug-in registry: the registry
// lives outside this layer, and the server hands the handlers an
// implementation of this interface when one runs. Without one, app links
// are answered as links whose app is not there.
//
// Implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"

namespace tavmo::handlers {

class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  // Wakes the plug-in soon with a note of why.
  virtual void WakeSoon(const base::Context& ctx, int64_t plugin_id, std::string_view note) = 0;
};

}  // namespace tavmo::handlers
