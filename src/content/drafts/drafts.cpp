#include "content/drafts/drafts.h"

#include "base/strings.h"
#include "lib/crypto/random.h"

namespace tavmo::drafts {

base::Result<std::string> NewKey() {
  auto raw = crypto::RandomBytes(8);
  if (!raw) return base::Fail(raw.error());
  return base::HexEncode(*raw);
}

}  // namespace tavmo::drafts
