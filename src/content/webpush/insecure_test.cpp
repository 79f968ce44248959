// Test programs only: the policy that admits receivers on loopback.
#include "content/webpush/webpush.h"

namespace tavmo::webpush {

Policy PolicyForTests::Insecure() {
  Policy p;
  p.insecure_ = true;
  return p;
}

}  // namespace tavmo::webpush
