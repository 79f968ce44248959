// Storage plug-in executables: the digest check before a start and the
// token each run is given.
#include <string>

#include "backends/storageplugin/manager.h"
#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::storageplugin {

namespace {

constexpr size_t kHashChunk = 256 << 10;

// The lower-case hex SHA-256 of everything r gives.
base::Result<std::string> hashAll(base::Reader& r) {
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(kHashChunk, '\0');
  for (;;) {
    size_t n = TRY(r.Read(buf.data(), buf.size()));
    if (n == 0) break;
    TRY(h.Write(std::string_view(buf.data(), n)));
  }
  return base::HexEncode(h.Sum());
}

}  // namespace

base::Error changedOnDisk(std::string_view actual, std::string_view expected) {
  return base::Errorf("binary changed on disk since it was installed (sha256 {}, expected {}) - reinstall it",
                      shortDigest(actual), shortDigest(expected));
}

base::Status checkBinary(const std::string& path, std::string_view expected) {
  auto f = base::File::Open(path);
  if (!f) return base::Fail(base::Wrap(f.error(), "binary missing"));
  std::string actual = TRY(hashAll(**f));
  (void)(*f)->Close();
  if (actual != base::ToLower(base::TrimSpace(expected))) return base::Fail(changedOnDisk(actual, expected));
  return base::Ok();
}

base::Result<crypto::Secret> mintToken() {
  std::string raw = TRY(crypto::RandomBytes(32));
  std::string hex = base::HexEncode(raw);
  crypto::Cleanse(raw);
  return crypto::Secret::Take(std::move(hex));
}

}  // namespace tavmo::storageplugin
