#include "catalogue/model/apps.h"

namespace tavmo::model {

bool AppPluginLock::Live(base::Time now) const { return !Until || now < *Until; }

int64_t ReplicaInitialCopy::Done() const { return Copied + Present + Excluded + Failed; }

}  // namespace tavmo::model
