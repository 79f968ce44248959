#include "kit/tempfile/tempfile.h"

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "lib/crypto/random.h"

namespace tavmo::tempfile {

base::Result<Temp> Create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                          int perm) {
  for (int attempt = 0;; ++attempt) {
    auto rnd = TRY(crypto::RandomBytes(8));
    std::filesystem::path p = dir / (std::string(prefix) + base::HexEncode(rnd) + std::string(suffix));
    auto f = base::File::Open(p, base::File::kWrite | base::File::kCreate | base::File::kExclusive, perm);
    if (f) return Temp{std::move(*f), p};
    if (attempt >= 8 || !std::filesystem::exists(p)) return base::Fail(f.error());
  }
}

Remover::~Remover() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace tavmo::tempfile
