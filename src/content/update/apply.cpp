#include "content/update/service.h"

namespace tavmo::update {

base::Status Service::Apply(const base::Context&, const Release& target) {
  return base::Fail("installing " + target.Version + " in place is not available in this build yet");
}

}  // namespace tavmo::update
