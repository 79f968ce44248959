#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "backends/storage/storage.h"
#include "base/io.h"
#include "base/strings.h"
#include "lib/http/content.h"
#include "lib/http/sniff.h"
#include "access/writegate/writegate.h"
#include "protocols/dav/internal.h"

namespace tavmo::dav {

namespace {

const std::string kDirType = "httpd/unix-directory";

// The client's words for each fault; a fault not listed keeps its error
// (answered by the protocol handler as the method's failure).
constexpr std::pair<callerfs::Fault, const base::Sentinel*> kWords[] = {
    {callerfs::Fault::kNotFound, &webdav::ErrNotExist},
    {callerfs::Fault::kNotDir, &webdav::ErrNotExist},
    {callerfs::Fault::kExists, &webdav::ErrExist},
    {callerfs::Fault::kDenied, &webdav::ErrPermission},
    {callerfs::Fault::kUnsupported, &webdav::ErrPermission},
    {callerfs::Fault::kOtherStorage, &webdav::ErrPermission},
    {callerfs::Fault::kInvalid, &webdav::ErrInvalid},
    {callerfs::Fault::kQuota, &webdav::ErrInsufficientStorage},
    {callerfs::Fault::kNoSpace, &webdav::ErrInsufficientStorage},
    {callerfs::Fault::kTooLarge, &webdav::ErrInsufficientStorage},
    {callerfs::Fault::kUnavailable, &webdav::ErrUnavailable},
};

std::string quotedETag(std::string_view etag) {
  if (etag.starts_with('"') || etag.starts_with("W/\"")) return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

std::string lastSegment(std::string_view p) { return callerfs::LastSegment(base::Trim(p, "/")); }

std::string typeOf(std::string_view mime, std::string_view name) {
  if (!mime.empty()) return std::string(mime);
  std::string byExt = http::TypeByExtension(base::PathExt(name));
  return byExt.empty() ? "application/octet-stream" : byExt;
}

webdav::FileInfo infoOf(const callerfs::Entry& e) {
  webdav::FileInfo fi;
  fi.Name = e.Name;
  fi.Size = e.Dir ? 0 : e.Size;
  fi.ModTime = e.Mtime;
  fi.Dir = e.Dir;
  fi.ContentType = e.Dir ? kDirType : typeOf(e.Mime, fi.Name);
  if (!e.Etag.empty()) fi.ETag = quotedETag(e.Etag);
  return fi;
}

webdav::FileInfo infoOf(const storage::Object& o, std::string_view path) {
  webdav::FileInfo fi;
  fi.Name = o.Name.empty() ? lastSegment(path) : o.Name;
  fi.Size = o.Size;
  fi.ModTime = o.Mtime;
  fi.Dir = o.Kind == storage::KindDir;
  fi.ContentType = fi.Dir ? kDirType : typeOf(o.Mime, fi.Name);
  if (!o.Etag.empty()) fi.ETag = quotedETag(o.Etag);
  return fi;
}

webdav::FileInfo syntheticDirInfo(std::string_view name) {
  webdav::FileInfo fi;
  std::string seg = lastSegment(name);
  fi.Name = seg.empty() ? "/" : seg;
  fi.Dir = true;
  fi.ModTime = base::kZeroTime;
  fi.ContentType = kDirType;
  return fi;
}

bool quotaAsked(const base::Context& ctx) {
  const bool* asked = base::Value(ctx, quotaAskedKey);
  return asked != nullptr && *asked;
}

bool writing(int flags) { return (flags & webdav::OpenWrite) != 0; }

// The type recorded for an upload: what its first bytes say, office
// archives told apart by the name.
std::string sniffed(base::File& spool, std::string_view rel) {
  std::string head(512, '\0');
  auto n = spool.ReadAt(head.data(), head.size(), 0);
  std::string name = callerfs::LastSegment(rel);
  if (n && *n > 0) return storage::RefineOfficeMime(http::DetectContentType(std::string_view(head.data(), *n)), name);
  return http::TypeByExtension(base::PathExt(name));
}

class dirFile : public webdav::File {
 public:
  dirFile(webdav::FileInfo fi, std::vector<webdav::FileInfo> childs) : fi_(std::move(fi)), childs_(std::move(childs)) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<size_t> Read(char*, size_t) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(webdav::ErrInvalid); }
  base::Status Write(std::string_view) override { return base::Fail(webdav::ErrPermission); }
  base::Result<std::vector<webdav::FileInfo>> Readdir(int count) override {
    std::vector<webdav::FileInfo> out;
    size_t left = childs_.size() - off_;
    size_t n = count > 0 ? std::min(left, static_cast<size_t>(count)) : left;
    out.assign(std::make_move_iterator(childs_.begin() + static_cast<std::ptrdiff_t>(off_)),
               std::make_move_iterator(childs_.begin() + static_cast<std::ptrdiff_t>(off_ + n)));
    off_ += n;
    return out;
  }
  base::Result<webdav::FileInfo> Stat() override { return fi_; }

 private:
  webdav::FileInfo fi_;
  std::vector<webdav::FileInfo> childs_;
  size_t off_ = 0;
};

// A folder reporting the caller's quota figures as dead properties.
class quotaDir final : public dirFile, public webdav::DeadPropsHolder {
 public:
  quotaDir(webdav::FileInfo fi, std::vector<webdav::FileInfo> childs, std::function<space::Figures()> figures)
      : dirFile(std::move(fi), std::move(childs)), figures_(std::move(figures)) {}
  webdav::DeadPropsHolder* PropsHolder() override { return this; }
  base::Result<std::vector<webdav::Property>> DeadProps() override {
    space::Figures f = (figures_ ? figures_() : space::Figures{}).OrStandIn();
    return std::vector<webdav::Property>{{{"DAV:", "quota-available-bytes"}, std::to_string(f.Free)},
                                         {{"DAV:", "quota-used-bytes"}, std::to_string(f.Used)}};
  }
  base::Result<std::vector<webdav::Propstat>> Patch(const std::vector<webdav::Proppatch>& patches) override {
    webdav::Propstat refused;
    refused.Status = 403;
    for (const auto& p : patches) {
      for (const auto& prop : p.Props) refused.Props.push_back({prop.N, {}});
    }
    return std::vector<webdav::Propstat>{std::move(refused)};
  }

 private:
  std::function<space::Figures()> figures_;
};

class readFile final : public webdav::File {
 public:
  readFile(base::Context ctx, filebody::Source src, webdav::FileInfo fi)
      : ctx_(std::move(ctx)), src_(std::move(src)), fi_(std::move(fi)), size_(fi_.Size) {}
  ~readFile() override { (void)Close(); }

  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    auto next = base::SeekTarget(offset, whence, pos_, size_);
    if (!next) return base::Fail(webdav::ErrInvalid);
    pos_ = *next;
    return pos_;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!rc_ || pos_ < rpos_) TRY(reopen());
    if (rpos_ < pos_) {
      std::vector<char> drop(std::min<int64_t>(pos_ - rpos_, 256 * 1024));
      while (rpos_ < pos_) {
        size_t want = static_cast<size_t>(std::min<int64_t>(pos_ - rpos_, static_cast<int64_t>(drop.size())));
        size_t got = TRY(rc_->Read(drop.data(), want));
        if (got == 0) {
          rpos_ = pos_;
          return size_t{0};
        }
        rpos_ += static_cast<int64_t>(got);
      }
    }
    size_t got = TRY(rc_->Read(buf, n));
    pos_ += static_cast<int64_t>(got);
    rpos_ += static_cast<int64_t>(got);
    return got;
  }

  base::Status Close() override {
    if (!rc_) return base::Ok();
    auto st = rc_->Close();
    rc_.reset();
    return st;
  }
  base::Status Write(std::string_view) override { return base::Fail(webdav::ErrPermission); }
  base::Result<std::vector<webdav::FileInfo>> Readdir(int) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<webdav::FileInfo> Stat() override { return fi_; }

  base::Result<base::ReaderAt*> ContentAt() override {
    if (!localTried_) {
      localTried_ = true;
      auto lf = src_.LocalFile(ctx_);
      if (lf && *lf) {
        // Served only when the file is still the one that was described.
        auto size = (*lf)->Size();
        if (size && *size == size_) local_ = std::move(*lf);
      }
    }
    return static_cast<base::ReaderAt*>(local_.get());
  }

 private:
  base::Status reopen() {
    TRY(Close());
    if (pos_ > 0 && src_.CanRange()) {
      auto r = src_.ReadRange(ctx_, pos_, -1);
      if (!r) return base::Fail(davErr(ctx_, r.error()));
      rc_ = std::move(*r);
      rpos_ = pos_;
      return base::Ok();
    }
    auto r = src_.Open(ctx_);
    if (!r) return base::Fail(davErr(ctx_, r.error()));
    rc_ = std::move(*r);
    rpos_ = 0;
    return base::Ok();
  }

  base::Context ctx_;
  filebody::Source src_;
  webdav::FileInfo fi_;
  int64_t size_;
  storage::Reader rc_;
  int64_t pos_ = 0, rpos_ = 0;
  bool localTried_ = false;
  std::unique_ptr<base::File> local_;
};

// What PROPPATCH opens: information only, no dead properties.
class propFile final : public webdav::File {
 public:
  explicit propFile(webdav::FileInfo fi) : fi_(std::move(fi)) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<size_t> Read(char*, size_t) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(webdav::ErrInvalid); }
  base::Status Write(std::string_view) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<std::vector<webdav::FileInfo>> Readdir(int) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<webdav::FileInfo> Stat() override { return fi_; }

 private:
  webdav::FileInfo fi_;
};

// An upload through the file layer: spooled, checked for quota and free
// space as it grows, stored with its row when closed.
class writeFile final : public webdav::File {
 public:
  writeFile(base::Context ctx, callerfs::UploadPtr up) : ctx_(std::move(ctx)), up_(std::move(up)) {}
  ~writeFile() override {
    if (!closed_) up_->Discard();
  }

  base::Status Write(std::string_view data) override {
    if (closed_) return base::Fail(webdav::ErrInvalid);
    if (auto st = up_->Append(data); !st) return base::Fail(davErr(ctx_, st.error()));
    return base::Ok();
  }

  void Abandon() override {
    if (closed_) return;
    closed_ = true;
    up_->Discard();
  }

  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    if (auto st = up_->Commit(); !st) return base::Fail(davErr(ctx_, st.error()));
    return base::Ok();
  }

  base::Result<size_t> Read(char*, size_t) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<std::vector<webdav::FileInfo>> Readdir(int) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<webdav::FileInfo> Stat() override {
    callerfs::Entry e = up_->Describe();
    webdav::FileInfo fi;
    fi.Name = e.Name;
    fi.Size = e.Size;
    fi.ModTime = e.Mtime;
    return fi;
  }
  std::optional<webdav::FileInfo> Stored() override {
    if (!closed_) return std::nullopt;
    auto e = up_->Stored();
    if (!e) return std::nullopt;
    return infoOf(*e);
  }

 private:
  base::Context ctx_;
  callerfs::UploadPtr up_;
  bool closed_ = false;
};

}  // namespace

base::Error davErr(const base::Context& ctx, const base::Error& err) {
  callerfs::Fault f = callerfs::FaultOf(err);
  if (f == callerfs::Fault::kNameTooLong) {
    if (const auto* note = base::Value(ctx, nameNoteKey); note != nullptr && *note) (*note)->tooLong = true;
  }
  // A vault's key file refused by the caller's file system: a conflict
  // with the vault, in the words the write gate gives it.
  if (f == callerfs::Fault::kDenied && base::Is(err, writegate::ErrVaultKeyFile)) {
    return base::Error("VAULT_KEYFILE: " + err.message()).WithSentinel(webdav::ErrConflict);
  }
  for (const auto& [fault, sentinel] : kWords) {
    if (fault == f) return base::Error(err).WithSentinel(*sentinel);
  }
  return err;
}

// ---- the file system ----

davFS::davFS(Handler& h, protocolauth::PrincipalPtr p, const base::Context& ctx)
    : h_(h),
      caller_(h.services, std::move(p), {.StorageTTL = base::seconds(10), .KeepSets = true, .ReadOnly = false,
                                         .Parent = ctx}),
      files_(h.services, caller_,
             {.Origin = std::string(protocolauth::kWebDAV.Origin),
              .Rows = &h.sync,
              .Group = h.writes.get(),
              .Split = {},
              .Mime = sniffed,
              .FinishStores = true}) {}

bool davFS::MayHoldDeadProps(const base::Context& ctx, const webdav::FileInfo& fi) {
  return fi.Dir && quotaAsked(ctx);
}

base::Result<webdav::FileInfo> davFS::Stat(const base::Context& ctx, std::string_view name) {
  StoragePath sp = SplitStoragePath(name);
  if (sp.Storage.empty()) return syntheticDirInfo("/");
  auto e = files_.Stat(name);
  if (!e) return base::Fail(davErr(ctx, e.error()));
  if (sp.Path.empty()) return syntheticDirInfo(e->Name);
  return infoOf(*e);
}

base::Result<std::unique_ptr<webdav::File>> davFS::rootDir(const base::Context& ctx) {
  std::vector<webdav::FileInfo> entries;
  std::vector<model::Storage> kept;
  for (auto& [st, set] : files_.Storages()) {
    entries.push_back(syntheticDirInfo(st.Name));
    kept.push_back(std::move(st));
  }
  webdav::FileInfo self = syntheticDirInfo("/");
  if (quotaAsked(ctx)) {
    auto figures = [sp = h_.cfg.Space, ctx, kept = std::move(kept)] {
      return sp ? sp->Root(ctx, kept) : space::Figures{};
    };
    return std::unique_ptr<webdav::File>(new quotaDir(std::move(self), std::move(entries), std::move(figures)));
  }
  return std::unique_ptr<webdav::File>(new dirFile(std::move(self), std::move(entries)));
}

base::Result<std::unique_ptr<webdav::File>> davFS::storageDir(const base::Context& ctx, std::string_view name) {
  auto t = files_.Locate(name);
  if (!t) return base::Fail(davErr(ctx, t.error()));
  auto list = files_.List(name);
  if (!list) return base::Fail(davErr(ctx, list.error()));
  std::vector<webdav::FileInfo> entries;
  entries.reserve(list->size());
  for (const callerfs::Entry& e : *list) entries.push_back(infoOf(e));
  webdav::FileInfo self = syntheticDirInfo(t->Rel.empty() ? t->Storage->Name : t->Rel);
  if (quotaAsked(ctx)) {
    auto figures = [sp = h_.cfg.Space, ctx, st = *t->Storage, rel = t->Rel] {
      return sp ? sp->Storage(ctx, st, rel) : space::Figures{};
    };
    return std::unique_ptr<webdav::File>(new quotaDir(std::move(self), std::move(entries), std::move(figures)));
  }
  return std::unique_ptr<webdav::File>(new dirFile(std::move(self), std::move(entries)));
}

base::Result<std::unique_ptr<webdav::File>> davFS::OpenFile(const base::Context& ctx, std::string_view name,
                                                           int flags) {
  StoragePath sp = SplitStoragePath(name);
  if (sp.Storage.empty()) {
    if (writing(flags)) return base::Fail(webdav::ErrPermission);
    return rootDir(ctx);
  }
  if (writing(flags)) {
    if (sp.Path.empty()) return base::Fail(webdav::ErrPermission);
    if ((flags & (webdav::OpenCreate | webdav::OpenTruncate)) != 0) {
      callerfs::WriteMode mode;
      mode.Create = (flags & webdav::OpenCreate) != 0;
      auto up = files_.OpenWrite(name, mode);
      if (!up) return base::Fail(davErr(ctx, up.error()));
      // A declared length is answered for before a byte of the body is read.
      if (int64_t declared = std::exchange(declared_, -1); declared > 0) {
        if (auto st = (*up)->Expect(declared); !st) {
          (*up)->Discard();
          return base::Fail(davErr(ctx, st.error()));
        }
      }
      return std::unique_ptr<webdav::File>(new writeFile(ctx, std::move(*up)));
    }
    // Opened for its properties.
    auto t = files_.Locate(name);
    if (!t) return base::Fail(davErr(ctx, t.error()));
    if (!files_.CanDo(*t, caller_.WriteNeed(*t->Storage, t->Rel))) return base::Fail(webdav::ErrPermission);
    auto e = files_.Stat(name);
    if (!e) return base::Fail(davErr(ctx, e.error()));
    return std::unique_ptr<webdav::File>(new propFile(infoOf(*e)));
  }
  if (!sp.Path.empty()) {
    auto rd = files_.OpenRead(name);
    if (rd) return std::unique_ptr<webdav::File>(new readFile(ctx, std::move(rd->Source), infoOf(rd->Object, sp.Path)));
    if (callerfs::FaultOf(rd.error()) != callerfs::Fault::kIsDir) return base::Fail(davErr(ctx, rd.error()));
  }
  return storageDir(ctx, name);
}

base::Status davFS::Mkdir(const base::Context& ctx, std::string_view name) {
  if (SplitStoragePath(name).Storage.empty()) return base::Fail(webdav::ErrPermission);
  if (auto st = files_.Mkdir(name); !st) return base::Fail(davErr(ctx, st.error()));
  return base::Ok();
}

base::Status davFS::RemoveAll(const base::Context& ctx, std::string_view name) {
  StoragePath sp = SplitStoragePath(name);
  if (sp.Storage.empty() || sp.Path.empty()) return base::Fail(webdav::ErrPermission);
  if (auto st = files_.Remove(name, callerfs::Files::Kind::kTree); !st) return base::Fail(davErr(ctx, st.error()));
  return base::Ok();
}

base::Status davFS::Rename(const base::Context& ctx, std::string_view from, std::string_view to) {
  StoragePath a = SplitStoragePath(from), b = SplitStoragePath(to);
  if (a.Storage.empty() || b.Storage.empty() || a.Path.empty() || b.Path.empty()) {
    return base::Fail(webdav::ErrPermission);
  }
  // The protocol handler removed what a MOVE with Overwrite: T replaces;
  // a name taken again meanwhile is refused.
  if (auto st = files_.Rename(from, to, false); !st) return base::Fail(davErr(ctx, st.error()));
  return base::Ok();
}

base::Status davFS::CheckReplace(const base::Context& ctx, std::string_view from, std::string_view to) {
  // A file moved over an encrypted folder's key file is judged as that key
  // file written, before the key file there is removed.
  if (!callerfs::IsKeyFile(to)) return base::Ok();
  auto src = files_.Locate(from);
  auto dst = files_.Locate(to);
  if (!src || !dst || src->root() || dst->root() || src->Storage->ID != dst->Storage->ID) return base::Ok();
  auto drv = caller_.DriverFor(*dst->Storage);
  if (!drv) return base::Fail(davErr(ctx, drv.error()));
  auto head = callerfs::StoredHead(ctx, **drv, src->Rel, callerfs::kKeyFileHead);
  if (!head) return base::Fail(davErr(ctx, head.error()));
  if (!*head) return base::Ok();
  if (auto st = callerfs::KeyFileKept(ctx, **drv, dst->Rel, **head); !st) return base::Fail(davErr(ctx, st.error()));
  return base::Ok();
}

}  // namespace tavmo::dav
