#include "content/officeengine/serve.h"

namespace tavmo::officeengine {

// The converter and layout modules need the WebAssembly system interface
// and the load-time translated back end, which this build does not have
// yet: a child says so in its Hello line and ends.
base::Result<std::unique_ptr<engine>> openEngine(const base::Context&, const ChildConfig&) {
  return base::Fail("office engine: the engine is not in this build");
}

}  // namespace tavmo::officeengine
