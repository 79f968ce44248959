#include <algorithm>
#include <cerrno>
#include <cstring>

#include "access/linkscope/linkscope.h"
#include "access/perm/catalogue.h"
#include "backends/storage/guards.h"
#include "backends/storageref/storageref.h"
#include "base/strings.h"
#include "content/quota/quota.h"
#include "content/space/space.h"
#include "files/trash/tree.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "lib/http/content.h"
#include "files/doorperm/doorperm.h"
#include "protocols/sftpsrv/escaping.h"
#include "protocols/sftpsrv/internal.h"
#include "signin/auth/user.h"

namespace tavmo::sftpsrv {

namespace {

base::Error noSuchFile() { return sftp::StatusError(sftp::kNoSuchFile); }
base::Error permissionDenied() { return sftp::StatusError(sftp::kPermissionDenied); }
base::Error unsupported() { return sftp::StatusError(sftp::kOpUnsupported); }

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
  auto st = leafname::Check(protofs::LastSegment(rel));
  if (!st) {
    const auto* why = base::As<leafname::Error>(st.error());
    return base::Fail(sftp::StatusError(sftp::kFailure, why ? why->Message() : st.error().message()));
  }
  return base::Ok();
}

std::string mimeOf(std::string_view path) { return protofs::MimeOf(path); }

fs::fs(std::shared_ptr<server> srv, std::shared_ptr<session> sess)
    : srv_(std::move(srv)), sess_(std::move(sess)), caller_(srv_->cfg, sess_->principal, {kStorageTTL}) {}

// ---- resolving ----------------------------------------------------------------



base::Result<fs::resolved> fs::resolve(const std::string& path) {
  auto [name, rel] = protofs::SplitPath(rawPath(path));
  auto r = caller_.Resolve(name, std::move(rel));
  if (!r && base::Is(r.error(), protofs::ErrNotFound)) return base::Fail(noSuchFile());
  return r;
}

base::Result<storage::DriverPtr> fs::driverFor(const model::Storage* st) {
  if (st == nullptr) return base::Fail(invalidArgument());
  return caller_.DriverFor(*st);
}

sftp::FileInfo fs::storageInfo(const model::Storage& st, const acl::Set* set) const {
  sftp::FileInfo fi;
  fi.Name = st.Name;
  bool editable = !st.ReadOnly && protofs::EditorAt(set, "");
  fi.Mode = sftp::kModeDir | (editable ? 0700 : 0500);
  fi.ModTime = st.CreatedAt;
  return fi;
}

// ---- listing and stat ------------------------------------------------------------

base::Result<std::vector<sftp::FileInfo>> fs::List(const std::string& path) {
  auto r = TRY(resolve(path));
  std::vector<sftp::FileInfo> out;
  if (r.root()) {
    for (const auto& [st, set] : caller_.VisibleStorages()) out.push_back(storageInfo(st, &set));
    return out;
  }
  const acl::Set* set = r.set();
  if (!canTraverse(set, r.Rel)) return base::Fail(noSuchFile());
  auto drv = TRY(driverFor(&*r.Storage));
  auto entries = drv->List(ctx_, r.Rel);
  if (!entries) return base::Fail(mapStorageErr(entries.error()));
  bool writable = !r.Storage->ReadOnly;
  for (const auto& e : *entries) {
    std::string full = protofs::JoinRel(r.Rel, e.Name);
    if (!linkscope::Opens(e) || syspath::InDir(full) || !set->CanSee(full)) continue;
    out.push_back(entryInfo(e, e.Name, writable && protofs::EditorAt(set, full)));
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
  const acl::Set* set = r.set();
  if (!canTraverse(set, r.Rel)) return base::Fail(noSuchFile());
  if (r.Rel.empty()) return storageInfo(*r.Storage, set);
  auto drv = TRY(driverFor(&*r.Storage));
  auto src = srv_->cfg.Body->Resolve(ctx_, drv, r.Storage->ID, r.Rel, nullptr);
  if (!src) return base::Fail(mapStorageErr(src.error()));
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapStorageErr(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(noSuchFile());
  return entryInfo(*obj, protofs::LastSegment(r.Rel), !r.Storage->ReadOnly && protofs::EditorAt(set, r.Rel));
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
  auto drv = TRY(driverFor(&*r.Storage));
  auto* toucher = storage::As<storage::Toucher>(drv);
  if (toucher == nullptr) return base::Ok();
  TRY(toucher->SetMtime(ctx_, r.Rel, t));
  srv_->syncer.Touch(ctx_, *r.Storage, r.Rel, t);
  return base::Ok();
}

base::Status fs::Mkdir(const std::string& path) {
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set();
  if (r.root() || r.Rel.empty() || !canDo(*r.Storage, set, r.Rel, "files.create")) {
    return base::Fail(permissionDenied());
  }
  TRY(refuseName(r.Rel));
  auto drv = TRY(driverFor(&*r.Storage));
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr) return base::Fail(unsupported());
  if (auto st = mk->Mkdir(ctx_, r.Rel); !st) return base::Fail(mapStorageErr(st.error()));
  srv_->syncer.Mkdir(ctx_, *r.Storage, r.Rel);
  return base::Ok();
}

base::Status fs::Rename(const std::string& from, const std::string& to, bool replace) {
  auto src = TRY(resolve(from));
  auto dst = TRY(resolve(to));
  if (src.root() || dst.root() || src.Rel.empty() || dst.Rel.empty()) return base::Fail(permissionDenied());
  const acl::Set* srcSet = src.set();
  const acl::Set* dstSet = dst.set();
  for (const auto& need : perm::RelocateNeeds(src.Storage->ID, src.Rel, dst.Storage->ID, dst.Rel)) {
    if (!canDo(*src.Storage, srcSet, src.Rel, need) || !canDo(*dst.Storage, dstSet, dst.Rel, need)) {
      return base::Fail(permissionDenied());
    }
  }
  if (replace && writeNeed(*dst.Storage, dst.Rel) == doorperm::PermModify &&
      !canDo(*dst.Storage, dstSet, dst.Rel, doorperm::PermModify)) {
    return base::Fail(permissionDenied());
  }
  if (protofs::LastSegment(src.Rel) != protofs::LastSegment(dst.Rel)) TRY(refuseName(dst.Rel));
  if (src.Storage->ID != dst.Storage->ID) return base::Fail(unsupported());
  auto drv = TRY(driverFor(&*src.Storage));
  auto* mover = storage::As<storage::Mover>(drv);
  if (mover == nullptr) return base::Fail(unsupported());
  auto lifted = doorperm::TreeDownloadLifted(ctx_, drv.get(), srcSet, src.Rel, dstSet, dst.Rel);
  if (!lifted) return base::Fail(mapStorageErr(lifted.error()));
  if (lifted->Lifted) return base::Fail(permissionDenied());
  std::vector<writepath::Check> checks;
  if (!replace) {
    if (auto free = storage::StillFree(ctx_, *drv, dst.Rel, src.Rel); !free) {
      if (storage::IsDestinationTaken(free.error())) {
        return base::Fail(sftp::StatusError(sftp::kFailure, "file already exists"));
      }
      return base::Fail(mapStorageErr(free.error()));
    }
    checks.push_back(writepath::StillFree(*drv, dst.Rel, src.Rel));
  }
  switch (doorperm::RenameEncryptionAllowed(ctx_, srv_->cfg.E2EPolicy.get(), drv.get(), &*dst.Storage, src.Rel,
                                             dst.Rel)) {
    case doorperm::EncryptionRefused: return base::Fail(permissionDenied());
    case doorperm::EncryptionUndecided: return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
    default: break;
  }
  auto moved = srv_->syncer.Relocate(
      ctx_, *src.Storage, src.Rel, dst.Rel,
      [&](const base::Context& gctx) { return mover->Move(gctx, src.Rel, dst.Rel); }, checks);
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
  auto out = srv.syncer.Discard(f.ctx(), *r.Storage, *drv, r.Rel);
  if (out) {
    if (!out->Moved && out->Gone) return base::Fail(noSuchFile());
    return base::Ok();
  }
  bool noTrash = base::Is(out.error(), trash::ErrNoMoveOrCopy) || !srv.syncer.TrashService;
  if (!noTrash) return base::Fail(mapStorageErr(out.error()));
  const acl::Set* set = r.set();
  if (!f.canDo(*r.Storage, set, r.Rel, "files.purge")) return base::Fail(permissionDenied());
  auto* del = storage::As<storage::Deleter>(drv);
  if (del == nullptr) return base::Fail(unsupported());
  auto purged = srv.syncer.Purge(f.ctx(), *r.Storage, r.Rel, [&](const base::Context& gctx) -> base::Status {
    auto st = del->Delete(gctx, r.Rel);
    if (!st && !base::Is(st.error(), storage::ErrNotFound)) return st;
    return base::Ok();
  });
  if (!purged) return base::Fail(mapStorageErr(purged.error()));
  return base::Ok();
}

}  // namespace

base::Status fs::Remove(const std::string& path) {
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set();
  if (r.root() || r.Rel.empty() || !canDo(*r.Storage, set, r.Rel, "files.delete")) {
    return base::Fail(permissionDenied());
  }
  auto drv = TRY(driverFor(&*r.Storage));
  if (auto st = writepath::CheckRemoveFile(ctx_, *drv, r.Rel); !st) return base::Fail(mapStorageErr(st.error()));
  return discardEntry(*this, r, drv);
}

base::Status fs::Rmdir(const std::string& path) {
  auto r = TRY(resolve(path));
  const acl::Set* set = r.set();
  if (r.root() || r.Rel.empty() || !canDo(*r.Storage, set, r.Rel, "files.delete")) {
    return base::Fail(permissionDenied());
  }
  auto drv = TRY(driverFor(&*r.Storage));
  if (auto st = writepath::CheckRmdir(ctx_, *drv, r.Rel); !st) return base::Fail(mapStorageErr(st.error()));
  return discardEntry(*this, r, drv);
}

base::Result<sftp::VFSStat> fs::StatVFS(const std::string& path) {
  auto r = TRY(resolve(path));
  space::Figures f;
  if (srv_->cfg.Space) {
    if (r.root()) {
      std::vector<model::Storage> storages;
      for (auto& [st, set] : caller_.VisibleStorages()) storages.push_back(st);
      f = srv_->cfg.Space->Root(ctx_, storages);
    } else {
      f = srv_->cfg.Space->Storage(ctx_, *r.Storage, r.Rel);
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
