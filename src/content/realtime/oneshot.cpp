#include "content/realtime/oneshot.h"

#include "base/strings.h"
#include "lib/crypto/random.h"

namespace tavmo::realtime {

base::Result<std::string> randToken() {
  auto raw = crypto::RandomBytes(32);
  if (!raw) return base::Fail(raw.error());
  return base::HexEncode(*raw);
}

}  // namespace tavmo::realtime
