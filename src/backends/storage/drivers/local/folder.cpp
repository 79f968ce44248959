// Folders held open for bulk copies (storage::LocalFolder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backends/storage/drivers/local/local.h"
#include "backends/storage/drivers/local/ops.h"

namespace tavmo::storage::local {

namespace {

// A single name of the folder: no separator, no "." or "..", no NUL.
base::Status folderName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("local: {} is not a name within a folder", base::Quote(name)));
  }
  return base::Ok();
}

class heldFolder final : public LocalFolder {
 public:
  heldFolder(Fd dir, std::string abs, std::atomic<bool>* noClone)
      : dir_(std::move(dir)), abs_(std::move(abs)), noClone_(noClone) {}

  base::Result<std::unique_ptr<base::File>> OpenFile(const base::Context&, std::string_view name) override {
    TRY(folderName(name));
    std::string leaf(name);
    auto fd = openRegular(dir_.get(), leaf, O_RDONLY, 0);
    if (!fd) {
      // A link (or anything else that is not a plain file here) is left to
      // the path-based call, which knows where links may lead.
      if (base::Is(fd.error(), regfile::kErrNotRegular)) return base::Fail(Detail(ErrUnsupported, "not a plain file"));
      if (ErrnoOf(fd.error()) == ENOENT) return base::Fail(Detail(ErrNotFound, base::Quote(name)));
      return base::Fail(fd.error());
    }
    return base::File::FromFD(fd->release(), abs_ + "/" + leaf);
  }

  base::Result<int64_t> WriteFile(const base::Context& ctx, std::string_view name, base::File& src,
                                  const LocalFileWriter::Options& opt) override {
    TRY(folderName(name));
    return writeFromFd(ctx, dir_.get(), std::string(name), src.fd(), opt, abs_ + "/" + std::string(name), noClone_);
  }

 private:
  Fd dir_;
  std::string abs_;
  std::atomic<bool>* noClone_;
};

}  // namespace

base::Result<std::unique_ptr<LocalFolder>> Driver::OpenFolder(const base::Context&, std::string_view path) {
  auto elems = TRY(Elements(path));
  int rfd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return base::Fail(ErrnoError("open", root_, errno));
  Fd root(rfd);
  Beneath b{root.get(), root_, realRoot_, followSymlinks_};
  Place place = TRY(Resolve(b, elems, true, false));
  std::string abs = root_;
  for (const auto& e : elems) abs += "/" + e;
  if (!place.exists || !S_ISDIR(place.st.st_mode)) return base::Fail(Detail(ErrNotFound, base::Quote(path)));
  int fd = ::openat(place.dir.get(), place.leaf.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | (place.isRoot ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::Fail(ErrnoError("open", abs, errno));
  return std::unique_ptr<LocalFolder>(std::make_unique<heldFolder>(Fd(fd), abs, &noClone_));
}

}  // namespace tavmo::storage::local
