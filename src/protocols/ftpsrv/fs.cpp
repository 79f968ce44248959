#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "content/space/space.h"
#include "protocols/ftpsrv/internal.h"

namespace tavmo::ftpsrv {

namespace {

// The client's words for each fault (the framework answers 550 for the
// rest with the error's text, 553 for a refused name).
constexpr std::pair<callerfs::Fault, const base::Sentinel*> kWords[] = {
    {callerfs::Fault::kNotFound, &ftp::ErrNotExist},
    {callerfs::Fault::kDenied, &ftp::ErrPermission},
    {callerfs::Fault::kInvalid, &ftp::ErrInvalid},
    {callerfs::Fault::kBadName, &ftp::ErrFileNameNotAllowed},
    {callerfs::Fault::kNameTooLong, &ftp::ErrFileNameNotAllowed},
};

ftp::FileInfo infoOf(const callerfs::Entry& e) {
  ftp::FileInfo fi;
  fi.Name = e.Name;
  fi.Dir = e.Dir;
  fi.Mode = fi.Dir ? (e.Editable ? 0700 : 0500) : (e.Editable ? 0600 : 0400);
  fi.Size = fi.Dir ? 0 : e.Size;
  fi.ModTime = e.Mtime;
  return fi;
}

}  // namespace

base::Error mapStorageErr(const base::Error& err) {
  callerfs::Fault f = callerfs::FaultOf(err);
  if (f == callerfs::Fault::kQuota || f == callerfs::Fault::kNoSpace || f == callerfs::Fault::kTooLarge) {
    return base::Error(err.message()).WithSentinel(ftp::ErrNoSpace);
  }
  if (f == callerfs::Fault::kUnavailable) return base::Error(err.message()).WithSentinel(ftp::ErrUnavailable);
  for (const auto& [fault, sentinel] : kWords) {
    if (fault != f) continue;
    if (sentinel == &ftp::ErrFileNameNotAllowed) {
      return base::Error("filename not allowed: " + err.message()).WithSentinel(ftp::ErrFileNameNotAllowed);
    }
    return base::Error(*sentinel);
  }
  return err;
}

std::string mimeOf(std::string_view path) { return callerfs::MimeOf(path); }

fs::fs(server& srv, protocolauth::PrincipalPtr p, base::Context ctx)
    : srv_(srv),
      caller_(srv_.cfg, std::move(p), {.Parent = std::move(ctx)}),
      files_(srv_.cfg, caller_, {.Origin = "ftps", .Rows = &srv_.syncer, .Group = srv_.writes.get(), .Split = {},
                                  .Mime = {}, .FinishStores = false}) {}

// ---- listing and information ---------------------------------------------------------------

base::Result<std::vector<ftp::FileInfo>> fs::ReadDir(const std::string& path) {
  auto entries = files_.List(path);
  if (!entries) return base::Fail(mapStorageErr(entries.error()));
  std::vector<ftp::FileInfo> out;
  for (const auto& e : *entries) {
    // A name with a line break would end the listing's line early.
    if (e.Name.find_first_of("\r\n") != std::string::npos) continue;
    out.push_back(infoOf(e));
  }
  return out;
}

base::Result<ftp::FileInfo> fs::Stat(const std::string& path) {
  auto e = files_.Stat(path);
  if (!e) return base::Fail(mapStorageErr(e.error()));
  return infoOf(*e);
}

// ---- changes ------------------------------------------------------------------------------------

base::Status fs::Mkdir(const std::string& path) {
  if (auto st = files_.Mkdir(path); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Status fs::Remove(const std::string& path) {
  if (auto st = files_.Remove(path, callerfs::Files::Kind::kFile); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Status fs::RemoveDir(const std::string& path) {
  if (auto st = files_.Remove(path, callerfs::Files::Kind::kDir); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Status fs::Rename(const std::string& from, const std::string& to) {
  // RNTO onto an existing file replaces it.
  if (auto st = files_.Rename(from, to, true); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Status fs::Chtimes(const std::string& path, base::Time mtime) {
  if (auto st = files_.Touch(path, mtime); !st) return base::Fail(mapStorageErr(st.error()));
  return base::Ok();
}

base::Result<int64_t> fs::GetAvailableSpace(const std::string& path) {
  auto t = files_.Locate(path);
  if (!t) return base::Fail(mapStorageErr(t.error()));
  space::Figures f;
  if (srv_.cfg.Space) {
    if (t->root()) {
      std::vector<model::Storage> storages;
      for (auto& [st, set] : files_.Storages()) storages.push_back(st);
      f = srv_.cfg.Space->Root(ctx(), storages);
    } else {
      f = srv_.cfg.Space->Storage(ctx(), *t->Storage, t->Rel);
    }
  }
  f = f.OrStandIn();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min<uint64_t>(f.Free, kMax));
}

}  // namespace tavmo::ftpsrv
