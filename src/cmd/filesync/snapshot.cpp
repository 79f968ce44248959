#include "cmd/filesync/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/errno.h"
#include "base/io.h"
#include "base/path_clean.h"
#include "base/strings.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/fs_impl.h"
#include "kit/syspath/syspath.h"
#include "lib/crypto/hash.h"

namespace tavmo::filesync {

std::string Node::Signature() const {
  if (IsDir) return "dir";
  return fmt::format("{}:{}", Size, ModMillis);
}

std::string sigOf(const Node* n) { return n == nullptr ? std::string() : n->Signature(); }

bool skipName(std::string_view name) {
  static constexpr std::string_view kJunk[] = {".tavmo-sync",  ".ds_store",    "thumbs.db",
                                               "desktop.ini",  ".trash-1000",  "$recycle.bin",
                                               "system volume information"};
  if (name.size() <= 25) {
    std::string lower = base::ToLower(name);
    for (std::string_view j : kJunk) {
      if (lower == j) return true;
    }
  }
  return syspath::IsName(name);
}

bool IgnoredName(std::string_view name) {
  return skipName(name) || (name.size() > kPartPrefix.size() - 1 && name.starts_with(kPartPrefix));
}

std::string_view relDir(std::string_view rel) {
  size_t i = rel.rfind('/');
  return i == std::string_view::npos ? std::string_view() : rel.substr(0, i);
}

std::string_view relBase(std::string_view rel) {
  size_t i = rel.rfind('/');
  return i == std::string_view::npos ? rel : rel.substr(i + 1);
}

int relDepth(std::string_view rel) { return static_cast<int>(std::count(rel.begin(), rel.end(), '/')); }

std::string relJoin(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel).push_back('/');
  out.append(name);
  return out;
}

namespace {

// A name a server listing may not use for an entry of ours: nothing, ".",
// "..", or one holding "/" or NUL would make a path that is not one
// segment below its folder.
bool unusableRemoteName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

void walkFolder(int rootfd, const std::string& rel, LocalWalk& out) {
  OwnedFd fd(openBeneath(rootfd, rel, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) {
    out.Skipped.push_back(rel);
    return;
  }
  auto entries = readDirFd(fd.get(), rel);
  if (!entries) {
    out.Skipped.push_back(rel);
    return;
  }
  std::vector<std::string> folders;
  for (const DirEntry& e : *entries) {
    std::string child = relJoin(rel, e.name);
    LocalEntryResult r = localEntry(child, fd.get(), e.name.c_str(), e.type);
    switch (r.verdict) {
      case EntryVerdict::kIgnore:
        break;
      case EntryVerdict::kSkip:
        out.Skipped.push_back(child);
        break;
      case EntryVerdict::kKeep:
        if (r.node.IsDir) folders.push_back(child);
        out.Nodes.emplace(child, std::move(r.node));
        break;
    }
  }
  fd.reset();
  for (const std::string& f : folders) walkFolder(rootfd, f, out);
}

}  // namespace

LocalEntryResult localEntry(std::string_view rel, int dirfd, const char* name, unsigned char dtype) {
  LocalEntryResult r;
  if (IgnoredName(name)) return r;
  struct stat st {};
  bool haveStat = false;
  if (dtype == DT_UNKNOWN) {
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      r.verdict = EntryVerdict::kSkip;
      return r;
    }
    haveStat = true;
    dtype = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (dtype == DT_LNK) {
    r.verdict = EntryVerdict::kSkip;
    return r;
  }
  if (rel.empty()) return r;
  r.node.Rel = std::string(rel);
  if (dtype == DT_DIR) {
    r.node.IsDir = true;
    r.verdict = EntryVerdict::kKeep;
    return r;
  }
  if (!haveStat && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    r.verdict = EntryVerdict::kSkip;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    // A folder that replaced the entry since it was read is a folder.
    if (S_ISDIR(st.st_mode)) {
      r.node.IsDir = true;
      r.verdict = EntryVerdict::kKeep;
      return r;
    }
    r.verdict = EntryVerdict::kSkip;
    return r;
  }
  r.node.Size = static_cast<int64_t>(st.st_size);
  r.node.ModMillis = statMillis(st);
  r.verdict = EntryVerdict::kKeep;
  return r;
}

base::Result<LocalWalk> WalkLocal(const std::string& root) {
  LocalWalk out;
  OwnedFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.ok()) {
    out.Skipped.push_back("");
    return out;
  }
  walkFolder(rootfd.get(), "", out);
  std::sort(out.Skipped.begin(), out.Skipped.end());
  return out;
}

base::Result<Snapshot> ListLocalDir(const std::string& root, std::string_view rel) {
  std::string dir = root;
  if (!rel.empty()) dir = TRY(localPathOf(root, rel));
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW)));
  if (!fd.ok()) return base::Fail(base::ErrnoError("open", dir, errno));
  auto entries = TRY(readDirFd(fd.get(), dir));
  Snapshot out;
  for (const DirEntry& e : entries) {
    std::string child = relJoin(rel, e.name);
    LocalEntryResult r = localEntry(child, fd.get(), e.name.c_str(), e.type);
    if (r.verdict == EntryVerdict::kKeep) out.emplace(child, std::move(r.node));
  }
  return out;
}

std::string remoteJoin(std::string_view remoteRoot, std::string_view rel) {
  if (rel.empty()) return std::string(remoteRoot);
  std::string out(remoteRoot);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(rel);
  return out;
}

namespace {

void addListed(Snapshot& snap, std::string_view rel, const Listing& l, std::vector<std::string>* folders) {
  for (const ListedFile& f : l.Files) {
    if (unusableRemoteName(f.Basename) || skipName(f.Basename)) continue;
    std::string child = relJoin(rel, f.Basename);
    Node n;
    n.Rel = child;
    n.IsDir = f.IsDir;
    if (!f.IsDir) {
      n.Size = f.Size;
      n.ModMillis = f.LastModified;
    }
    auto [it, fresh] = snap.emplace(child, std::move(n));
    if (fresh && f.IsDir && folders != nullptr) folders->push_back(child);
  }
}

}  // namespace

base::Result<Snapshot> ListRemoteDir(const base::Context& ctx, RemoteLister& lister, std::string_view remoteRoot,
                                     std::string_view rel) {
  Listing l = TRY(lister.List(ctx, remoteJoin(remoteRoot, rel)));
  Snapshot out;
  addListed(out, rel, l, nullptr);
  return out;
}

base::Result<Snapshot> WalkRemote(const base::Context& ctx, RemoteLister& lister, std::string_view remoteRoot,
                                  const WalkProgress& progress) {
  constexpr size_t kInFlight = 8;
  Snapshot snap;
  std::vector<std::string> level{""};
  int listed = 0;
  while (!level.empty()) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::vector<std::optional<base::Result<Listing>>> results(level.size());
    auto one = [&](size_t i) {
      if (ctx.Done()) {
        results[i] = base::Result<Listing>(base::Fail(ctx.Err().error()));
      } else {
        results[i] = lister.List(ctx, remoteJoin(remoteRoot, level[i]));
      }
    };
    if (level.size() == 1) {
      one(0);
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::thread> workers;
      size_t n = std::min(kInFlight, level.size());
      workers.reserve(n);
      for (size_t w = 0; w < n; ++w) {
        workers.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < level.size();) one(i);
        });
      }
      for (auto& t : workers) t.join();
    }
    std::vector<std::string> nextLevel;
    for (size_t i = 0; i < level.size(); ++i) {
      base::Result<Listing>& r = *results[i];
      if (!r) {
        if (!level[i].empty() && base::Is(r.error(), ErrRemoteFolderNotFound)) continue;
        return base::Fail(base::Wrapf(r.error(), "list {}", remoteJoin(remoteRoot, level[i])));
      }
      addListed(snap, level[i], *r, &nextLevel);
      ++listed;
      if (progress) progress(listed, static_cast<int>(snap.size()));
    }
    level = std::move(nextLevel);
  }
  return snap;
}

std::string relOf(std::string_view root, std::string_view path) {
  std::string r = base::CleanPath(root), p = base::CleanPath(path);
  if (p == r) return "";
  if (r == "/") return p.size() > 1 && p[0] == '/' ? p.substr(1) : "";
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return "";
}

base::Result<std::string> localPathOf(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || !base::PathSegmentsClean(rel)) {
    return base::Fail(base::Errorf("refusing suspicious path {}", base::Quote(rel)));
  }
  std::string joined = root.ends_with('/') ? root + std::string(rel) : root + "/" + std::string(rel);
  std::string absRoot = TRY(absPath(root));
  std::string absJoined = TRY(absPath(joined));
  if (absJoined != absRoot && !(absJoined.starts_with(absRoot) &&
                                (absRoot == "/" || absJoined[absRoot.size()] == '/'))) {
    return base::Fail(base::Errorf("refusing path outside the sync folder: {}", base::Quote(rel)));
  }
  // No link below the root may lead the path elsewhere: the folders on the
  // way must be real folders (or not there yet).
  std::string_view parent = relDir(rel);
  if (!parent.empty()) {
    OwnedFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootfd.ok()) {
      OwnedFd dir(openBeneath(rootfd.get(), parent, O_PATH | O_DIRECTORY));
      if (!dir.ok() && (errno == ELOOP || errno == EXDEV)) {
        return base::Fail(base::Errorf("refusing path through a symbolic link: {}", base::Quote(rel)));
      }
    }
  }
  return joined;
}

std::string fingerprintSigs(const std::map<std::string, std::string>& sigs) {
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf;
  for (const auto& [rel, sig] : sigs) {
    buf.clear();
    buf.append(rel).push_back('\0');
    buf.append(sig).push_back('\n');
    (void)h.Write(buf);
  }
  return base::HexEncode(h.Sum().substr(0, 16));
}

std::string FingerprintSnapshot(const Snapshot& s) {
  std::map<std::string, std::string> sigs;
  for (const auto& [rel, n] : s) sigs.emplace(rel, n.Signature());
  return fingerprintSigs(sigs);
}

base::Result<std::string> LocalFingerprint(const Pair& p) {
  Snapshot s;
  if (p.File) {
    struct stat st {};
    if (::lstat(p.Local.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", p.Local, errno));
    } else if (S_ISREG(st.st_mode)) {
      std::string name = base::PathBase(p.Local);
      s.emplace(name, Node{name, false, static_cast<int64_t>(st.st_size), statMillis(st)});
    }
  } else {
    LocalWalk w = TRY(WalkLocal(p.Local));
    s = std::move(w.Nodes);
  }
  return FingerprintSnapshot(s);
}

localView newLocalView(const Snapshot& s) {
  localView v;
  for (const auto& [rel, n] : s) v.sigs.emplace(rel, n.Signature());
  return v;
}

}  // namespace tavmo::filesync
