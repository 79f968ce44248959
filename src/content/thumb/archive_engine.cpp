// The archive engine: a listing of an archive's top-level entries drawn
// as a text page under a header naming its kind and entry count.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/strings.h"
#include "content/e2e/e2e.h"
#include "content/thumb/archive.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr auto kListingTime = std::chrono::seconds(5);
constexpr int64_t kRangeBudget = 8 << 20;
constexpr int64_t kWholeCopy = 64 << 20;

class readerAtFile final : public base::ReaderAt {
 public:
  explicit readerAtFile(base::File& f) : f_(f) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return f_.ReadAt(buf, n, off); }

 private:
  base::File& f_;
};

}  // namespace

base::Status Thumbnailer::generateArchive(const base::Context& ctx, const model::Node& node,
                                          const storage::DriverPtr& drv, const std::string& kind) {
  auto [lctx, cancel] = base::WithTimeout(ctx, kListingTime);
  struct done {
    base::CancelFunc& c;
    ~done() { c(); }
  } guard{cancel};
  std::vector<std::string> names;
  int64_t count = 0;
  bool stopped = false;
  base::Status listed = base::Ok();
  if (kind == "zip") {
    auto z = zipEntries(lctx, node, drv);
    if (z) {
      names = std::move(*z);
      count = static_cast<int64_t>(names.size());
    } else {
      listed = base::Fail(z.error());
    }
  } else {
    auto r = openSource(lctx, drv, node);
    if (!r) {
      listed = base::Fail(r.error());
    } else {
      auto t = tarNames(lctx, **r, kind);
      (void)(*r)->Close();
      if (t) {
        names = std::move(t->names);
        count = t->count;
        stopped = t->stopped;
      } else {
        listed = base::Fail(t.error());
      }
    }
  }
  if (!listed) {
    if (!lctx.Err() && !base::Is(listed.error(), ErrArchiveEncrypted) && !base::Is(listed.error(), ErrEncrypted))
      return base::Fail(ErrArchiveTooLarge);
    return listed;
  }
  static const std::map<std::string, std::string> kLabels{
      {"zip", "ZIP"}, {"tar", "TAR"}, {"tgz", "TAR.GZ"}, {"tbz2", "TAR.BZ2"}};
  std::string header = base::Errorf("{} · {}{}", kLabels.at(kind), count, stopped ? "+" : "").message();
  auto img = TRY(drawLines(header, archiveLines(names)));
  return writeJPEG(node.ID, img, 80);
}

base::Result<std::vector<std::string>> Thumbnailer::zipEntries(const base::Context& ctx, const model::Node& node,
                                                               const storage::DriverPtr& drv) {
  std::optional<filebody::Source> src;
  int64_t size = node.Size;
  if (body_) {
    src = TRY(body_->Resolve(ctx, drv, node.StorageID, node.Path, &node));
    if (auto st = src->Stat(ctx); st && st->Size > 0) size = st->Size;
  }
  if (size <= 0) return base::Fail(base::Error("thumb: archive: empty file"));
  auto check = [&](base::ReaderAt& r) -> base::Result<std::vector<std::string>> {
    std::string head(8, '\0');
    auto n = r.ReadAt(head.data(), 8, 0);
    if (!n) return base::Fail(base::Is(n.error(), ErrArchiveTooLarge) ? n.error() : base::Wrap(n.error(), "thumb: archive"));
    if (*n == 8 && e2e::HasMagic(head)) return base::Fail(ErrEncrypted);
    return zipNames(r, size);
  };
  if (src && src->CanRange()) {
    budgetReaderAt r(ctx, size, kRangeBudget, [&](int64_t off, int64_t len) { return src->ReadRange(ctx, off, len); });
    return check(r);
  }
  if (size > kWholeCopy) return base::Fail(ErrArchiveTooLarge);
  std::string dir = workDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string tmpl = dir + "/tavmo-zip-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::Errorf("thumb: archive: work copy: {}", std::strerror(errno)));
  auto f = base::File::FromFD(fd, tmpl);
  struct gone {
    std::string p;
    ~gone() {
      std::error_code e;
      std::filesystem::remove(p, e);
    }
  } rm{tmpl};
  auto copied = copyTo(ctx, drv, node, *f, kWholeCopy);
  if (!copied) return base::Fail(copied.error());
  readerAtFile r(*f);
  auto out = check(r);
  (void)f->Close();
  return out;
}

base::Status Thumbnailer::copyTo(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node,
                                 base::Writer& dest, int64_t limit) {
  auto r = TRY(openSource(ctx, drv, node));
  base::LimitReader lim(*r, limit + 1);
  auto n = base::Copy(ctx, dest, lim);
  (void)r->Close();
  if (!n) return base::Fail(n.error());
  if (*n > limit) return base::Fail(ErrArchiveTooLarge);
  return base::Ok();
}

}  // namespace tavmo::thumb
