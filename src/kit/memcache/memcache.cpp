#include "kit/memcache/memcache.h"

namespace tavmo::memcache {

bool Expired(base::Time at, base::Time now, base::Duration ttl) {
  if (ttl <= base::Duration::zero()) return false;
  return now - at > ttl;
}

}  // namespace tavmo::memcache
