#include "protocols/s3/handler.h"

#include "base/strings.h"
#include "lib/crypto/hash.h"

namespace tavmo::s3 {

std::string Handler::ETagFor(const base::Context& ctx, filebody::Source* body, int64_t storage_id,
                             std::string_view key, const storage::Object& obj) {
  if (!obj.Etag.empty()) return obj.Etag.starts_with('"') ? obj.Etag : "\"" + obj.Etag + "\"";
  std::string cacheKey = ETagCache::Key(storage_id, key, obj.Size, obj.Mtime);
  if (auto hit = etags_.Get(cacheKey)) return "\"" + *hit + "\"";
  if (obj.Size > kMaxHashedETag || body == nullptr) return "";
  auto reader = body->Open(ctx);
  if (!reader) return "";
  crypto::Hasher md5 = crypto::Hasher::Md5();
  auto copied = base::Copy(ctx, md5, **reader);
  (void)(*reader)->Close();
  if (!copied) return "";
  std::string hex = base::HexEncode(md5.Sum());
  etags_.Put(cacheKey, hex);
  return "\"" + hex + "\"";
}

}  // namespace tavmo::s3
