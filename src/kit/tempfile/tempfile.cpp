#include "kit/tempfile/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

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

base::Result<std::unique_ptr<base::File>> Unnamed(const std::filesystem::path& dir, std::string_view prefix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return base::File::FromFD(fd, std::string(prefix));
  auto t = TRY(Create(dir, prefix, ""));
  (void)t.File->Close();
  auto f = base::File::Open(t.Path, base::File::kRead | base::File::kWrite, 0600);
  std::error_code ec;
  std::filesystem::remove(t.Path, ec);
  return f;
}

Remover::~Remover() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace tavmo::tempfile
