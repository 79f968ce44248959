#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "access/linkscope/linkscope.h"
#include "access/perm/catalogue.h"
#include "backends/storageref/storageref.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/space/space.h"
#include "files/trash/tree.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "lib/http/content.h"
#include "protocols/ftpsrv/internal.h"
#include "files/doorperm/doorperm.h"

namespace tavmo::ftpsrv {

namespace {

base::Error notExist() { return base::Error(ftp::ErrNotExist); }
base::Error permission() { return base::Error(ftp::ErrPermission); }
base::Error invalid() { return base::Error(ftp::ErrInvalid); }
base::Error unsupported() { return base::Error(storage::ErrUnsupported); }

ftp::FileInfo entryInfo(const storage::Object& o, std::string name, bool editable) {
  ftp::FileInfo fi;
  fi.Name = std::move(name);
  fi.Dir = o.Kind == storage::KindDir;
  fi.Mode = fi.Dir ? (editable ? 0700 : 0500) : (editable ? 0600 : 0400);
  fi.Size = fi.Dir ? 0 : o.Size;
  fi.ModTime = o.Mtime;
  return fi;
}

}  // namespace

base::Error mapStorageErr(const base::Error& err) {
  if (base::Is(err, storage::ErrNotFound) || storage::ErrnoOf(err) == ENOENT) return notExist();
  if (base::Is(err, storage::ErrReadOnly)) return permission();
  if (storage::IsNameTooLong(&err)) {
    return base::Error("filename not allowed: name too long").WithSentinel(ftp::ErrFileNameNotAllowed);
  }
  if (leafname::IsNotAllowed(err)) {
    return base::Error("filename not allowed: " + err.message()).WithSentinel(ftp::ErrFileNameNotAllowed);
  }
  if (int code = storage::ErrnoOf(err)) {
    if (code == EACCES || code == EPERM) return permission();
    return base::Error(std::strerror(code));
  }
  return err;
}

base::Status refuseName(std::string_view rel) {
  auto st = leafname::Check(protofs::LastSegment(rel));
  if (!st) {
    const auto* why = base::As<leafname::Error>(st.error());
    return base::Fail(base::Error("filename not allowed: " + (why ? why->Message() : st.error().message()))
                          .WithSentinel(ftp::ErrFileNameNotAllowed));
  }
  return base::Ok();
}

std::string mimeOf(std::string_view path) { return protofs::MimeOf(path); }

fs::fs(server& srv, protocolauth::PrincipalPtr p) : srv_(srv), caller_(srv_.cfg, std::move(p)) {}

// ---- resolving ---------------------------------------------------------------------------



base::Result<target> fs::resolve(const std::string& path) {
  auto [name, rel] = protofs::SplitPath(path);
  auto t = caller_.Resolve(name, std::move(rel));
  if (!t && base::Is(t.error(), protofs::ErrNotFound)) return base::Fail(notExist());
  return t;
}

base::Result<storage::DriverPtr> fs::driverFor(const target& t) {
  if (t.root()) return base::Fail(invalid());
  return caller_.DriverFor(*t.Storage);
}

ftp::FileInfo fs::storageInfo(const model::Storage& st, const acl::Set* set) const {
  ftp::FileInfo fi;
  fi.Name = st.Name;
  fi.Dir = true;
  fi.Mode = !st.ReadOnly && protofs::EditorAt(set, "") ? 0700 : 0500;
  fi.ModTime = st.CreatedAt;
  return fi;
}

// ---- listing and information ---------------------------------------------------------------

base::Result<std::vector<ftp::FileInfo>> fs::ReadDir(const std::string& path) {
  auto t = TRY(resolve(path));
  std::vector<ftp::FileInfo> out;
  if (t.root()) {
    for (const auto& [st, set] : caller_.VisibleStorages()) out.push_back(storageInfo(st, &set));
    return out;
  }
  if (!canTraverse(t, t.Rel)) return base::Fail(notExist());
  auto drv = TRY(driverFor(t));
  auto entries = drv->List(ctx_, t.Rel);
  if (!entries) return base::Fail(mapStorageErr(entries.error()));
  bool writable = !t.Storage->ReadOnly;
  for (const auto& e : *entries) {
    std::string full = protofs::JoinRel(t.Rel, e.Name);
    if (!linkscope::Opens(e) || syspath::InDir(full) || !t.set()->CanSee(full)) continue;
    if (e.Name.find_first_of("\r\n") != std::string::npos) continue;
    out.push_back(entryInfo(e, e.Name, writable && protofs::EditorAt(t.set(), full)));
  }
  return out;
}

base::Result<ftp::FileInfo> fs::Stat(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root()) {
    ftp::FileInfo fi;
    fi.Name = "/";
    fi.Dir = true;
    fi.Mode = 0500;
    fi.ModTime = base::Now();
    return fi;
  }
  if (!canTraverse(t, t.Rel)) return base::Fail(notExist());
  if (t.Rel.empty()) return storageInfo(*t.Storage, t.set());
  auto drv = TRY(driverFor(t));
  auto src = srv_.cfg.Body->Resolve(ctx_, drv, t.Storage->ID, t.Rel, nullptr);
  if (!src) return base::Fail(mapStorageErr(src.error()));
  auto obj = src->Stat(ctx_);
  if (!obj) return base::Fail(mapStorageErr(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(notExist());
  return entryInfo(*obj, protofs::LastSegment(t.Rel), !t.Storage->ReadOnly && protofs::EditorAt(t.set(), t.Rel));
}

// ---- changes ------------------------------------------------------------------------------------

base::Status fs::Mkdir(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root() || t.Rel.empty() || !canDo(t, t.Rel, "files.create")) return base::Fail(permission());
  TRY(refuseName(t.Rel));
  auto drv = TRY(driverFor(t));
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr) return base::Fail(unsupported());
  if (auto st = mk->Mkdir(ctx_, t.Rel); !st) return base::Fail(mapStorageErr(st.error()));
  srv_.syncer.Mkdir(ctx_, *t.Storage, t.Rel);
  return base::Ok();
}

base::Status fs::discard(const target& t, const storage::DriverPtr& drv) {
  auto out = srv_.syncer.Discard(ctx_, *t.Storage, *drv, t.Rel);
  if (out) {
    if (!out->Moved && out->Gone) return base::Fail(notExist());
    return base::Ok();
  }
  bool noTrash = base::Is(out.error(), trash::ErrNoMoveOrCopy) || !srv_.syncer.TrashService;
  if (!noTrash) return base::Fail(mapStorageErr(out.error()));
  if (!canDo(t, t.Rel, "files.purge")) return base::Fail(permission());
  auto* del = storage::As<storage::Deleter>(drv);
  if (del == nullptr) return base::Fail(unsupported());
  auto purged = srv_.syncer.Purge(ctx_, *t.Storage, t.Rel, [&](const base::Context& gctx) -> base::Status {
    auto st = del->Delete(gctx, t.Rel);
    if (!st && !base::Is(st.error(), storage::ErrNotFound)) return st;
    return base::Ok();
  });
  if (!purged) return base::Fail(mapStorageErr(purged.error()));
  return base::Ok();
}

base::Status fs::Remove(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root() || t.Rel.empty() || !canDo(t, t.Rel, "files.delete")) return base::Fail(permission());
  auto drv = TRY(driverFor(t));
  if (auto st = writepath::CheckRemoveFile(ctx_, *drv, t.Rel); !st) return base::Fail(mapStorageErr(st.error()));
  return discard(t, drv);
}

base::Status fs::RemoveDir(const std::string& path) {
  auto t = TRY(resolve(path));
  if (t.root() || t.Rel.empty() || !canDo(t, t.Rel, "files.delete")) return base::Fail(permission());
  auto drv = TRY(driverFor(t));
  if (auto st = writepath::CheckRmdir(ctx_, *drv, t.Rel); !st) return base::Fail(mapStorageErr(st.error()));
  return discard(t, drv);
}

base::Status fs::Rename(const std::string& from, const std::string& to) {
  auto src = TRY(resolve(from));
  auto dst = TRY(resolve(to));
  if (src.root() || dst.root() || src.Rel.empty() || dst.Rel.empty()) return base::Fail(permission());
  for (const auto& need : perm::RelocateNeeds(src.Storage->ID, src.Rel, dst.Storage->ID, dst.Rel)) {
    if (!canDo(src, src.Rel, need) || !canDo(dst, dst.Rel, need)) return base::Fail(permission());
  }
  if (writeNeed(dst) == doorperm::PermModify && !canDo(dst, dst.Rel, doorperm::PermModify)) {
    return base::Fail(permission());
  }
  if (protofs::LastSegment(src.Rel) != protofs::LastSegment(dst.Rel)) TRY(refuseName(dst.Rel));
  if (src.Storage->ID != dst.Storage->ID) return base::Fail(unsupported());
  auto drv = TRY(driverFor(src));
  auto* mover = storage::As<storage::Mover>(drv);
  if (mover == nullptr) return base::Fail(unsupported());
  auto lifted = doorperm::TreeDownloadLifted(ctx_, drv.get(), src.set(), src.Rel, dst.set(), dst.Rel);
  if (!lifted) return base::Fail(mapStorageErr(lifted.error()));
  if (lifted->Lifted) return base::Fail(permission());
  switch (doorperm::RenameEncryptionAllowed(ctx_, srv_.cfg.E2EPolicy.get(), drv.get(), &*dst.Storage, src.Rel,
                                             dst.Rel)) {
    case doorperm::EncryptionRefused: return base::Fail(permission());
    case doorperm::EncryptionUndecided: return base::Fail(base::Error(doorperm::ErrPolicyUnavailable));
    default: break;
  }
  auto moved = srv_.syncer.Relocate(ctx_, *src.Storage, src.Rel, dst.Rel, [&](const base::Context& gctx) {
    return mover->Move(gctx, src.Rel, dst.Rel);
  });
  if (!moved) return base::Fail(mapStorageErr(moved.error()));
  return base::Ok();
}

base::Status fs::Chtimes(const std::string& path, base::Time mtime) {
  auto t = TRY(resolve(path));
  if (t.root() || !(canDo(t, t.Rel, doorperm::PermModify) || canDo(t, t.Rel, doorperm::PermCreate))) {
    return base::Fail(permission());
  }
  auto drv = TRY(driverFor(t));
  auto* toucher = storage::As<storage::Toucher>(drv);
  if (toucher == nullptr) return base::Fail(unsupported());
  if (auto st = toucher->SetMtime(ctx_, t.Rel, mtime); !st) return base::Fail(mapStorageErr(st.error()));
  srv_.syncer.Touch(ctx_, *t.Storage, t.Rel, mtime);
  return base::Ok();
}

base::Result<int64_t> fs::GetAvailableSpace(const std::string& path) {
  auto t = TRY(resolve(path));
  space::Figures f;
  if (srv_.cfg.Space) {
    if (t.root()) {
      std::vector<model::Storage> storages;
      for (auto& [st, set] : caller_.VisibleStorages()) storages.push_back(st);
      f = srv_.cfg.Space->Root(ctx_, storages);
    } else {
      f = srv_.cfg.Space->Storage(ctx_, *t.Storage, t.Rel);
    }
  }
  if (!f.Known) return int64_t{1} << 50;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min<uint64_t>(f.Free, kMax));
}

}  // namespace tavmo::ftpsrv
