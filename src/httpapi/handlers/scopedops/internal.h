// What the core's files share: addresses, the plain-write gate target, the
// per-operation encryption-root lookup and the catalogue writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/time.h"
#include "content/e2e/e2e.h"
#include "content/writepath/writepath.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {

// "<storage>://<rel>" with rel trimmed of "/".
std::string aiAddress(std::string_view storage, std::string_view rel);
// A single encrypted file by its name: a last segment longer than ".tve"
// that ends in it, in any case.
bool aiEncryptedName(std::string_view rel);
// Milliseconds since the epoch; 0 for the zero time.
int64_t aiMillis(base::Time t);
writegate::Target aiPlainWrite(std::string_view rel);

// The end-to-end encrypted folders one operation meets, looked up once.
class AIOps::e2eRoots {
 public:
  explicit e2eRoots(const AIOps& ops);
  // Records folder as an encryption root for the rest of the operation.
  void rootIs(int64_t storage_id, std::string_view folder);
  // The folder itself or the nearest folder above it that is a root.
  std::optional<std::string> rootOf(const base::Context& ctx, int64_t storage_id, std::string_view folder);
  // (encrypted, address of the root): a folder that is a root is its own;
  // a file inside a root is encrypted there; else a ".tve" file is
  // encrypted with no root.
  std::pair<bool, std::string> mark(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
                                    std::string_view rel, bool is_folder);
  void apply(const base::Context& ctx, const model::Storage& st, AIEntry& e);

 private:
  std::map<std::pair<int64_t, std::string>, bool> known_;
  e2e::Roots roots_;
};

struct AIOps::syncerBox {
  writepath::Syncer sync;
};

}  // namespace tavmo::handlers::scopedops
