// One planned action against the local folder and the server. Whatever
// replaces or deletes something first checks that the item still has the
// state the plan saw: a downloaded file waits in a part file and takes its
// place by one rename (over the old file, never over one that changed
// meanwhile, never over one that appeared meanwhile); an upload names the
// server signature it replaces; a conflict keeps both versions, the
// server's placed beside the local one before the local one is sent.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/errno.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/fs_impl.h"
#include "cmd/filesync/pass_impl.h"
#include "cmd/localname/localname.h"
#include "kit/regfile/regfile.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::filesync {

namespace {


std::string expectOf(const Action& a) { return a.RemoteSig.empty() ? std::string("none") : a.RemoteSig; }

void removePart(const std::string& part) { (void)::unlink(part.c_str()); }

base::Error changedHere() { return base::Error(ErrChangedHere); }

}  // namespace

std::string fileSig(int64_t size, int64_t millis) { return fmt::format("{}:{}", size, millis); }

base::Result<std::string> localSignature(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::ErrnoError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string("dir");
  return fileSig(static_cast<int64_t>(st.st_size), statMillis(st));
}

base::Status stillAsPlanned(const std::string& path, std::string_view planned) {
  std::string sig = TRY(localSignature(path));
  if (sig != planned) return base::Fail(changedHere());
  if (sig != "dir") return base::Ok();
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::ErrnoError("open", path, errno));
  auto entries = TRY(readDirFd(fd.get(), path));
  for (const DirEntry& e : entries) {
    LocalEntryResult r = localEntry(e.name, fd.get(), e.name.c_str(), e.type);
    if (r.verdict == EntryVerdict::kKeep) return base::Fail(changedHere());
  }
  return base::Ok();
}

base::Result<bool> sameFileContent(const std::string& a, const std::string& b) {
  auto fa = TRY(regfile::OpenFile(a, O_RDONLY));
  auto fb = TRY(regfile::OpenFile(b, O_RDONLY));
  int64_t sa = TRY(fa->Size()), sb = TRY(fb->Size());
  if (sa != sb) return false;
  constexpr size_t kBlock = 65536;
  std::string ba(kBlock, '\0'), bb(kBlock, '\0');
  auto fill = [](base::File& f, std::string& buf) -> base::Result<size_t> {
    size_t got = 0;
    while (got < buf.size()) {
      size_t n = TRY(f.Read(buf.data() + got, buf.size() - got));
      if (n == 0) break;
      got += n;
    }
    return got;
  };
  for (;;) {
    size_t na = TRY(fill(*fa, ba)), nb = TRY(fill(*fb, bb));
    if (na != nb || std::string_view(ba.data(), na) != std::string_view(bb.data(), nb)) return false;
    if (na < kBlock || nb < kBlock) return na < kBlock && nb < kBlock;
  }
}

std::string fitName(std::string_view stem, std::string_view suffix) {
  return localname::fitStem(stem, suffix, localname::Rules::kPlain);
}

base::Result<std::string> freeSideName(const std::string& localDir, std::string_view relDirPath,
                                       std::string_view conflictName, const Snapshot& remote) {
  std::string_view base = relBase(conflictName);
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  std::string_view stem = base.substr(0, base.size() - ext.size());
  std::string_view tail = copyMarkerTail(stem);
  stem = stem.substr(0, stem.size() - tail.size());
  constexpr int kTries = 10000;
  for (int n = 1; n <= kTries; ++n) {
    std::string suffix = n == 1 ? std::string(tail) + std::string(ext) : fmt::format("{} ({}){}", tail, n, ext);
    std::string candidate = fitName(stem, suffix);
    struct stat st {};
    if (::lstat((localDir + "/" + candidate).c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      return base::Fail(base::Wrapf(base::ErrnoError("lstat", localDir + "/" + candidate, errno),
                                    "no name for the server's copy of {}", conflictName));
    }
    if (remote.contains(relJoin(relDirPath, candidate))) continue;
    return candidate;
  }
  return base::Fail(base::Errorf("no free name for the server's copy of {} after {} tries", conflictName, kTries));
}

outcome uploaded(const Action& a, const std::optional<ListedFile>& answer) {
  outcome o;
  if (!answer || answer->IsDir) {
    o.pending = a.LocalSig;
  } else {
    o.row = BaselineEntry{a.LocalSig, fileSig(answer->Size, answer->LastModified), false};
  }
  return o;
}

namespace {

// The server file into a new part file in dir (made when missing): the
// part file's path, flushed to the disk, or the error (no part left).
base::Result<std::string> fetchPart(const base::Context& ctx, RemoteFS& api, const std::string& remote,
                                    const std::string& dir, int64_t size) {
  TRY(mkdirAll(dir, 0755));
  auto tmp = TRY(tempfile::Create(dir, kPartPrefix, "", 0600));
  std::string part = tmp.Path.string();
  auto n = api.Download(ctx, remote, size, *tmp.File);
  base::Status st = base::Ok();
  if (!n) {
    st = base::Fail(n.error());
  } else if (size >= 0 && *n != size) {
    st = base::Fail(base::Errorf("the server listed {} bytes but sent {}; not installed", size, *n));
  } else {
    st = tmp.File->Sync();
  }
  auto closed = tmp.File->Close();
  if (st && !closed) st = closed;
  if (!st) {
    removePart(part);
    return base::Fail(st.error());
  }
  return part;
}

}  // namespace

// Puts the part file in place of dest by one rename: over dest when it is
// there, and only where nothing is when noReplace (a file that appeared
// meanwhile is never overwritten). The part file's time is set first, so
// the file appears whole and with the server's time at once.
static base::Status installPart(const Engine& e, const std::string& part, const std::string& dest, int64_t mtime,
                                bool noReplace) {
  if (mtime > 0) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtime / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (mtime % 1000) * 1000000;
    if (::utimensat(AT_FDCWD, part.c_str(), ts, 0) != 0) {
      e.logf(fmt::format("!! stamp mtime {}: {}", dest, base::ErrnoError("utimes", dest, errno).message()));
    }
  }
  int rc;
  if (noReplace) {
    rc = ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the flag: a link cannot replace either.
      rc = ::link(part.c_str(), dest.c_str());
      if (rc == 0) (void)::unlink(part.c_str());
    }
    if (rc != 0 && errno == EEXIST) {
      removePart(part);
      return base::Fail(changedHere());
    }
  } else {
    rc = ::rename(part.c_str(), dest.c_str());
  }
  if (rc != 0) {
    base::Error err = base::ErrnoError("rename", dest, errno);
    removePart(part);
    return base::Fail(err);
  }
  syncDir(base::PathDir(dest));
  return base::Ok();
}

std::pair<outcome, base::Status> Engine::apply(const base::Context& ctx, passCtx& pc, std::mutex& mu,
                                               filesync::Result& counts, const Action& a) {
  auto fail = [](base::Error e) { return std::pair<outcome, base::Status>{outcome{}, base::Fail(std::move(e))}; };
  auto localPath = localPathOf(Pair.Local, a.Rel);
  if (!localPath) return fail(localPath.error());
  const std::string& local = *localPath;
  const std::string remote = remotePath(a.Rel);
  auto hook = [&](std::string_view moment) {
    if (beforeStep) beforeStep(a, moment);
  };
  if (a.Kind == kUpload) {
    logf(fmt::format("-> {}  ({})", a.Rel, a.Reason));
    // What goes up is what the plan saw (a file swapped for a link or
    // rewritten meanwhile is judged again next pass).
    if (auto s = stillAsPlanned(local, a.LocalSig); !s) return fail(s.error());
    std::string_view parent = relDir(a.Rel);
    if (!parent.empty()) {
      auto it = pc.remote->find(std::string(parent));
      bool listed = it != pc.remote->end() && it->second.IsDir;
      bool made;
      {
        std::lock_guard lock(mu);
        made = pc.madeRemote.contains(std::string(parent));
      }
      if (!listed && !made) {
        (void)API->Mkdir(ctx, remotePath(parent));
        std::lock_guard lock(mu);
        pc.madeRemote.insert(std::string(parent));
      }
    }
    hook("upload");
    auto ans = API->Upload(ctx, local, remote, expectOf(a));
    if (!ans) return fail(ans.error());
    ++counts.Uploaded;
    return {uploaded(a, *ans), base::Ok()};
  }
  if (a.Kind == kDownload) {
    logf(fmt::format("<- {}  ({})", a.Rel, a.Reason));
    auto part = fetchPart(ctx, *API, remote, base::PathDir(local), a.RemoteSize);
    if (!part) return fail(part.error());
    hook("install");
    if (auto s = stillAsPlanned(local, a.LocalSig); !s) {
      removePart(*part);
      return fail(s.error());
    }
    if (auto s = installPart(*this, *part, local, a.RemoteMod, a.LocalSig.empty()); !s) return fail(s.error());
    auto sig = localSignature(local);
    if (!sig) return fail(sig.error());
    ++counts.Downloaded;
    outcome o;
    o.row = BaselineEntry{*sig, a.RemoteSig, false};
    return {o, base::Ok()};
  }
  if (a.Kind == kMkdirLocal || a.Kind == kMkdirRemote) {
    bool here = a.Kind == kMkdirLocal;
    logf(fmt::format("{} {}/  ({})", here ? "+ " : "+>", a.Rel, a.Reason));
    base::Status s = here ? mkdirAll(local, 0755) : API->Mkdir(ctx, remote);
    if (!s) return fail(s.error());
    outcome o;
    o.row = BaselineEntry{"dir", "dir", true};
    return {o, base::Ok()};
  }
  if (a.Kind == kDeleteLocal) {
    logf(fmt::format("x  {}  ({})", a.Rel, a.Reason));
    if (auto s = stillAsPlanned(local, a.LocalSig); !s) return fail(s.error());
    hook("delete");
    if (auto s = RemoveLocal(local); !s) return fail(s.error());
    ++counts.DeletedLocal;
    outcome o;
    o.drop = true;
    return {o, base::Ok()};
  }
  if (a.Kind == kDeleteRemote) {
    logf(fmt::format("x> {}  ({})", a.Rel, a.Reason));
    if (a.RemoteSig == "dir") {
      // Its contents were deleted first (deeper paths go first); whatever
      // the server folder still holds came after the listing, or is a
      // file this pass just brought down: never taken along.
      auto l = API->List(ctx, remote);
      if (l) {
        for (const ListedFile& f : l->Files) {
          if (skipName(f.Basename)) continue;
          return fail(base::Errorf("{}: {} still holds {}", ErrChangedOnServer.message(), relBase(a.Rel),
                                   base::Quote(f.Basename))
                          .WithSentinel(ErrChangedOnServer));
        }
      } else if (!base::Is(l.error(), ErrRemoteFolderNotFound)) {
        return fail(l.error());
      }
    }
    hook("delete");
    if (auto s = API->Remove(ctx, remote); !s) return fail(s.error());
    ++counts.DeletedRemot;
    outcome o;
    o.drop = true;
    return {o, base::Ok()};
  }
  if (a.Kind == kConflict) return resolveConflict(ctx, pc, local, remote, counts, a);
  return fail(base::Errorf("unknown action {}", base::Quote(a.Kind)));
}

std::pair<outcome, base::Status> Engine::resolveConflict(const base::Context& ctx, passCtx& pc,
                                                         const std::string& local, const std::string& remote,
                                                         filesync::Result& counts, const Action& a) {
  auto fail = [](base::Error e, outcome o = {}) {
    return std::pair<outcome, base::Status>{std::move(o), base::Fail(std::move(e))};
  };
  if (a.Mixed) {
    return fail(base::Error("a folder on one side and a file on the other: nothing was touched, rename one of them"));
  }
  const std::string dir = base::PathDir(local);
  auto part = fetchPart(ctx, *API, remote, dir, a.RemoteSize);
  if (!part) return fail(part.error());
  if (auto s = stillAsPlanned(local, a.LocalSig); !s) {
    removePart(*part);
    return fail(s.error());
  }
  auto same = sameFileContent(*part, local);
  if (!same) {
    removePart(*part);
    return fail(same.error());
  }
  if (*same) {
    removePart(*part);
    logf(fmt::format("=  {}  ({}, but the same bytes on both sides - nothing to keep twice)", a.Rel, a.Reason));
    ++counts.Identical;
    outcome o;
    o.row = BaselineEntry{a.LocalSig, a.RemoteSig, false};
    o.identical = true;
    return {o, base::Ok()};
  }
  if (a.Hold) {
    removePart(*part);
    logf(fmt::format("?  {}  ({} - held for a decision)", a.Rel, a.Reason));
    outcome o;
    o.held = true;
    return {o, base::Ok()};
  }
  logf(fmt::format("!! {}  ({}) - keeping both", a.Rel, a.Reason));
  std::string folder(relDir(a.Rel));
  auto name = freeSideName(dir, folder, a.ConflictName, *pc.remote);
  if (!name) {
    removePart(*part);
    return fail(name.error());
  }
  const std::string sidePath = dir + "/" + *name;
  if (beforeStep) beforeStep(a, "install");
  if (auto s = installPart(*this, *part, sidePath, a.RemoteMod, true); !s) return fail(s.error());
  ++counts.Conflicts;
  auto sideSig = localSignature(sidePath);
  if (!sideSig) return fail(sideSig.error());
  outcome o;
  o.side = sideOutcome{relJoin(folder, *name), *sideSig, false, std::nullopt};
  o.onError = BaselineEntry{"", a.RemoteSig, false};
  if (!Pair.File) {
    auto up = API->Upload(ctx, sidePath, remotePath(o.side->rel), "none");
    if (!up) {
      logf(fmt::format("!! {}: kept here, not uploaded yet: {}", o.side->rel, up.error().message()));
    } else {
      ++counts.Uploaded;
      o.side->uploaded = true;
      if (*up && !(*up)->IsDir) {
        o.side->row = BaselineEntry{*sideSig, fileSig((*up)->Size, (*up)->LastModified), false};
      }
    }
  }
  if (beforeStep) beforeStep(a, "upload");
  auto ans = API->Upload(ctx, local, remote, expectOf(a));
  if (!ans) return fail(ans.error(), std::move(o));
  ++counts.Uploaded;
  outcome done = uploaded(a, *ans);
  done.side = std::move(o.side);
  return {done, base::Ok()};
}

}  // namespace tavmo::filesync
