#include "protocols/protofs/protofs.h"

namespace tavmo::protofs {

base::Status Prepare(Services& s, std::string_view pkg, int64_t max_spool) {
  if (!s.Auth || !s.Store || !s.Resolver || !s.Body) {
    return base::Fail(base::Error(std::string(pkg) + ": Store, Auth, Resolver and Body are required"));
  }
  return callerfs::Prepare(s, pkg, max_spool);
}

}  // namespace tavmo::protofs
