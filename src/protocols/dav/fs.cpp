#include <algorithm>
#include <functional>

#include "access/linkscope/linkscope.h"
#include "access/perm/catalogue.h"
#include "backends/storage/adopt.h"
#include "backends/storage/guards.h"
#include "backends/storageref/storageref.h"
#include "base/defer.h"
#include "base/io.h"
#include "base/strings.h"
#include "files/trash/tree.h"
#include "kit/syspath/syspath.h"
#include "kit/tempfile/tempfile.h"
#include "kit/tenant/tenant.h"
#include "lib/http/content.h"
#include "lib/http/sniff.h"
#include "protocols/dav/internal.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/user.h"

namespace tavmo::dav {

namespace {

constexpr int kWalkMaxDepth = 64;
constexpr size_t kWalkMaxFiles = 50000;
// While spooling, the per-file limit and the staging disk are looked at
// again after this many more bytes.
constexpr int64_t kSpoolCheckEvery = 64 << 20;

const std::string kDirType = "httpd/unix-directory";

std::string quotedETag(std::string_view etag) {
  if (etag.starts_with('"') || etag.starts_with("W/\"")) return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

std::string lastSegment(std::string_view p) {
  std::string_view t = base::Trim(p, "/");
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

webdav::FileInfo infoOf(const storage::Object& o, std::string_view path) {
  webdav::FileInfo fi;
  fi.Name = o.Name.empty() ? lastSegment(path) : o.Name;
  fi.Size = o.Size;
  fi.ModTime = o.Mtime;
  fi.Dir = o.Kind == storage::KindDir;
  if (fi.Dir) {
    fi.ContentType = kDirType;
  } else if (!o.Mime.empty()) {
    fi.ContentType = o.Mime;
  } else {
    std::string byExt = http::TypeByExtension(base::PathExt(fi.Name));
    fi.ContentType = byExt.empty() ? "application/octet-stream" : byExt;
  }
  if (!o.Etag.empty()) fi.ETag = quotedETag(o.Etag);
  return fi;
}

webdav::FileInfo syntheticDirInfo(std::string_view name) {
  webdav::FileInfo fi;
  std::string seg = lastSegment("/" + std::string(name));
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

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The cleaned storage-relative path of a listed object.
std::string objectRel(const storage::Object& o, const std::string& folder) {
  std::string p = acl::CleanRel(o.Path);
  return p.empty() ? joinRel(folder, o.Name) : p;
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
    space::Figures f = figures_ ? figures_() : space::Figures{};
    uint64_t avail = f.Known ? f.Free : (uint64_t{1} << 50);
    uint64_t used = f.Known ? f.Used : 0;
    return std::vector<webdav::Property>{{{"DAV:", "quota-available-bytes"}, std::to_string(avail)},
                                         {{"DAV:", "quota-used-bytes"}, std::to_string(used)}};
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
      if (!r) return base::Fail(mapErr(r.error()));
      rc_ = std::move(*r);
      rpos_ = pos_;
      return base::Ok();
    }
    auto r = src_.Open(ctx_);
    if (!r) return base::Fail(mapErr(r.error()));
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

base::Error insufficient(const base::Error& cause) {
  return base::Wrap(cause, webdav::ErrInsufficientStorage.message()).WithSentinel(webdav::ErrInsufficientStorage);
}

// An upload spooled to a local file and written to the storage in one
// piece of known length when closed.
class writeFile final : public webdav::File {
 public:
  writeFile(base::Context ctx, Handler& h, model::Storage st, storage::DriverPtr drv, std::string rel,
            tempfile::Temp tmp)
      : ctx_(std::move(ctx)), h_(h), st_(std::move(st)), drv_(std::move(drv)), rel_(std::move(rel)),
        tmp_(std::move(tmp)) {
    const model::User* u = auth::UserFrom(ctx_);
    user_ = u != nullptr ? u->ID : 0;
    if (h_.cfg.Quota && user_ > 0) {
      if (auto snap = h_.cfg.Quota->Get(ctx_, user_); snap && snap->QuotaBytes > 0) {
        room_ = std::max<int64_t>(0, snap->QuotaBytes - snap->UsedBytes);
      }
    }
  }
  ~writeFile() override { drop(); }

  base::Status Write(std::string_view data) override {
    if (closed_) return base::Fail(webdav::ErrInvalid);
    int64_t next = size_ + static_cast<int64_t>(data.size());
    if (room_ && next > *room_) return base::Fail(insufficient(base::Error(quota::kErrExceeded)));
    if (next >= checkAt_) {
      checkAt_ = next + kSpoolCheckEvery;
      if (h_.cfg.Quota && user_ > 0) {
        if (auto st = h_.cfg.Quota->CheckFileSize(ctx_, user_, next); !st) return base::Fail(insufficient(st.error()));
      }
      if (h_.cfg.Staging && h_.cfg.Staging->Enabled()) {
        if (auto st = h_.cfg.Staging->EnsureFree(kSpoolCheckEvery); !st) return base::Fail(insufficient(st.error()));
      }
    }
    TRY(tmp_.File->Write(data));
    size_ = next;
    return base::Ok();
  }

  void Abandon() override {
    closed_ = true;
    drop();
  }

  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    base::Defer cleanup{[this] { drop(); }};
    // The spool was made for writing; the storage reads it through a handle of its own.
    auto spool = base::File::Open(tmp_.Path, base::File::kRead);
    if (!spool) return base::Fail(spool.error());
    auto* wr = storage::As<storage::Writer>(drv_);
    if (wr == nullptr) return base::Fail(webdav::ErrUnsupported);
    // A commit that has begun ends even when the client goes away.
    auto [ctx, cancel] = storage::DetachMutation(ctx_);
    base::Defer cancelling{[&] { cancel(); }};
    if (h_.cfg.Quota && user_ > 0) {
      if (auto st = h_.cfg.Quota->CheckFile(ctx, user_, size_, size_); !st) return base::Fail(insufficient(st.error()));
    }
    if (auto st = storage::EnsureFileTarget(ctx, drv_.get(), rel_); !st) return base::Fail(noteMapErr(ctx_, st.error()));
    std::string mime = sniff(**spool);
    bool stored = false;
    if (auto* adopter = storage::As<storage::LocalFileAdopter>(drv_)) {
      // On the storage's own file system the spool itself becomes the file.
      (void)tmp_.File->Close();
      auto adopted = adopter->AdoptLocal(ctx, rel_, tmp_.Path);
      if (adopted) {
        stored = true;
        tmp_.Path.clear();
      } else if (!base::Is(adopted.error(), storage::ErrCrossFilesystem)) {
        return base::Fail(noteMapErr(ctx_, adopted.error()));
      }
    }
    if (!stored) {
      if (auto* local = storage::As<storage::LocalFileWriter>(drv_)) {
        storage::LocalFileWriter::Options opt;
        opt.Replace = true;
        auto n = local->WriteFromLocal(ctx, rel_, **spool, opt);
        if (!n) return base::Fail(noteMapErr(ctx_, n.error()));
      } else if (auto st = wr->Write(ctx, rel_, **spool, size_); !st) {
        return base::Fail(noteMapErr(ctx_, st.error()));
      }
    }
    h_.sync.Write(ctx, st_, rel_, size_, mime);
    return base::Ok();
  }

  base::Result<size_t> Read(char*, size_t) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<std::vector<webdav::FileInfo>> Readdir(int) override { return base::Fail(webdav::ErrInvalid); }
  base::Result<webdav::FileInfo> Stat() override {
    webdav::FileInfo fi;
    fi.Name = lastSegment(rel_);
    fi.Size = size_;
    fi.ModTime = base::Now();
    return fi;
  }

 private:
  std::string sniff(base::File& spool) {
    std::string head(512, '\0');
    auto n = spool.ReadAt(head.data(), head.size(), 0);
    std::string name = lastSegment(rel_);
    if (n && *n > 0) return storage::RefineOfficeMime(http::DetectContentType(std::string_view(head.data(), *n)), name);
    return http::TypeByExtension(base::PathExt(name));
  }

  void drop() {
    if (tmp_.File) {
      (void)tmp_.File->Close();
      tmp_.File.reset();
    }
    if (!tmp_.Path.empty()) {
      std::error_code ec;
      std::filesystem::remove(tmp_.Path, ec);
      tmp_.Path.clear();
    }
  }

  base::Context ctx_;
  Handler& h_;
  model::Storage st_;
  storage::DriverPtr drv_;
  std::string rel_;
  tempfile::Temp tmp_;
  int64_t user_ = 0;
  int64_t size_ = 0;
  int64_t checkAt_ = kSpoolCheckEvery;
  std::optional<int64_t> room_;
  bool closed_ = false;
};

}  // namespace

// ---- errors ----

base::Error mapErr(const base::Error& err) {
  if (base::Is(err, storage::ErrNotFound)) return err.WithSentinel(webdav::ErrNotExist);
  if (base::Is(err, storage::ErrReadOnly) || base::Is(err, storage::ErrUnsupported)) {
    return err.WithSentinel(webdav::ErrPermission);
  }
  if (base::Is(err, storage::ErrExist)) return err.WithSentinel(webdav::ErrExist);
  return err;
}

base::Error noteMapErr(const base::Context& ctx, const base::Error& err) {
  if (storage::IsNameTooLong(&err)) {
    if (const auto* note = base::Value(ctx, nameNoteKey); note != nullptr && *note) (*note)->tooLong = true;
  }
  return mapErr(err);
}

bool seesStorage(const acl::Set& set) {
  const model::User* u = set.User();
  if (u == nullptr) return false;
  if (u->Role == "admin") return true;
  const model::Storage* st = set.Storage();
  return !(st != nullptr && st->RBACEnabled && set.Grants().empty());
}

bool inTenant(const base::Context& ctx, const model::Storage& st) {
  return tenant::CanAccessStorage(tenant::FromContext(ctx), st.ID);
}

base::Result<std::vector<std::string>> walkFiles(const base::Context& ctx, storage::Driver& drv,
                                                 const std::string& folder) {
  std::vector<std::string> out;
  std::function<base::Status(const std::string&, int)> walk = [&](const std::string& dir, int depth) -> base::Status {
    if (depth > kWalkMaxDepth) return base::Fail("dav: directory tree too deep");
    auto list = drv.List(ctx, dir);
    if (!list) {
      if (base::Is(list.error(), storage::ErrNotFound)) return base::Ok();
      return base::Fail(list.error());
    }
    for (const storage::Object& o : *list) {
      std::string p = objectRel(o, acl::CleanRel(dir));
      if (o.Kind == storage::KindDir) {
        TRY(walk(p, depth + 1));
      } else {
        out.push_back(p);
        if (out.size() > kWalkMaxFiles) return base::Fail("dav: too many entries");
      }
    }
    return base::Ok();
  };
  TRY(walk(folder, 0));
  return out;
}

// ---- lookups ----

base::Result<storage::DriverPtr> davFS::driver(int64_t storage_id) {
  if (!h_.cfg.Resolver) return base::Fail(storage::ErrUnavailable);
  auto d = h_.cfg.Resolver(storage_id);
  if (!d) return base::Fail(d.error());
  if (!*d) return base::Fail(storage::ErrUnavailable);
  return *d;
}

base::Result<model::Storage> davFS::findStorage(const base::Context& ctx, const std::string& seg) {
  auto it = storages_.find(seg);
  if (it == storages_.end()) {
    std::optional<model::Storage> found;
    if (h_.cfg.Store) {
      if (auto st = storageref::Resolve(ctx, *h_.cfg.Store, seg); st && st->Enabled && inTenant(ctx, *st)) {
        found = std::move(*st);
      }
    }
    it = storages_.emplace(seg, std::move(found)).first;
  }
  if (!it->second) return base::Fail(webdav::ErrNotExist);
  return *it->second;
}

base::Result<const acl::Set*> davFS::aclSet(const base::Context& ctx, const model::Storage& st) {
  auto it = sets_.find(st.ID);
  if (it == sets_.end()) {
    if (!h_.cfg.ACL) return base::Fail("dav: no access-set resolver");
    auto user = p_->User();
    auto set = h_.cfg.ACL->LoadSet(ctx, user.get(), &st);
    if (!set) return base::Fail(set.error());
    it = sets_.emplace(st.ID, std::move(*set)).first;
  }
  return &*it->second;
}

base::Result<std::pair<model::Storage, const acl::Set*>> davFS::storageByName(const base::Context& ctx,
                                                                              const std::string& seg) {
  model::Storage st = TRY(findStorage(ctx, seg));
  const acl::Set* set = TRY(aclSet(ctx, st));
  if (!seesStorage(*set)) return base::Fail(webdav::ErrNotExist);
  return std::make_pair(std::move(st), set);
}

base::Status davFS::canWrite(const model::Storage& st, const acl::Set& set, const std::string& rel,
                             std::string_view perm) const {
  if (st.ReadOnly || set.Effective(rel) < acl::LevelEditor || !set.Can(rel, perm)) {
    return base::Fail(webdav::ErrPermission);
  }
  return base::Ok();
}

bool davFS::MayHoldDeadProps(const base::Context& ctx, const webdav::FileInfo& fi) {
  return fi.Dir && quotaAsked(ctx);
}

// ---- the file system ----

base::Result<webdav::FileInfo> davFS::Stat(const base::Context& ctx, std::string_view name) {
  StoragePath sp = SplitStoragePath(name);
  if (sp.Storage.empty()) return syntheticDirInfo("/");
  if (syspath::InDir(sp.Path)) return base::Fail(webdav::ErrNotExist);
  auto [st, set] = TRY(storageByName(ctx, sp.Storage));
  if (sp.Path.empty()) return syntheticDirInfo(st.Name);
  if (!set->CanSee(sp.Path)) return base::Fail(webdav::ErrNotExist);
  storage::DriverPtr drv = TRY(driver(st.ID));
  if (!h_.cfg.Body) {
    auto obj = drv->Stat(ctx, sp.Path);
    if (!obj) return base::Fail(noteMapErr(ctx, obj.error()));
    if (!linkscope::Opens(*obj)) return base::Fail(webdav::ErrNotExist);
    return infoOf(*obj, sp.Path);
  }
  filebody::Source src = TRY(h_.cfg.Body->Resolve(ctx, drv, st.ID, sp.Path, nullptr));
  auto obj = src.Stat(ctx);
  if (!obj) return base::Fail(noteMapErr(ctx, obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(webdav::ErrNotExist);
  return infoOf(*obj, sp.Path);
}

base::Result<std::unique_ptr<webdav::File>> davFS::rootDir(const base::Context& ctx) {
  if (!h_.cfg.Store) return base::Fail("dav: no store");
  auto all = TRY(h_.cfg.Store->ListEnabledStorages(ctx));
  std::vector<webdav::FileInfo> entries;
  std::vector<model::Storage> kept;
  for (model::Storage& st : all) {
    if (!inTenant(ctx, st)) continue;
    auto set = aclSet(ctx, st);
    if (!set || !seesStorage(**set)) continue;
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

base::Result<std::unique_ptr<webdav::File>> davFS::storageDir(const base::Context& ctx, const model::Storage& st,
                                                             const acl::Set& set, storage::Driver& drv,
                                                             const std::string& rel) {
  if (!rel.empty() && !set.CanSee(rel)) return base::Fail(webdav::ErrNotExist);
  auto list = drv.List(ctx, rel);
  if (!list) return base::Fail(noteMapErr(ctx, list.error()));
  std::vector<webdav::FileInfo> entries;
  entries.reserve(list->size());
  for (const storage::Object& o : *list) {
    std::string_view trimmed = base::TrimSpace(o.Name);
    if (trimmed == ".thumbs" || trimmed == ".versions" || trimmed == ".tavmo-open" || trimmed == ".tavmo-trash" ||
        trimmed == ".tavmo-drafts") {
      continue;
    }
    std::string p = objectRel(o, rel);
    if (!linkscope::Opens(o) || !set.CanSee(p)) continue;
    entries.push_back(infoOf(o, p));
  }
  webdav::FileInfo self = syntheticDirInfo(rel.empty() ? st.Name : lastSegment(rel));
  if (quotaAsked(ctx)) {
    auto figures = [sp = h_.cfg.Space, ctx, st, rel] { return sp ? sp->Storage(ctx, st, rel) : space::Figures{}; };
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
  if (syspath::InDir(sp.Path)) return base::Fail(webdav::ErrNotExist);
  auto [st, set] = TRY(storageByName(ctx, sp.Storage));
  storage::DriverPtr drv = TRY(driver(st.ID));
  if (writing(flags)) {
    if (sp.Path.empty()) return base::Fail(webdav::ErrPermission);
    TRY(canWrite(st, *set, sp.Path, doorperm::WriteNeed(ctx, drv.get(), nullptr, sp.Path)));
    if (storage::As<storage::Writer>(drv) == nullptr) return base::Fail(webdav::ErrUnsupported);
    if ((flags & (webdav::OpenCreate | webdav::OpenTruncate)) != 0) {
      if ((flags & webdav::OpenCreate) == 0) {
        if (auto obj = drv->Stat(ctx, sp.Path); !obj) return base::Fail(mapErr(obj.error()));
      }
      if (std::string parent = acl::CleanRel(base::PathDir(sp.Path)); !parent.empty()) {
        auto pobj = drv->Stat(ctx, parent);
        if (!pobj || pobj->Kind != storage::KindDir) return base::Fail(webdav::ErrNotExist);
      }
      std::filesystem::path dir =
          h_.spoolDir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(h_.spoolDir);
      auto tmp = tempfile::Create(dir, "tavmo-dav-", "");
      if (!tmp) return base::Fail(tmp.error());
      return std::unique_ptr<webdav::File>(new writeFile(ctx, h_, st, drv, sp.Path, std::move(*tmp)));
    }
    auto obj = drv->Stat(ctx, sp.Path);
    if (!obj) return base::Fail(mapErr(obj.error()));
    return std::unique_ptr<webdav::File>(new propFile(infoOf(*obj, sp.Path)));
  }
  if (!sp.Path.empty()) {
    if (!set->CanSee(sp.Path)) return base::Fail(webdav::ErrNotExist);
    auto resolved = h_.cfg.Body ? h_.cfg.Body->Resolve(ctx, drv, st.ID, sp.Path, nullptr)
                                : base::Result<filebody::Source>(base::Fail("dav: no file body resolver"));
    if (!resolved) return base::Fail(resolved.error());
    auto obj = resolved->Stat(ctx);
    if (!obj) return base::Fail(mapErr(obj.error()));
    if (!linkscope::Opens(*obj)) return base::Fail(webdav::ErrNotExist);
    if (obj->Kind != storage::KindDir) {
      return std::unique_ptr<webdav::File>(new readFile(ctx, std::move(*resolved), infoOf(*obj, sp.Path)));
    }
  }
  return storageDir(ctx, st, *set, *drv, sp.Path);
}

base::Status davFS::Mkdir(const base::Context& ctx, std::string_view name) {
  StoragePath sp = SplitStoragePath(name);
  if (sp.Storage.empty() || syspath::InDir(sp.Path)) return base::Fail(webdav::ErrPermission);
  if (sp.Path.empty()) return base::Fail(webdav::ErrExist);
  auto [st, set] = TRY(storageByName(ctx, sp.Storage));
  TRY(canWrite(st, *set, sp.Path, doorperm::PermCreate));
  storage::DriverPtr drv = TRY(driver(st.ID));
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr) return base::Fail(webdav::ErrUnsupported);
  if (std::string parent = acl::CleanRel(base::PathDir(sp.Path)); !parent.empty()) {
    auto pobj = drv->Stat(ctx, parent);
    if (!pobj || pobj->Kind != storage::KindDir) return base::Fail(webdav::ErrNotExist);
  }
  if (auto obj = drv->Stat(ctx, sp.Path); obj && !obj->Path.empty()) return base::Fail(webdav::ErrExist);
  if (auto st2 = mk->Mkdir(ctx, sp.Path); !st2) return base::Fail(noteMapErr(ctx, st2.error()));
  h_.sync.Mkdir(ctx, st, sp.Path);
  return base::Ok();
}

base::Status davFS::RemoveAll(const base::Context& ctx, std::string_view name) {
  StoragePath sp = SplitStoragePath(name);
  if (sp.Storage.empty() || sp.Path.empty() || syspath::InDir(sp.Path)) return base::Fail(webdav::ErrPermission);
  auto [st, set] = TRY(storageByName(ctx, sp.Storage));
  if (!set->CanSee(sp.Path)) return base::Fail(webdav::ErrNotExist);
  TRY(canWrite(st, *set, sp.Path, "files.delete"));
  storage::DriverPtr drv = TRY(driver(st.ID));
  auto seen = drv->Stat(ctx, sp.Path);
  if (!seen) return base::Fail(mapErr(seen.error()));
  std::vector<writepath::Check> checks{writepath::StillAsSeen(*drv, sp.Path, *seen)};
  auto discarded = h_.sync.Discard(ctx, st, *drv, sp.Path, checks);
  if (discarded) return base::Ok();
  if (!base::Is(discarded.error(), trash::ErrNoMoveOrCopy)) return base::Fail(mapErr(discarded.error()));
  // A storage that can keep no trash: deleting is for good.
  if (!set->Can(sp.Path, "files.purge")) return base::Fail(webdav::ErrPermission);
  auto* del = storage::As<storage::Deleter>(drv);
  if (del == nullptr) return base::Fail(webdav::ErrUnsupported);
  base::Status st2;
  if (seen->Kind == storage::KindDir) {
    st2 = h_.sync.PurgeTree(
        ctx, st, *del, sp.Path,
        [drv, rel = sp.Path](const base::Context& c) { return walkFiles(c, *drv, rel); }, checks);
  } else {
    st2 = h_.sync.Purge(
        ctx, st, sp.Path,
        [del, rel = sp.Path](const base::Context& c) -> base::Status {
          auto d = del->Delete(c, rel);
          if (!d && !base::Is(d.error(), storage::ErrNotFound)) return d;
          return base::Ok();
        },
        checks);
  }
  if (!st2) return base::Fail(mapErr(st2.error()));
  return base::Ok();
}

base::Status davFS::Rename(const base::Context& ctx, std::string_view from, std::string_view to) {
  StoragePath a = SplitStoragePath(from), b = SplitStoragePath(to);
  if (a.Storage.empty() || b.Storage.empty() || a.Path.empty() || b.Path.empty() || syspath::InDir(a.Path) ||
      syspath::InDir(b.Path) || a.Storage != b.Storage) {
    return base::Fail(webdav::ErrPermission);
  }
  auto [st, set] = TRY(storageByName(ctx, a.Storage));
  if (!set->CanSee(a.Path)) return base::Fail(webdav::ErrNotExist);
  for (const std::string& need : perm::RelocateNeeds(st.ID, a.Path, st.ID, b.Path)) {
    TRY(canWrite(st, *set, a.Path, need));
    TRY(canWrite(st, *set, b.Path, need));
  }
  storage::DriverPtr drv = TRY(driver(st.ID));
  auto* mover = storage::As<storage::Mover>(drv);
  if (mover == nullptr) return base::Fail(webdav::ErrUnsupported);
  auto seen = drv->Stat(ctx, a.Path);
  if (!seen) return base::Fail(mapErr(seen.error()));
  bool folder = seen->Kind == storage::KindDir;
  auto step = [drv, mover, folder, src = a.Path, dst = b.Path](const base::Context& c) -> base::Status {
    auto moved = mover->Move(c, src, dst);
    if (moved || !folder || base::Is(moved.error(), storage::ErrCrossFilesystem)) return moved;
    // A storage that cannot move folders: file by file.
    auto files = walkFiles(c, *drv, src);
    if (!files) return moved;
    for (const std::string& f : *files) {
      TRY(mover->Move(c, f, dst + f.substr(src.size())));
    }
    if (auto* del = storage::As<storage::Deleter>(drv)) {
      (void)del->Delete(c, src);
      (void)del->Delete(c, src + "/");
    }
    return base::Ok();
  };
  std::vector<writepath::Check> checks{writepath::StillAsSeen(*drv, a.Path, *seen),
                                          writepath::StillFree(*drv, b.Path, a.Path)};
  if (auto st2 = h_.sync.Relocate(ctx, st, a.Path, b.Path, step, checks); !st2) {
    return base::Fail(noteMapErr(ctx, st2.error()));
  }
  return base::Ok();
}

}  // namespace tavmo::dav
