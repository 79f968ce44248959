#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "access/linkscope/linkscope.h"
#include "base/errno.h"
#include "base/io.h"
#include "content/filebody/filebody.h"
#include "content/space/space.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "protocols/nfssrv/internal.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/live.h"
#include "files/doorperm/doorperm.h"

namespace tavmo::nfssrv {

namespace {

base::Error unsupported() { return nfs::StatError(nfs::kErrNotSupp, "feature not supported"); }

}  // namespace

base::Error permissionDenied() { return nfs::StatError(nfs::kErrAccess, "permission denied"); }
base::Error notFound() { return nfs::StatError(nfs::kErrNoEnt, "no such file or directory"); }

namespace {

// The client's words for each fault; a fault not listed is an I/O error.
constexpr std::pair<callerfs::Fault, nfs::Stat> kWords[] = {
    {callerfs::Fault::kNotFound, nfs::kErrNoEnt},       {callerfs::Fault::kExists, nfs::kErrExist},
    {callerfs::Fault::kDenied, nfs::kErrAccess},        {callerfs::Fault::kNotDir, nfs::kErrNotDir},
    {callerfs::Fault::kIsDir, nfs::kErrIsDir},          {callerfs::Fault::kNotEmpty, nfs::kErrNotEmpty},
    {callerfs::Fault::kBadName, nfs::kErrAccess},       {callerfs::Fault::kNameTooLong, nfs::kErrNameTooLong},
    {callerfs::Fault::kQuota, nfs::kErrDQuot},          {callerfs::Fault::kNoSpace, nfs::kErrNoSpc},
    {callerfs::Fault::kTooLarge, nfs::kErrFBig},        {callerfs::Fault::kOtherStorage, nfs::kErrXDev},
    {callerfs::Fault::kUnsupported, nfs::kErrNotSupp},  {callerfs::Fault::kInvalid, nfs::kErrInval},
    {callerfs::Fault::kUnavailable, nfs::kErrJukebox},
};

}  // namespace

base::Error mapErr(const base::Error& err) {
  if (base::As<nfs::StatPayload>(err)) return err;
  callerfs::Fault f = callerfs::FaultOf(err);
  nfs::Stat code = nfs::kErrIO;
  for (const auto& [fault, stat] : kWords) {
    if (fault == f) code = stat;
  }
  return base::Error(err).WithPayload(nfs::StatPayload{code});
}

base::Status refuseName(std::string_view rel) {
  auto st = leafname::Check(callerfs::LastSegment(rel));
  if (!st) return base::Fail(nfs::StatError(nfs::kErrAccess, st.error().message()));
  return base::Ok();
}

std::string mimeOf(std::string_view path) { return callerfs::MimeOf(path); }

base::Result<std::unique_ptr<base::File>> unnamedSpool(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return base::File::FromFD(fd, "tavmo-nfs-");
  std::string tmpl = dir + "/tavmo-nfs-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create", dir, errno));
  ::unlink(tmpl.c_str());
  return base::File::FromFD(fd, "tavmo-nfs-");
}

fs::fs(std::shared_ptr<server> srv, protocolauth::PrincipalPtr p, model::NFSExport e, std::string sub,
       std::vector<clientip::Prefix> nets)
    : srv_(std::move(srv)),
      export_(std::move(e)),
      readOnly_(export_.ReadOnly),
      caller_(srv_->cfg, std::move(p), {.StorageTTL = base::seconds(2), .KeepSets = false, .ReadOnly = readOnly_, .Parent = srv_->root}),
      files_(srv_->cfg, caller_,
             {.Origin = "nfs",
              .Rows = &srv_->syncer,
              .Group = srv_->writes.get(),
              .Split = [this](std::string_view path) { return split(std::string(path)); },
              .Mime = {},
              .FinishStores = false}),
      rootStorage_(export_.StorageName),
      nets_(std::move(nets)) {
  std::string prefix = callerfs::CleanRel(export_.Prefix);
  if (rootStorage_.empty()) {
    // A sub-folder of a virtual-root mount starts with a storage's name.
    std::string s = callerfs::CleanRel(sub);
    size_t slash = s.find('/');
    if (!s.empty()) {
      rootStorage_ = s.substr(0, slash);
      if (slash != std::string::npos) prefix = s.substr(slash + 1);
    }
  } else if (!sub.empty()) {
    prefix = callerfs::CleanRel(callerfs::JoinRel(prefix, sub));
  }
  rootPrefix_ = acl::CleanRel(prefix);
}

bool fs::revoked() const { return live_ && live_->Revoked(); }

base::Status fs::Admit(const nfs::Client& c) {
  if (revoked()) return base::Fail(permissionDenied());
  if (!protocolauth::CIDRAllows(nets_, c.Host)) return base::Fail(permissionDenied());
  return base::Ok();
}

// ---- resolving -------------------------------------------------------------------

std::pair<std::string, std::string> fs::split(const std::string& path) const {
  std::string clean = callerfs::CleanRel(path);
  if (!rootStorage_.empty()) {
    std::string rel = rootPrefix_.empty() ? clean : callerfs::JoinRel(rootPrefix_, clean);
    return {rootStorage_, acl::CleanRel(rel)};
  }
  if (clean.empty()) return {};
  size_t slash = clean.find('/');
  if (slash == std::string::npos) return {clean, ""};
  return {clean.substr(0, slash), acl::CleanRel(clean.substr(slash + 1))};
}

base::Result<fs::target> fs::resolve(const std::string& path) {
  if (revoked()) return base::Fail(permissionDenied());
  auto [name, rel] = split(path);
  target t;
  if (name.empty()) {
    t.mount = true;
    return t;
  }
  auto r = caller_.Resolve(name, std::move(rel));
  if (!r) return base::Fail(base::Is(r.error(), callerfs::ErrNotFound) ? notFound() : r.error());
  t.storage = std::move(r->Storage);
  t.set = std::move(r->Set);
  t.mount = callerfs::CleanRel(path).empty();
  t.rel = std::move(r->Rel);
  return t;
}

base::Result<storage::DriverPtr> fs::driverFor(const model::Storage& st) {
  auto d = srv_->cfg.Resolver(st.ID);
  if (!d) return base::Fail(mapErr(d.error()));
  return d;
}

std::vector<std::pair<model::Storage, acl::Set>> fs::visibleStorages() {
  if (revoked()) return {};
  return caller_.VisibleStorages();
}

uint32_t fs::perm(const model::Storage& st, const acl::Set* set, std::string_view rel, bool dir) const {
  bool writable = !readOnly_ && !st.ReadOnly && callerfs::EditorAt(set, rel);
  if (dir) return writable ? 0755 : 0555;
  return writable ? 0644 : 0444;
}

nfs::Attr fs::storageAttr(const model::Storage& st, const acl::Set* set) const {
  nfs::Attr a;
  a.Dir = true;
  a.Perm = perm(st, set, "", true);
  a.Mtime = st.CreatedAt;
  return a;
}

// ---- reading ------------------------------------------------------------------------

base::Result<nfs::Attr> fs::Stat(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root()) return nfs::Attr{true, readOnly_ ? 0555u : 0755u, 0, srv_->started};
  if (!canTraverse(t.acl(), t.rel)) return base::Fail(notFound());
  if (t.rel.empty()) return storageAttr(*t.storage, t.acl());
  if (auto s = srv_->findSpool(t.storage->ID, t.rel)) {
    std::lock_guard lock(s->mu);
    return nfs::Attr{false, perm(*t.storage, t.acl(), t.rel, false), static_cast<uint64_t>(s->size), s->mtime};
  }
  auto drv = TRY(driverFor(*t.storage));
  auto src = srv_->cfg.Body->Resolve(ctx_, drv, t.storage->ID, t.rel, nullptr);
  if (!src) return base::Fail(mapErr(src.error()));
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapErr(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(notFound());
  bool dir = obj->Kind == storage::KindDir;
  return nfs::Attr{dir, perm(*t.storage, t.acl(), t.rel, dir), dir ? 0 : static_cast<uint64_t>(obj->Size),
                   obj->Mtime};
}

base::Result<std::vector<nfs::Entry>> fs::ReadDir(const std::string& path) {
  auto t = TRY(resolve(path));
  std::vector<nfs::Entry> out;
  if (t.root()) {
    for (const auto& [st, set] : visibleStorages()) out.push_back({st.Name, storageAttr(st, &set)});
    return out;
  }
  if (!canTraverse(t.acl(), t.rel)) return base::Fail(notFound());
  auto drv = TRY(driverFor(*t.storage));
  auto list = drv->List(ctx_, t.rel);
  if (!list) return base::Fail(mapErr(list.error()));
  for (const auto& e : *list) {
    std::string full = callerfs::JoinRel(t.rel, e.Name);
    if (!linkscope::Opens(e) || syspath::InDir(full) || !t.set->CanSee(full)) continue;
    if (e.Name.size() >= 256 || e.Name.find('\0') != std::string::npos || e.Name.find('/') != std::string::npos) {
      continue;
    }
    bool dir = e.Kind == storage::KindDir;
    nfs::Attr a{dir, perm(*t.storage, t.acl(), full, dir), dir ? 0 : static_cast<uint64_t>(e.Size), e.Mtime};
    if (!dir) {
      if (auto s = srv_->findSpool(t.storage->ID, full)) {
        std::lock_guard lock(s->mu);
        a.Size = static_cast<uint64_t>(s->size);
        a.Mtime = s->mtime;
      }
    }
    out.push_back({e.Name, a});
  }
  return out;
}

namespace {

// Up to want bytes of f at off; fewer only at its end.
base::Result<size_t> readLocalAt(base::File& f, char* buf, size_t want, uint64_t off) {
  size_t got = 0;
  while (got < want) {
    auto k = f.ReadAt(buf + got, want - got, static_cast<int64_t>(off + got));
    if (!k) return base::Fail(mapErr(k.error()));
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace

base::Result<size_t> fs::ReadWithAttr(const std::string& path, char* buf, size_t n, uint64_t off, bool& eof,
                                      std::optional<nfs::Attr>& after) {
  auto t = TRY(resolve(path));
  if (t.root() || t.rel.empty()) return base::Fail(nfs::StatError(nfs::kErrIsDir, "is a directory"));
  if (!canRead(t.acl(), t.rel)) return base::Fail(notFound());
  if (auto s = srv_->findSpool(t.storage->ID, t.rel)) {
    std::lock_guard lock(s->mu);
    if (off >= static_cast<uint64_t>(s->size)) {
      eof = true;
      return size_t{0};
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(s->size) - off));
    auto got = s->file->ReadAt(buf, want, static_cast<int64_t>(off));
    if (!got) return base::Fail(nfs::StatError(nfs::kErrIO, got.error().message()));
    eof = off + *got >= static_cast<uint64_t>(s->size);
    return *got;
  }
  auto drv = TRY(driverFor(*t.storage));
  auto src = srv_->cfg.Body->Resolve(ctx_, drv, t.storage->ID, t.rel, nullptr);
  if (!src) return base::Fail(mapErr(src.error()));
  // A file of a local folder: its size and times from the open file, no
  // look at the storage beside it.
  if (auto local = src->LocalFile(ctx_); local && *local) {
    struct stat st{};
    if (::fstat((*local)->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
      uint64_t size = static_cast<uint64_t>(st.st_size);
      size_t got = 0;
      if (off < size) {
        auto k = readLocalAt(**local, buf, static_cast<size_t>(std::min<uint64_t>(n, size - off)), off);
        (void)(*local)->Close();
        got = TRY(std::move(k));
      } else {
        (void)(*local)->Close();
      }
      eof = off + got >= size;
      base::Time mtime = base::Time(std::chrono::duration_cast<base::Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      after = nfs::Attr{false, perm(*t.storage, t.acl(), t.rel, false), size, mtime};
      return got;
    }
    (void)(*local)->Close();
  }
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapErr(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(notFound());
  if (obj->Kind == storage::KindDir) return base::Fail(nfs::StatError(nfs::kErrIsDir, "is a directory"));
  uint64_t size = static_cast<uint64_t>(std::max<int64_t>(obj->Size, 0));
  if (off >= size) {
    eof = true;
    return size_t{0};
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, size - off));
  size_t got = 0;
  {
    storage::Reader body;
    if (src->CanRange()) {
      auto r = src->ReadRange(ctx_, static_cast<int64_t>(off), static_cast<int64_t>(want));
      if (!r) return base::Fail(mapErr(r.error()));
      body = std::move(*r);
    } else {
      auto r = src->Open(ctx_);
      if (!r) return base::Fail(mapErr(r.error()));
      body = std::move(*r);
      base::DiscardWriter sink;
      if (auto d = base::CopyN(ctx_, sink, *body, static_cast<int64_t>(off)); !d) return base::Fail(mapErr(d.error()));
    }
    while (got < want) {
      auto k = body->Read(buf + got, want - got);
      if (!k) {
        (void)body->Close();
        return base::Fail(mapErr(k.error()));
      }
      if (*k == 0) break;
      got += *k;
    }
    (void)body->Close();
  }
  eof = off + got >= size;
  return got;
}

base::Result<nfs::FSFigures> fs::FSStat() {
  auto t = TRY(resolve(""));
  space::Figures f;
  if (srv_->cfg.Space) {
    if (t.root()) {
      std::vector<model::Storage> storages;
      for (auto& [st, set] : visibleStorages()) storages.push_back(st);
      f = srv_->cfg.Space->Root(ctx_, storages);
    } else {
      f = srv_->cfg.Space->Storage(ctx_, *t.storage, t.rel);
    }
  }
  f = f.OrStandIn();
  // Bytes are blocks of one byte.
  auto blocks = f.Blocks(1);
  nfs::FSFigures out;
  out.TotalBytes = blocks.Total;
  out.AvailBytes = blocks.Avail;
  out.FreeBytes = blocks.Free;
  out.TotalFiles = out.FreeFiles = out.AvailFiles = uint64_t{1} << 30;
  return out;
}

// ---- writing --------------------------------------------------------------------------

base::Status fs::grow(spool& s, int64_t end) {
  if (auto st = s.growth.Check(srv_->cfg, ctx_, end); !st) return base::Fail(mapErr(st.error()));
  return base::Ok();
}

base::Result<spoolPtr> fs::writable(const target& t, std::optional<int64_t> keep) {
  std::pair<int64_t, std::string> key{t.storage->ID, t.rel};
  if (auto s = srv_->findSpool(key.first, key.second)) {
    std::lock_guard lock(s->mu);
    if (!s->gone) {
      s->ctx = ctx_;
      return s;
    }
  }
  auto drv = TRY(driverFor(*t.storage));
  if (storage::As<storage::Writer>(drv) == nullptr) return base::Fail(unsupported());
  auto s = std::make_shared<spool>();
  s->storage = *t.storage;
  s->rel = t.rel;
  s->drv = drv;
  s->ctx = ctx_;
  s->mtime = base::Now();
  s->used = steady::now();
  s->file = TRY(unnamedSpool(srv_->cfg.SpoolDir));
  int64_t have = 0;
  auto obj = drv->Stat(ctx_, t.rel);
  if (obj) {
    if (obj->Kind == storage::KindDir) return base::Fail(nfs::StatError(nfs::kErrIsDir, "is a directory"));
    have = keep ? std::min(*keep, obj->Size) : obj->Size;
    if (have > srv_->cfg.MaxSpool) {
      return base::Fail(nfs::StatError(
          nfs::kErrFBig, fmt::format("nfs: {} is larger than the {} byte spool limit", t.rel, srv_->cfg.MaxSpool)));
    }
    s->mtime = obj->Mtime;
    s->growth = callerfs::Growth(obj->Size, have);
    s->versioned = false;
  } else if (!base::Is(obj.error(), storage::ErrNotFound)) {
    return base::Fail(mapErr(obj.error()));
  }
  if (have > 0) {
    TRY(grow(*s, have));
    auto src = srv_->cfg.Body->Resolve(ctx_, drv, t.storage->ID, t.rel, nullptr);
    if (!src) return base::Fail(mapErr(src.error()));
    auto body = src->Open(ctx_);
    if (!body) return base::Fail(mapErr(body.error()));
    auto copied = base::CopyN(ctx_, *s->file, **body, have);
    (void)(*body)->Close();
    if (!copied) return base::Fail(mapErr(copied.error()));
    s->size = have;
  }
  std::lock_guard lock(srv_->smu);
  auto [it, fresh] = srv_->spools.try_emplace(key, s);
  if (!fresh) {
    // Another writer made one meanwhile: theirs holds what was written.
    std::lock_guard slock(it->second->mu);
    if (!it->second->gone) return it->second;
    it->second = s;
  }
  return s;
}

base::Result<nfs::Stable> fs::Write(const std::string& path, uint64_t off, std::string_view data, nfs::Stable how) {
  auto t = TRY(resolve(path));
  if (t.root() || t.rel.empty()) return base::Fail(nfs::StatError(nfs::kErrIsDir, "is a directory"));
  if (t.mount) return base::Fail(permissionDenied());
  auto open = srv_->findSpool(t.storage->ID, t.rel);
  bool created = false;
  if (open) {
    std::lock_guard lock(open->mu);
    created = open->created && !open->gone;
  }
  std::string need = created ? std::string(doorperm::PermCreate) : writeNeed(*t.storage, t.rel);
  if (!canDo(*t.storage, t.acl(), t.rel, need)) return base::Fail(permissionDenied());
  if (need == doorperm::PermCreate && !created) TRY(refuseName(t.rel));
  if (!open) {
    auto drv = TRY(driverFor(*t.storage));
    switch (doorperm::EncryptionAllowed(ctx_, srv_->cfg.E2EPolicy.get(), drv.get(), &*t.storage, t.rel)) {
      case doorperm::EncryptionRefused: return base::Fail(permissionDenied());
      case doorperm::EncryptionUndecided: return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
      default: break;
    }
  }
  if (off > static_cast<uint64_t>(srv_->cfg.MaxSpool)) {
    return base::Fail(
        nfs::StatError(nfs::kErrFBig, fmt::format("nfs: write exceeds the {} byte limit", srv_->cfg.MaxSpool)));
  }
  auto s = TRY(writable(t, std::nullopt));
  std::lock_guard lock(s->mu);
  int64_t end = static_cast<int64_t>(off) + static_cast<int64_t>(data.size());
  TRY(grow(*s, end));
  if (auto wrote = s->file->WriteAt(data, static_cast<int64_t>(off)); !wrote) {
    const auto* code = base::As<base::Errno>(wrote.error());
    bool full = code != nullptr && code->Code == ENOSPC;
    return base::Fail(nfs::StatError(full ? nfs::kErrNoSpc : nfs::kErrIO, "nfs: spool write failed"));
  }
  s->size = std::max(s->size, end);
  if (!data.empty()) s->dirty = true;
  s->mtime = base::Now();
  s->used = steady::now();
  s->failed.reset();
  if (how == nfs::kUnstable) return nfs::kUnstable;
  TRY(srv_->store(*s));
  return nfs::kFileSync;
}

base::Status fs::Commit(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root() || t.rel.empty()) return base::Ok();
  auto s = srv_->findSpool(t.storage->ID, t.rel);
  if (!s) return base::Ok();
  std::lock_guard lock(s->mu);
  if (s->failed && !s->dirty) return base::Fail(*s->failed);
  return srv_->store(*s);
}

base::Status fs::Create(const std::string& path, nfs::CreateHow how, const nfs::SetAttrs& attrs) {
  auto t = TRY(resolve(path));
  if (t.root() || t.rel.empty() || t.mount) return base::Fail(permissionDenied());
  auto drv = TRY(driverFor(*t.storage));
  auto obj = drv->Stat(ctx_, t.rel);
  bool exists = obj.has_value() || srv_->findSpool(t.storage->ID, t.rel) != nullptr;
  if (!obj && !base::Is(obj.error(), storage::ErrNotFound)) return base::Fail(mapErr(obj.error()));
  if (exists) {
    if (how != nfs::kUnchecked) return base::Fail(nfs::StatError(nfs::kErrExist, "file exists"));
    if (obj && obj->Kind == storage::KindDir) return base::Fail(nfs::StatError(nfs::kErrIsDir, "is a directory"));
    if (attrs.Size) return SetAttr(path, attrs);
    return base::Ok();
  }
  if (!canDo(*t.storage, t.acl(), t.rel, doorperm::PermCreate)) return base::Fail(permissionDenied());
  TRY(refuseName(t.rel));
  switch (doorperm::EncryptionAllowed(ctx_, srv_->cfg.E2EPolicy.get(), drv.get(), &*t.storage, t.rel)) {
    case doorperm::EncryptionRefused: return base::Fail(permissionDenied());
    case doorperm::EncryptionUndecided: return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
    default: break;
  }
  auto s = TRY(writable(t, 0));
  std::lock_guard lock(s->mu);
  s->created = true;
  s->dirty = true;
  s->mtime = base::Now();
  // A new file exists at once, empty.
  return srv_->store(*s);
}

base::Status fs::SetAttr(const std::string& path, const nfs::SetAttrs& attrs) {
  auto t = TRY(resolve(path));
  if (t.root()) return base::Fail(permissionDenied());
  bool any = attrs.Size || attrs.Mtime;
  if (!any) return base::Ok();  // modes and owners are not kept
  if (!canDo(*t.storage, t.acl(), t.rel, doorperm::PermModify) &&
      !canDo(*t.storage, t.acl(), t.rel, doorperm::PermCreate)) {
    return base::Fail(permissionDenied());
  }
  if (attrs.Size) {
    if (t.rel.empty()) return base::Fail(nfs::StatError(nfs::kErrIsDir, "is a directory"));
    if (!canDo(*t.storage, t.acl(), t.rel, doorperm::PermModify)) return base::Fail(permissionDenied());
    int64_t size = static_cast<int64_t>(std::min<uint64_t>(*attrs.Size, static_cast<uint64_t>(INT64_MAX)));
    auto s = TRY(writable(t, size));
    std::lock_guard lock(s->mu);
    TRY(grow(*s, size));
    if (::ftruncate(s->file->fd(), size) != 0) return base::Fail(nfs::StatError(nfs::kErrIO, "nfs: spool truncate failed"));
    // Content cut away starts a replacement: what was stored is kept as a
    // version when the cut is stored. Writes after a COMMIT that cut
    // nothing go on with the same content.
    if (size < s->size && !s->dirty) s->versioned = false;
    s->size = size;
    s->dirty = true;
    s->mtime = base::Now();
    s->used = steady::now();
    TRY(srv_->store(*s));
  }
  if (attrs.Mtime) {
    if (auto s = srv_->findSpool(t.storage->ID, t.rel)) {
      std::lock_guard lock(s->mu);
      if (s->dirty) TRY(srv_->store(*s));
      s->mtime = *attrs.Mtime;
    }
    if (auto st = files_.Touch(path, *attrs.Mtime); !st) return base::Fail(mapErr(st.error()));
  }
  return base::Ok();
}

// ---- folders, removal, renaming ------------------------------------------------------------

base::Status fs::Mkdir(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root() || t.rel.empty() || t.mount) return base::Fail(permissionDenied());
  if (auto st = files_.Mkdir(path); !st) return base::Fail(mapErr(st.error()));
  return base::Ok();
}

base::Status fs::Remove(const std::string& path, bool dir) {
  auto t = TRY(resolve(path));
  if (t.root() || t.rel.empty() || t.mount || !canDo(*t.storage, t.acl(), t.rel, "files.delete")) {
    return base::Fail(permissionDenied());
  }
  auto open = srv_->findSpool(t.storage->ID, t.rel);
  auto st = files_.Remove(path, dir ? callerfs::Files::Kind::kDir : callerfs::Files::Kind::kFile);
  if (!st) {
    // A file created and written here that was never stored goes with
    // its spool.
    if (!(open && !dir && callerfs::FaultOf(st.error()) == callerfs::Fault::kNotFound)) {
      return base::Fail(mapErr(st.error()));
    }
  }
  srv_->dropSpool(t.storage->ID, t.rel);
  return base::Ok();
}

base::Status fs::Rename(const std::string& from, const std::string& to) {
  auto src = TRY(resolve(from));
  auto dst = TRY(resolve(to));
  if (src.root() || dst.root() || src.rel.empty() || dst.rel.empty() || src.mount || dst.mount) {
    return base::Fail(permissionDenied());
  }
  // What waits in a spool is stored before the file moves.
  if (src.storage->ID == dst.storage->ID) {
    if (auto s = srv_->findSpool(src.storage->ID, src.rel)) {
      std::lock_guard lock(s->mu);
      if (s->dirty) TRY(srv_->store(*s));
    }
  }
  // A rename onto an existing name replaces it.
  if (auto st = files_.Rename(from, to, true); !st) return base::Fail(mapErr(st.error()));
  srv_->dropSpool(src.storage->ID, src.rel);
  srv_->dropSpool(dst.storage->ID, dst.rel);
  return base::Ok();
}

}  // namespace tavmo::nfssrv
