#include "content/thumb/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "base/strings.h"
#include "content/archivecli/streams.h"
#include "content/e2e/e2e.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr auto kListingTime = std::chrono::seconds(5);
constexpr int64_t kRangeBudget = 8 << 20;
constexpr int64_t kWindow = 256 << 10;
constexpr int64_t kWholeCopy = 64 << 20;
constexpr int64_t kTarBudget = 64 << 20;
constexpr int64_t kMaxEntries = 200000;
constexpr size_t kTopNames = 13;
constexpr size_t kDrawn = 12;
// The end record, its comment at most 65,535 bytes.
constexpr int64_t kTailScan = 22 + 65535;

uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (uint32_t(u16(b, at + 2)) << 16); }
uint64_t u64(const std::string& b, size_t at) { return u32(b, at) | (uint64_t(u32(b, at + 4)) << 32); }

base::Result<std::string> readAt(base::ReaderAt& r, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto k = r.ReadAt(out.data() + got, out.size() - got, off + static_cast<int64_t>(got));
    if (!k) return base::Fail(k.error());
    if (*k == 0) return base::Fail(base::Error(base::kErrUnexpectedEOF));
    got += *k;
  }
  return out;
}

base::Error bad(std::string_view why) { return base::Errorf("thumb: archive: {}", why); }

// The first segment of a name cleaned as a path below "/".
std::string topLevel(std::string_view name) {
  std::vector<std::string> parts;
  for (auto& p : base::Split(base::ReplaceAll(name, "\\", "/"), "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return parts.empty() ? "" : parts.front();
}

class readerAtFile final : public base::ReaderAt {
 public:
  explicit readerAtFile(base::File& f) : f_(f) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return f_.ReadAt(buf, n, off); }

 private:
  base::File& f_;
};

// A reader that holds the stream it reads from.
class ownedBudget final : public base::Reader {
 public:
  ownedBudget(const base::Context& ctx, storage::Reader r, int64_t budget)
      : r_(std::move(r)), inner_(ctx, *r_, budget) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }

 private:
  storage::Reader r_;
  budgetReader inner_;
};

}  // namespace

base::Status budgetReaderAt::load(int64_t off) {
  int64_t len = std::min(kWindow, size_ - off);
  if (left_ < len) return base::Fail(ErrArchiveTooLarge);
  left_ -= len;
  auto r = TRY(fetch_(off, len));
  base::LimitReader lim(*r, len);
  auto bytes = base::ReadAll(lim);
  (void)r->Close();
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->empty()) return base::Fail(base::Error(base::kErrUnexpectedEOF));
  win_ = std::move(*bytes);
  winOff_ = off;
  return base::Ok();
}

base::Result<size_t> budgetReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  if (auto st = ctx_.Err(); !st) return base::Fail(st.error());
  if (off >= size_) return size_t{0};
  size_t copied = 0;
  while (copied < n) {
    if (off >= size_) break;
    if (winOff_ < 0 || off < winOff_ || off >= winOff_ + static_cast<int64_t>(win_.size())) {
      if (auto st = load(off); !st) return base::Fail(st.error());
    }
    size_t from = static_cast<size_t>(off - winOff_);
    size_t k = std::min(n - copied, win_.size() - from);
    std::memcpy(buf + copied, win_.data() + from, k);
    copied += k;
    off += static_cast<int64_t>(k);
  }
  return copied;
}

base::Result<size_t> budgetReader::Read(char* buf, size_t n) {
  if (auto st = ctx_.Err(); !st) return base::Fail(st.error());
  if (left_ <= 0) return base::Fail(ErrArchiveTooLarge);
  auto k = r_.Read(buf, std::min<size_t>(n, static_cast<size_t>(left_)));
  if (k) left_ -= static_cast<int64_t>(*k);
  return k;
}

base::Result<std::vector<std::string>> zipNames(base::ReaderAt& r, int64_t size) {
  auto wrap = [](const base::Error& e) {
    if (base::Is(e, ErrArchiveTooLarge) || base::Is(e, ErrEncrypted)) return e;
    return base::Wrap(e, "thumb: archive");
  };
  int64_t tailLen = std::min(size, kTailScan);
  auto tail = readAt(r, size - tailLen, tailLen);
  if (!tail) return base::Fail(wrap(tail.error()));
  size_t at = std::string::npos;
  for (size_t i = tail->size() >= 22 ? tail->size() - 22 + 1 : 0; i-- > 0;) {
    if (tail->compare(i, 4, "PK\x05\x06") == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return base::Fail(bad("not a zip archive (no end of central directory)"));
  uint64_t entries = u16(*tail, at + 10), cdSize = u32(*tail, at + 12), cdOff = u32(*tail, at + 16);
  if (entries == 0xffff || cdSize == 0xffffffff || cdOff == 0xffffffff) {
    int64_t eocd = size - tailLen + static_cast<int64_t>(at);
    if (eocd < 20) return base::Fail(bad("zip64 locator missing"));
    auto loc = readAt(r, eocd - 20, 20);
    if (!loc) return base::Fail(wrap(loc.error()));
    if (loc->compare(0, 4, "PK\x06\x07") != 0) return base::Fail(bad("zip64 locator missing"));
    uint64_t z64 = u64(*loc, 8);
    if (z64 > static_cast<uint64_t>(size) - 56) return base::Fail(bad("the zip64 directory lies outside the file"));
    auto rec = readAt(r, static_cast<int64_t>(z64), 56);
    if (!rec) return base::Fail(wrap(rec.error()));
    if (rec->compare(0, 4, "PK\x06\x06") != 0) return base::Fail(bad("zip64 end record missing"));
    entries = u64(*rec, 32);
    cdSize = u64(*rec, 40);
    cdOff = u64(*rec, 48);
  }
  if (cdOff > static_cast<uint64_t>(size) || cdSize > static_cast<uint64_t>(size) - cdOff) {
    return base::Fail(bad("the central directory lies outside the file"));
  }
  if (entries > static_cast<uint64_t>(kMaxEntries)) return base::Fail(ErrArchiveTooLarge);
  std::vector<std::string> names;
  int64_t pos = static_cast<int64_t>(cdOff), end = static_cast<int64_t>(cdOff + cdSize);
  for (uint64_t i = 0; i < entries; i++) {
    if (pos + 46 > end) return base::Fail(bad("the central directory ends early"));
    auto head = readAt(r, pos, 46);
    if (!head) return base::Fail(wrap(head.error()));
    if (head->compare(0, 4, "PK\x01\x02") != 0) return base::Fail(bad("a central directory entry is damaged"));
    uint16_t flags = u16(*head, 8);
    int64_t nameLen = u16(*head, 28), extra = u16(*head, 30), comment = u16(*head, 32);
    if (pos + 46 + nameLen + extra + comment > end) return base::Fail(bad("the central directory ends early"));
    if (flags & 1) return base::Fail(ErrArchiveEncrypted);
    auto name = readAt(r, pos + 46, nameLen);
    if (!name) return base::Fail(wrap(name.error()));
    names.push_back(std::move(*name));
    pos += 46 + nameLen + extra + comment;
  }
  return names;
}

base::Result<tarListing> tarNames(const base::Context& ctx, base::Reader& raw, const std::string& kind) {
  budgetReader outer(ctx, raw, kTarBudget);
  // The layer reads the raw stream through the outer budget.
  class borrowed final : public base::Reader {
   public:
    explicit borrowed(base::Reader& r) : r_(r) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

   private:
    base::Reader& r_;
  };
  std::string codec = kind == "tgz" ? "gz" : kind == "tbz2" ? "bz2" : "";
  auto layer = archivecli::openStreamOver(std::make_unique<borrowed>(outer), codec);
  if (!layer) return base::Fail(base::Wrap(layer.error(), "thumb: archive"));
  budgetReader inner(ctx, **layer, kTarBudget);
  archivecli::tarReader tar(inner);
  tarListing out;
  std::set<std::string> tops;
  for (;;) {
    auto h = tar.Next();
    if (!h) {
      const base::Error& e = h.error();
      if (base::Is(e, ErrArchiveTooLarge) || !ctx.Err()) {
        if (out.names.empty()) return base::Fail(ErrArchiveTooLarge);
        out.stopped = true;
        return out;
      }
      return base::Fail(base::Wrap(e, "thumb: archive"));
    }
    if (!*h) break;
    out.names.push_back((*h)->name);
    out.count++;
    if (std::string top = topLevel((*h)->name); !top.empty()) tops.insert(top);
    if (tops.size() > kTopNames || out.count >= kMaxEntries) {
      out.stopped = true;
      break;
    }
  }
  if (auto st = (*layer)->failed(); !st) {
    if (out.names.empty()) return base::Fail(base::Wrap(st.error(), "thumb: archive"));
    out.stopped = true;
  }
  return out;
}

std::vector<textLine> archiveLines(const std::vector<std::string>& names) {
  std::vector<textLine> out;
  std::set<std::string> seen;
  int64_t hidden = 0;
  for (const auto& raw : names) {
    std::string n = base::ReplaceAll(raw, "\\", "/");
    size_t i = 0;
    while (i < n.size() && n[i] == '/') i++;
    n = n.substr(i);
    while (n.starts_with("./")) n = n.substr(2);
    if (n.empty() || n == ".") continue;
    auto slash = n.find('/');
    std::string top = slash == std::string::npos ? n : n.substr(0, slash) + "/";
    if (!seen.insert(top).second) continue;
    if (out.size() < kDrawn) {
      out.push_back({top, slash != std::string::npos, false});
    } else {
      hidden++;
    }
  }
  if (hidden > 0) out.push_back({base::Errorf("+{}", hidden).message(), false, true});
  return out;
}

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
