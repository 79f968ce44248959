#include <algorithm>
#include <cstdint>
#include <utility>

#include "access/writegate/writegate.h"
#include "base/strings.h"
#include "content/space/space.h"
#include "protocols/sftpsrv/escaping.h"
#include "protocols/sftpsrv/internal.h"

namespace tavmo::sftpsrv {

namespace {

// The client's words for each fault (the code's own text); a fault not listed
// is a failure with the error's own text.
constexpr std::pair<callerfs::Fault, sftp::Code> kWords[] = {
    {callerfs::Fault::kNotFound, sftp::kNoSuchFile},
    {callerfs::Fault::kDenied, sftp::kPermissionDenied},
    {callerfs::Fault::kUnsupported, sftp::kOpUnsupported},
};

sftp::FileInfo infoOf(const callerfs::Entry& e) {
  sftp::FileInfo fi;
  fi.Name = e.Name;
  if (e.Dir) {
    fi.Mode = sftp::kModeDir | (e.Editable ? 0700 : 0500);
  } else {
    fi.Mode = sftp::kModeRegular | (e.Editable || e.Uploading ? 0600 : 0400);
    fi.Size = e.Size;
  }
  fi.ModTime = e.Mtime;
  return fi;
}

}  // namespace

base::Error invalidArgument() { return sftp::StatusError(sftp::kFailure, "invalid argument"); }

base::Error mapStorageErr(const base::Error& err) {
  if (base::As<sftp::StatusPayload>(err)) return err;
  callerfs::Fault f = callerfs::FaultOf(err);
  if (f == callerfs::Fault::kUnavailable) {
    return sftp::StatusError(sftp::kFailure, "the server cannot reach its catalogue or storage now; try again shortly");
  }
  if (f == callerfs::Fault::kDenied && base::Is(err, writegate::ErrVaultKeyFile)) {
    return sftp::StatusError(sftp::kPermissionDenied, err.message());
  }
  for (const auto& [fault, code] : kWords) {
    if (fault == f) return sftp::StatusError(code);
  }
  return sftp::StatusError(sftp::kFailure, err.message());
}

std::string mimeOf(std::string_view path) { return callerfs::MimeOf(path); }

fs::fs(std::shared_ptr<server> srv, std::shared_ptr<session> sess)
    : srv_(std::move(srv)),
      sess_(std::move(sess)),
      caller_(srv_->cfg, sess_->principal, {.StorageTTL = kStorageTTL, .Parent = sess_->ctx}),
      files_(srv_->cfg, caller_, {.Origin = "sftp", .Rows = &srv_->syncer, .Group = srv_->writes.get(), .Split = {},
                                  .Mime = {}, .FinishStores = false}) {}

// ---- listing and stat ------------------------------------------------------------

base::Result<std::vector<sftp::FileInfo>> fs::List(const std::string& path) {
  auto entries = files_.List(rawPath(path));
  if (!entries) return base::Fail(mapStorageErr(entries.error()));
  std::vector<sftp::FileInfo> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(infoOf(e));
  return out;
}

base::Result<sftp::FileInfo> fs::Stat(const std::string& path) {
  auto e = files_.Stat(rawPath(path));
  if (!e) return base::Fail(mapStorageErr(e.error()));
  return infoOf(*e);
}

base::Result<std::string> fs::RealPath(std::string_view path) {
  std::string raw = rawPath(path);
  if (raw.empty() || raw == ".") return std::string("/");
  std::string_view rest = raw;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return base::CleanPath("/" + std::string(rest));
}

// ---- commands ------------------------------------------------------------------------

base::Status fs::Mkdir(const std::string& path) {
  if (auto st = files_.Mkdir(rawPath(path)); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Status fs::Rename(const std::string& from, const std::string& to, bool replace) {
  if (auto st = files_.Rename(rawPath(from), rawPath(to), replace); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Status fs::Remove(const std::string& path) {
  if (auto st = files_.Remove(rawPath(path), callerfs::Files::Kind::kFile); !st) {
    return base::Fail(mapStorageErr(st.error()));
  }
  return base::Ok();
}

base::Status fs::Rmdir(const std::string& path) {
  if (auto st = files_.Remove(rawPath(path), callerfs::Files::Kind::kDir); !st) {
    return base::Fail(mapStorageErr(st.error()));
  }
  return base::Ok();
}

base::Status fs::Setstat(const std::string& path, const sftp::Attrs& attrs) {
  std::string raw = rawPath(path);
  if (attrs.Has(sftp::kAttrSize)) {
    auto size = static_cast<int64_t>(std::min<uint64_t>(attrs.Size, static_cast<uint64_t>(INT64_MAX)));
    auto e = files_.Stat(raw);
    if (!e) return base::Fail(mapStorageErr(e.error()));
    // A folder's size means nothing and is left as it is.
    if (!e->Dir) {
      if (auto st = files_.Truncate(raw, size); !st) return base::Fail(mapStorageErr(st.error()));
    }
  }
  if (attrs.Has(sftp::kAttrACModTime)) {
    auto st = files_.Touch(raw, base::FromUnixSeconds(attrs.MTime));
    // A storage that keeps no times takes the rest of the change.
    if (!st && callerfs::FaultOf(st.error()) != callerfs::Fault::kUnsupported) {
      return base::Fail(mapStorageErr(st.error()));
    }
  }
  return base::Ok();
}

base::Result<sftp::VFSStat> fs::StatVFS(const std::string& path) {
  auto r = files_.Locate(rawPath(path));
  if (!r) return base::Fail(mapStorageErr(r.error()));
  space::Figures f;
  if (srv_->cfg.Space) {
    if (r->root()) {
      std::vector<model::Storage> storages;
      for (auto& [st, set] : files_.Storages()) storages.push_back(st);
      f = srv_->cfg.Space->Root(ctx(), storages);
    } else {
      f = srv_->cfg.Space->Storage(ctx(), *r->Storage, r->Rel);
    }
  }
  constexpr uint64_t kBlock = 4096;
  sftp::VFSStat v;
  v.BlockSize = kBlock;
  v.FragmentSize = kBlock;
  auto blocks = f.OrStandIn().Blocks(kBlock);
  v.Blocks = blocks.Total;
  v.BlocksFree = blocks.Free;
  v.BlocksAvail = blocks.Avail;
  v.Files = v.FilesFree = v.FilesAvail = 1073741824;
  v.NameMax = callerfs::kMaxName;
  return v;
}

base::Result<std::string> fs::Readlink(const std::string&) { return base::Fail(sftp::StatusError(sftp::kOpUnsupported)); }
base::Status fs::Symlink(const std::string&, const std::string&) {
  return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
}
base::Status fs::Link(const std::string&, const std::string&) {
  return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
}

base::Result<std::unique_ptr<sftp::Handle>> fs::Open(const std::string& path, uint32_t flags, const sftp::Attrs&) {
  if (flags & (sftp::kOpenWrite | sftp::kOpenAppend | sftp::kOpenCreate | sftp::kOpenTruncate)) {
    return fileWrite(path, flags);
  }
  return fileRead(path);
}

}  // namespace tavmo::sftpsrv
