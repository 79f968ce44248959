#include <algorithm>
#include <cerrno>
#include <cstring>

#include "access/perm/catalogue.h"
#include "backends/storage/guards.h"
#include "backends/storageref/storageref.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/quota/quota.h"
#include "content/space/space.h"
#include "files/trash/tree.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "lib/http/content.h"
#include "protocols/protoperm/protoperm.h"
#include "protocols/sftpsrv/escaping.h"
#include "protocols/sftpsrv/internal.h"
#include "signin/auth/user.h"

namespace tavmo::sftpsrv {

namespace {

base::Error noSuchFile() { return sftp::StatusError(sftp::kNoSuchFile); }
base::Error permissionDenied() { return sftp::StatusError(sftp::kPermissionDenied); }
base::Error unsupported() { return sftp::StatusError(sftp::kOpUnsupported); }

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The storage name and the path inside it; both empty for the virtual root.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  std::string clean = trimSlashes(base::CleanPath("/" + rawPath(path)));
  if (clean.empty() || clean == ".") return {};
  size_t slash = clean.find('/');
  if (slash == std::string::npos) return {clean, ""};
  std::string rel = base::CleanPath(clean.substr(slash + 1));
  if (rel == ".") rel.clear();
  return {clean.substr(0, slash), rel};
}

std::string joinRel(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::string lastSegment(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}


bool editorAt(const acl::Set* set, std::string_view rel) {
  return set != nullptr && set->Effective(rel) >= acl::LevelEditor;
}

sftp::FileInfo entryInfo(const storage::Object& o, std::string name, bool editable) {
  sftp::FileInfo fi;
  fi.Name = std::move(name);
  if (o.Kind == storage::KindDir) {
    fi.Mode = sftp::kModeDir | (editable ? 0700 : 0500);
  } else {
    fi.Mode = sftp::kModeRegular | (editable ? 0600 : 0400);
    fi.Size = o.Size;
  }
  fi.ModTime = o.Mtime;
  return fi;
}

base::Error sysError(int code) {
  sftp::Code c = code == ENOENT ? sftp::kNoSuchFile
                 : (code == EACCES || code == EPERM) ? sftp::kPermissionDenied
                                                     : sftp::kFailure;
  return sftp::StatusError(c, std::strerror(code));
}

}  // namespace

base::Error invalidArgument() { return sftp::StatusError(sftp::kFailure, "invalid argument"); }

base::Error mapStorageErr(const base::Error& err) {
  if (base::As<sftp::StatusPayload>(err)) return err;
  if (base::Is(err, storage::ErrNotFound)) return noSuchFile();
  if (base::Is(err, storage::ErrReadOnly)) return permissionDenied();
  if (base::Is(err, storage::ErrUnsupported)) return unsupported();
  if (storage::IsNameTooLong(&err)) return sftp::StatusError(sftp::kFailure, "name too long");
  if (leafname::IsNotAllowed(err)) return sftp::StatusError(sftp::kFailure, err.message());
  if (int code = storage::ErrnoOf(err)) return sysError(code);
  return sftp::StatusError(sftp::kFailure, err.message());
}

base::Status refuseName(std::string_view rel) {
  auto st = leafname::Check(lastSegment(rel));
  if (!st) {
    const auto* why = base::As<leafname::Error>(st.error());
    return base::Fail(sftp::StatusError(sftp::kFailure, why ? why->Message() : st.error().message()));
  }
  return base::Ok();
}

std::string mimeOf(std::string_view path) {
  std::string name = lastSegment(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string type = http::TypeByExtension(base::ToLower(name.substr(dot)));
  return type.empty() ? "application/octet-stream" : type;
}

fs::fs(std::shared_ptr<server> srv, std::shared_ptr<session> sess)
    : srv_(std::move(srv)), sess_(std::move(sess)), ctx_(sess_->principal->WithContext(base::Background())) {}

// ---- resolving ----------------------------------------------------------------



base::Result<fs::resolved> fs::resolve(const std::string& path) {
  auto [name, rel] = splitPath(path);
  resolved r;
  if (name.empty()) return r;
  // A NUL byte names no file, and the bookkeeping folders are not there.
  if (name.find('\0') != std::string::npos || rel.find('\0') != std::string::npos) return base::Fail(noSuchFile());
  if (syspath::InDir(rel)) return base::Fail(noSuchFile());
  auto st = storageNamed(name);
  if (!st || !st->Enabled) return base::Fail(noSuchFile());
  if (!sess_->principal->Reaches(ctx_, *st, rel, false)) return base::Fail(noSuchFile());
  auto set = TRY(aclSet(*st));
  if (!protoperm::SeesStorage(set)) return base::Fail(noSuchFile());
  r.storage = std::move(*st);
  r.set = std::move(set);
  r.rel = std::move(rel);
  return r;
}

base::Result<model::Storage> fs::storageNamed(const std::string& name) {
  if (!srv_->cfg.Store) return base::Fail(noSuchFile());
  base::Time now = base::Now();
  {
    std::lock_guard lock(mu_);
    if (auto it = storages_.find(name); it != storages_.end() && now - it->second.at < kStorageTTL) {
      return it->second.storage;
    }
  }
  auto st = TRY(storageref::Resolve(ctx_, *srv_->cfg.Store, name));
  std::lock_guard lock(mu_);
  if (storages_.size() > 256) storages_.clear();
  storages_[name] = namedStorage{st, now};
  return st;
}

void fs::record(const model::Storage& st, const std::string& rel, int64_t size) {
  if (!behind_) behind_ = std::make_unique<writeBehind>(*this);
  behind_->add(st, protocolsync::Written{rel, size, mimeOf(rel)});
}

void fs::drain() {
  if (behind_) behind_->drain();
}

int64_t fs::unrecorded() { return behind_ ? behind_->bytes() : 0; }

fs::~fs() { behind_.reset(); }

writeBehind::writeBehind(fs& f) : fs_(f), thread_([this] { run(); }) {}

writeBehind::~writeBehind() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

int64_t writeBehind::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

void writeBehind::add(const model::Storage& st, protocolsync::Written w) {
  {
    std::lock_guard lock(mu_);
    bytes_ += w.Size;
    queue_.emplace_back(st, std::move(w));
  }
  cv_.notify_all();
}

void writeBehind::drain() {
  std::unique_lock lock(mu_);
  urgent_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  urgent_ = false;
}

void writeBehind::run() {
  auto& srv = *fs_.srv();
  protocolsync::TxRunner tx;
  if (auto store = srv.cfg.Store) {
    tx = [store](const base::Context& ctx, const db::TxFunc& fn) { return store->WithTx(ctx, fn); };
  }
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // The catalogue has one writer: records gather for a moment so that one
    // commit carries many, and the uploads go on meanwhile.
    cv_.wait_for(lock, kRecordDelay, [&] { return stop_ || urgent_ || queue_.size() >= kRecordBatch; });
    auto batch = std::move(queue_);
    queue_.clear();
    busy_ = true;
    lock.unlock();
    // Consecutive records of one storage share a transaction.
    for (size_t i = 0; i < batch.size();) {
      size_t j = i;
      std::vector<protocolsync::Written> files;
      while (j < batch.size() && batch[j].first.ID == batch[i].first.ID) files.push_back(batch[j++].second);
      srv.syncer.WriteBatch(fs_.ctx(), batch[i].first, files, tx);
      i = j;
    }
    lock.lock();
    for (const auto& [st, w] : batch) bytes_ -= w.Size;
    busy_ = false;
    cv_.notify_all();
  }
}

base::Result<acl::Set> fs::aclSet(const model::Storage& st) {
  std::lock_guard lock(mu_);
  if (auto it = sets_.find(st.ID); it != sets_.end()) return it->second;
  auto set = TRY(sess_->principal->ACL(ctx_, &st));
  sets_.emplace(st.ID, set);
  return set;
}

bool fs::canTraverse(const acl::Set* set, std::string_view rel) const {
  return sess_->principal->HasScope("read") && set != nullptr && set->CanSee(rel);
}

bool fs::canRead(const acl::Set* set, std::string_view rel) const {
  return sess_->principal->HasScope("read") && protoperm::CanRead(set, rel);
}

bool fs::canDo(const model::Storage& st, const acl::Set* set, std::string_view rel,
               std::string_view permission) const {
  std::string_view scope = "write";
  if (permission == "files.delete" || permission == "files.purge") scope = "delete";
  if (permission == protoperm::PermDownload) scope = "read";
  if (!sess_->principal->HasScope(scope)) return false;
  return protoperm::CanDo(ctx_, set, &st, srv_->cfg.ACL.get(), rel, permission);
}

std::string fs::writeNeed(const model::Storage& st, std::string_view rel) {
  auto drv = driverFor(&st);
  if (!drv) return protoperm::WriteNeed(ctx_, nullptr, &drv.error(), rel);
  return protoperm::WriteNeed(ctx_, drv->get(), nullptr, rel);
}

base::Result<storage::DriverPtr> fs::driverFor(const model::Storage* st) {
  if (st == nullptr) return base::Fail(invalidArgument());
  return srv_->cfg.Resolver(st->ID);
}

std::vector<std::pair<model::Storage, std::optional<acl::Set>>> fs::visibleStorages() {
  std::vector<std::pair<model::Storage, std::optional<acl::Set>>> out;
  if (!srv_->cfg.Store) return out;
  auto all = srv_->cfg.Store->ListEnabledStorages(ctx_);
  if (!all) return out;
  for (auto& st : *all) {
    // The storage part of confinement only: a confined caller sees its
    // storage at the root even when it may not list the storage's root.
    if (!sess_->principal->Reaches(ctx_, st, "", true)) continue;
    auto set = aclSet(st);
    if (!set || !protoperm::SeesStorage(*set)) continue;
    out.emplace_back(std::move(st), std::move(*set));
  }
  return out;
}

sftp::FileInfo fs::storageInfo(const model::Storage& st, const acl::Set* set) const {
  sftp::FileInfo fi;
  fi.Name = st.Name;
  bool editable = !st.ReadOnly && editorAt(set, "");
  fi.Mode = sftp::kModeDir | (editable ? 0700 : 0500);
  fi.ModTime = st.CreatedAt;
  return fi;
}

// ---- listing and stat ------------------------------------------------------------

base::Result<std::vector<sftp::FileInfo>> fs::List(const std::string& path) {
  auto r = TRY(resolve(path));
  std::vector<sftp::FileInfo> out;
  if (r.root()) {
    for (const auto& [st, set] : visibleStorages()) out.push_back(storageInfo(st, set ? &*set : nullptr));
    return out;
  }
  const acl::Set* set = r.set ? &*r.set : nullptr;
  if (!canTraverse(set, r.rel)) return base::Fail(noSuchFile());
  auto drv = TRY(driverFor(&*r.storage));
  auto entries = drv->List(ctx_, r.rel);
  if (!entries) return base::Fail(mapStorageErr(entries.error()));
  bool writable = !r.storage->ReadOnly;
  for (const auto& e : *entries) {
    std::string full = joinRel(r.rel, e.Name);
    if (syspath::InDir(full) || !set->CanSee(full)) continue;
    out.push_back(entryInfo(e, e.Name, writable && editorAt(set, full)));
  }
  return out;
}

base::Result<sftp::FileInfo> fs::Stat(const std::string& path) {
  auto r = TRY(resolve(path));
  if (r.root()) {
    sftp::FileInfo fi;
    fi.Name = "/";
    fi.Mode = sftp::kModeDir | 0500;
    fi.ModTime = base::Now();
    return fi;
  }
  const acl::Set* set = r.set ? &*r.set : nullptr;
  if (!canTraverse(set, r.rel)) return base::Fail(noSuchFile());
  if (r.rel.empty()) return storageInfo(*r.storage, set);
  auto drv = TRY(driverFor(&*r.storage));
  auto src = srv_->cfg.Body->Resolve(ctx_, drv, r.storage->ID, r.rel, nullptr);
  if (!src) return base::Fail(mapStorageErr(src.error()));
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapStorageErr(obj.error()));
  return entryInfo(*obj, lastSegment(r.rel), !r.storage->ReadOnly && editorAt(set, r.rel));
}

base::Result<std::string> fs::RealPath(std::string_view path) {
  std::string raw = rawPath(path);
  if (raw.empty() || raw == ".") return std::string("/");
  std::string_view rest = raw;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return base::CleanPath("/" + std::string(rest));
}

// ---- commands ------------------------------------------------------------------------

base::Status fs::setModTime(const resolved& r, base::Time t) {
  auto drv = TRY(driverFor(&*r.storage));
  auto* toucher = dynamic_cast<storage::Toucher*>(drv.get());
  if (toucher == nullptr) return base::Ok();
  TRY(toucher->SetMtime(ctx_, r.rel, t));
  srv_->syncer.Touch(ctx_, *r.storage, r.rel, t);
  return base::Ok();
}

base::Status fs::Mkdir(const std::string& path) {
  drain();
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set ? &*r.set : nullptr;
  if (r.root() || r.rel.empty() || !canDo(*r.storage, set, r.rel, "files.create")) {
    return base::Fail(permissionDenied());
  }
  TRY(refuseName(r.rel));
  auto drv = TRY(driverFor(&*r.storage));
  auto* mk = dynamic_cast<storage::Mkdirer*>(drv.get());
  if (mk == nullptr) return base::Fail(unsupported());
  if (auto st = mk->Mkdir(ctx_, r.rel); !st) return base::Fail(mapStorageErr(st.error()));
  srv_->syncer.Mkdir(ctx_, *r.storage, r.rel);
  return base::Ok();
}

base::Status fs::Rename(const std::string& from, const std::string& to, bool replace) {
  drain();
  auto src = TRY(resolve(from));
  auto dst = TRY(resolve(to));
  if (src.root() || dst.root() || src.rel.empty() || dst.rel.empty()) return base::Fail(permissionDenied());
  const acl::Set* srcSet = src.set ? &*src.set : nullptr;
  const acl::Set* dstSet = dst.set ? &*dst.set : nullptr;
  for (const auto& need : perm::RelocateNeeds(src.storage->ID, src.rel, dst.storage->ID, dst.rel)) {
    if (!canDo(*src.storage, srcSet, src.rel, need) || !canDo(*dst.storage, dstSet, dst.rel, need)) {
      return base::Fail(permissionDenied());
    }
  }
  if (replace && writeNeed(*dst.storage, dst.rel) == protoperm::PermModify &&
      !canDo(*dst.storage, dstSet, dst.rel, protoperm::PermModify)) {
    return base::Fail(permissionDenied());
  }
  if (lastSegment(src.rel) != lastSegment(dst.rel)) TRY(refuseName(dst.rel));
  if (src.storage->ID != dst.storage->ID) return base::Fail(unsupported());
  auto drv = TRY(driverFor(&*src.storage));
  auto* mover = dynamic_cast<storage::Mover*>(drv.get());
  if (mover == nullptr) return base::Fail(unsupported());
  auto lifted = protoperm::TreeDownloadLifted(ctx_, drv.get(), srcSet, src.rel, dstSet, dst.rel);
  if (!lifted) return base::Fail(mapStorageErr(lifted.error()));
  if (lifted->Lifted) return base::Fail(permissionDenied());
  std::vector<protocolsync::Check> checks;
  if (!replace) {
    if (auto free = storage::StillFree(ctx_, *drv, dst.rel, src.rel); !free) {
      if (storage::IsDestinationTaken(free.error())) {
        return base::Fail(sftp::StatusError(sftp::kFailure, "file already exists"));
      }
      return base::Fail(mapStorageErr(free.error()));
    }
    checks.push_back(protocolsync::StillFree(*drv, dst.rel, src.rel));
  }
  switch (protoperm::RenameEncryptionAllowed(ctx_, srv_->cfg.E2EPolicy.get(), drv.get(), &*dst.storage, src.rel,
                                             dst.rel)) {
    case protoperm::EncryptionRefused: return base::Fail(permissionDenied());
    case protoperm::EncryptionUndecided: return base::Fail(base::Error(protoperm::ErrPolicyUnavailable));
    default: break;
  }
  auto moved = srv_->syncer.Relocate(
      ctx_, *src.storage, src.rel, dst.rel,
      [&](const base::Context& gctx) { return mover->Move(gctx, src.rel, dst.rel); }, checks);
  if (!moved) {
    if (storage::IsDestinationTaken(moved.error())) {
      return base::Fail(sftp::StatusError(sftp::kFailure, "file already exists"));
    }
    return base::Fail(mapStorageErr(moved.error()));
  }
  return base::Ok();
}

namespace {

// Moves the entry to the trash, or deletes it for good where the storage
// has no trash (the caller then needs "files.purge").
base::Status discardEntry(fs& f, const fs::resolved& r, storage::DriverPtr drv) {
  auto& srv = *f.srv();
  auto out = srv.syncer.Discard(f.ctx(), *r.storage, *drv, r.rel);
  if (out) {
    if (!out->Moved && out->Gone) return base::Fail(noSuchFile());
    return base::Ok();
  }
  bool noTrash = base::Is(out.error(), trash::ErrNoMoveOrCopy) || !srv.syncer.TrashService;
  if (!noTrash) return base::Fail(mapStorageErr(out.error()));
  const acl::Set* set = r.set ? &*r.set : nullptr;
  if (!f.canDo(*r.storage, set, r.rel, "files.purge")) return base::Fail(permissionDenied());
  auto* del = dynamic_cast<storage::Deleter*>(drv.get());
  if (del == nullptr) return base::Fail(unsupported());
  auto purged = srv.syncer.Purge(f.ctx(), *r.storage, r.rel, [&](const base::Context& gctx) -> base::Status {
    auto st = del->Delete(gctx, r.rel);
    if (!st && !base::Is(st.error(), storage::ErrNotFound)) return st;
    return base::Ok();
  });
  if (!purged) return base::Fail(mapStorageErr(purged.error()));
  return base::Ok();
}

}  // namespace

base::Status fs::Remove(const std::string& path) {
  drain();
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set ? &*r.set : nullptr;
  if (r.root() || r.rel.empty() || !canDo(*r.storage, set, r.rel, "files.delete")) {
    return base::Fail(permissionDenied());
  }
  auto drv = TRY(driverFor(&*r.storage));
  if (auto st = protocolsync::CheckRemoveFile(ctx_, *drv, r.rel); !st) return base::Fail(mapStorageErr(st.error()));
  return discardEntry(*this, r, drv);
}

base::Status fs::Rmdir(const std::string& path) {
  drain();
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set ? &*r.set : nullptr;
  if (r.root() || r.rel.empty() || !canDo(*r.storage, set, r.rel, "files.delete")) {
    return base::Fail(permissionDenied());
  }
  auto drv = TRY(driverFor(&*r.storage));
  if (auto st = protocolsync::CheckRmdir(ctx_, *drv, r.rel); !st) return base::Fail(mapStorageErr(st.error()));
  return discardEntry(*this, r, drv);
}

base::Result<sftp::VFSStat> fs::StatVFS(const std::string& path) {
  auto r = TRY(resolve(path));
  space::Figures f;
  if (srv_->cfg.Space) {
    if (r.root()) {
      std::vector<model::Storage> storages;
      for (auto& [st, set] : visibleStorages()) storages.push_back(st);
      f = srv_->cfg.Space->Root(ctx_, storages);
    } else {
      f = srv_->cfg.Space->Storage(ctx_, *r.storage, r.rel);
    }
  }
  constexpr uint64_t kBlock = 4096;
  sftp::VFSStat v;
  v.BlockSize = kBlock;
  v.FragmentSize = kBlock;
  uint64_t total = f.Known ? f.Total : (1ull << 50);
  uint64_t used = f.Known ? f.Used : 0;
  v.Blocks = total / kBlock;
  uint64_t byUse = used >= total ? 0 : (total - used) / kBlock;
  v.BlocksFree = std::max(byUse, f.Known ? f.Free / kBlock : 0);
  v.BlocksAvail = f.Known ? f.Free / kBlock : (1ull << 38);
  v.Files = v.FilesFree = v.FilesAvail = 1073741824;
  v.NameMax = 255;
  return v;
}

base::Result<std::string> fs::Readlink(const std::string&) { return base::Fail(unsupported()); }
base::Status fs::Symlink(const std::string&, const std::string&) { return base::Fail(unsupported()); }
base::Status fs::Link(const std::string&, const std::string&) { return base::Fail(unsupported()); }

base::Result<std::unique_ptr<sftp::Handle>> fs::Open(const std::string& path, uint32_t flags, const sftp::Attrs&) {
  if (flags & (sftp::kOpenWrite | sftp::kOpenAppend | sftp::kOpenCreate | sftp::kOpenTruncate)) {
    return fileWrite(path, flags);
  }
  return fileRead(path);
}

}  // namespace tavmo::sftpsrv
