#include "cmd/filesync/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/errno.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/fs_impl.h"
#include "cmd/filesync/snapshot.h"
#include "cmd/filesync/store_json_impl.h"
#include "kit/namefold/namefold.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::filesync {

std::string parentRemote(std::string_view remote) {
  size_t sep = remote.find("://");
  std::string_view storage = sep == std::string_view::npos ? remote : remote.substr(0, sep);
  std::string_view path = sep == std::string_view::npos ? std::string_view() : remote.substr(sep + 3);
  path = base::Trim(path, "/");
  size_t last = path.rfind('/');
  std::string out = std::string(storage) + "://";
  if (last != std::string_view::npos) out.append(path.substr(0, last));
  return out;
}

std::string Pair::WatchRoot() const { return File ? parentRemote(Remote) : Remote; }

// ---- building blocks ----

base::Status writeAtomic(const std::string& path, std::string_view data) {
  std::string dir = base::PathDir(path);
  TRY(mkdirAll(dir, 0700));
  auto tmp = TRY(tempfile::Create(dir, ".tmp-", "", 0600));
  tempfile::Remover cleanup(tmp.Path);
  if (auto w = tmp.File->Write(data); !w) {
    (void)tmp.File->Close();
    return w;
  }
  if (auto s = tmp.File->Sync(); !s) {
    (void)tmp.File->Close();
    return s;
  }
  TRY(tmp.File->Close());
  if (::rename(tmp.Path.c_str(), path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", path, errno));
  }
  cleanup.Keep();
  syncDir(dir);
  return base::Ok();
}

namespace {

bool inside(std::string_view outer, std::string_view inner) {
  if (outer == "/") return inner.size() > 1 && inner[0] == '/';
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

base::Result<std::string> readIfThere(const std::string& path, bool* missing) {
  auto data = base::ReadFile(path);
  *missing = false;
  if (!data && isNotExist(data.error())) {
    *missing = true;
    return std::string();
  }
  return data;
}

// Serialises the read-change-write of pairs.json between processes: the
// kernel drops the lock with its holder, so a killed process blocks nobody.
class PairsListLock {
 public:
  explicit PairsListLock(const Store& s) {
    if (!mkdirAll(s.Dir, 0700)) return;
    fd_ = OwnedFd(::open((s.Dir + "/.pairs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.ok()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  OwnedFd fd_;
};

}  // namespace

bool overlaps(std::string_view a, std::string_view b) {
  std::string ca = namefold::SimpleFold(base::CleanPath(a)), cb = namefold::SimpleFold(base::CleanPath(b));
  return ca == cb || inside(ca, cb) || inside(cb, ca);
}

std::string newPairID(const std::vector<Pair>& pairs) {
  std::set<std::string> taken;
  for (const Pair& p : pairs) taken.insert(p.ID);
  for (int n = 1;; ++n) {
    std::string id = "pair-" + std::to_string(n);
    if (!taken.contains(id)) return id;
  }
}

bool leftoverOnly(std::string_view name, bool isLink, bool isDir) {
  if (isLink) return true;
  return !isDir && IgnoredName(name);
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  base::Error first = base::ErrnoError("remove", path, errno);
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(first);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(first);
}

base::Status RemoveLocal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::ErrnoError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return removeFile(path);
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::ErrnoError("open", path, errno));
  auto entries = TRY(readDirFd(fd.get(), path));
  std::vector<std::string> names;
  for (const DirEntry& e : entries) {
    struct stat est {};
    bool isLink = e.type == DT_LNK, isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN && ::fstatat(fd.get(), e.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0) {
      isLink = S_ISLNK(est.st_mode);
      isDir = S_ISDIR(est.st_mode);
    }
    if (!leftoverOnly(e.name, isLink, isDir)) {
      return base::Fail(base::Errorf("{}: {} holds {}, which sync does not carry", ErrChangedHere.message(),
                                     base::PathBase(path), base::Quote(e.name))
                            .WithSentinel(ErrChangedHere));
    }
    names.push_back(e.name);
  }
  for (const std::string& n : names) {
    if (::unlinkat(fd.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      int err = errno;
      if (::fchmodat(fd.get(), n.c_str(), 0600, 0) != 0 || (::unlinkat(fd.get(), n.c_str(), 0) != 0 && errno != ENOENT)) {
        return base::Fail(base::ErrnoError("remove", path + "/" + n, err));
      }
    }
  }
  fd.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", path, errno));
  return base::Ok();
}

base::Result<std::string> DefaultStoreDir() {
  if (const char* dir = std::getenv("TAVMO_SYNC_DIR"); dir != nullptr && *dir != '\0') return std::string(dir);
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr || found->pw_dir == nullptr ||
        *found->pw_dir == '\0') {
      return base::Fail("$HOME is not defined");
    }
    home = found->pw_dir;
  }
  return home + "/.tavmo/sync";
}

// ---- paths ----

std::string Store::pairsPath() const { return Dir + "/pairs.json"; }

std::string Store::pairFile(std::string_view folder, std::string_view id) const {
  return Dir + "/" + std::string(folder) + "/" + std::string(id) + ".json";
}

// ---- pairs ----

base::Result<std::vector<Pair>> Store::LoadPairs() const {
  bool missing = false;
  std::string data = TRY(readIfThere(pairsPath(), &missing));
  if (missing) return std::vector<Pair>{};
  auto pairs = decodePairs(data);
  if (!pairs) return base::Fail(base::Wrap(pairs.error(), "read pairs.json"));
  for (Pair& p : *pairs) {
    auto h = loadHold(p.ID);
    p.HoldNew = !h || h->Holding;
    p.Held = h ? static_cast<int>(h->Items.size()) : 0;
  }
  return pairs;
}

base::Status Store::SavePairs(const std::vector<Pair>& pairs) const {
  TRY(mkdirAll(Dir, 0700));
  std::vector<Pair> out = pairs;
  for (Pair& p : out) {
    p.HoldNew = false;
    p.Held = 0;
  }
  return writeAtomic(pairsPath(), encodePairs(out));
}

base::Result<Pair> Store::AddPair(Pair p) const {
  p.Local = TRY(absPath(p.Local));
  size_t sep = p.Remote.find("://");
  if (sep == std::string::npos) {
    return base::Fail(base::Errorf("remote must look like adapter://path, got {}", base::Quote(p.Remote)));
  }
  std::string_view path = std::string_view(p.Remote).substr(sep + 3);
  for (const std::string& seg : base::Split(path, "/")) {
    if (seg == "..") {
      return base::Fail(
          base::Errorf("remote path may not contain a {} segment: {}", base::Quote(".."), base::Quote(p.Remote)));
    }
  }
  if (p.File) {
    std::string_view file = base::Trim(path, "/");
    if (file.empty()) return base::Fail("a file pair needs a file path, not a storage root");
    std::string localBase = base::PathBase(p.Local);
    std::string_view remoteBase = relBase(file);
    if (localBase != remoteBase) {
      return base::Fail(base::Errorf("a file pair keeps its name: local {} vs remote {}", base::Quote(localBase),
                                     base::Quote(remoteBase)));
    }
  }
  PairsListLock lock(*this);
  std::vector<Pair> pairs = TRY(LoadPairs());
  for (const Pair& q : pairs) {
    if (overlaps(q.Local, p.Local)) {
      return base::Fail(base::Errorf("folder overlaps the existing pair {} ({})", q.ID, q.Local));
    }
    if (q.Remote == p.Remote) return base::Fail(base::Errorf("{} is already synced to {}", p.Remote, q.Local));
  }
  if (p.ID.empty()) p.ID = newPairID(pairs);
  pairs.push_back(p);
  TRY(SavePairs(pairs));
  return p;
}

base::Result<Pair> Store::MovePairLocal(std::string_view id, std::string_view local) const {
  std::string abs = TRY(absPath(local));
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    base::Error cause = base::ErrnoError("stat", abs, errno);
    return base::Fail(base::Errorf(
        "new path {}: {} (move the folder there first; the pair keeps pointing at its current location)", abs,
        cause.message()));
  }
  PairsListLock lock(*this);
  std::vector<Pair> pairs = TRY(LoadPairs());
  Pair* target = nullptr;
  for (Pair& q : pairs) {
    if (q.ID == id) {
      target = &q;
      continue;
    }
    if (overlaps(q.Local, abs)) {
      return base::Fail(base::Errorf("new path overlaps the existing pair {} ({})", q.ID, q.Local));
    }
  }
  if (target == nullptr) return base::Fail(base::Errorf("no such pair: {}", id));
  if (target->File) {
    std::string oldBase = base::PathBase(target->Local), newBase = base::PathBase(abs);
    if (oldBase != newBase) {
      return base::Fail(
          base::Errorf("a file pair keeps its name: {} vs {}", base::Quote(oldBase), base::Quote(newBase)));
    }
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is a file pair but {} is not a regular file", id, abs));
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("{} is a folder pair but {} is not a folder", id, abs));
  }
  target->Local = abs;
  Pair moved = *target;
  TRY(SavePairs(pairs));
  return moved;
}

base::Status Store::RemovePair(std::string_view id) const {
  {
    PairsListLock lock(*this);
    std::vector<Pair> pairs = TRY(LoadPairs());
    std::vector<Pair> kept;
    for (Pair& q : pairs) {
      if (q.ID != id) kept.push_back(std::move(q));
    }
    if (kept.size() == pairs.size()) return base::Fail(base::Errorf("no such pair: {}", id));
    TRY(SavePairs(kept));
  }
  for (std::string_view folder : {"baseline", "held", "names"}) {
    std::string path = pairFile(folder, id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", path, errno));
  }
  return base::Ok();
}

// ---- baselines and names ----

base::Result<Store::LoadedBaseline> Store::LoadBaseline(std::string_view id) const {
  bool missing = false;
  std::string data = TRY(readIfThere(pairFile("baseline", id), &missing));
  LoadedBaseline out;
  if (missing) return out;
  DecodedBaseline d = decodeBaseline(data);
  out.Rows = std::move(d.Rows);
  out.Found = d.Found;
  return out;
}

base::Status Store::SaveBaseline(std::string_view id, const Baseline& b) const {
  return writeAtomic(pairFile("baseline", id), encodeBaseline(b));
}

base::Result<NamePairings> Store::LoadNames(std::string_view id) const {
  bool missing = false;
  std::string data = TRY(readIfThere(pairFile("names", id), &missing));
  if (missing) return NamePairings{};
  return decodeNames(data);
}

base::Status Store::SaveNames(std::string_view id, const NamePairings& names) const {
  return writeAtomic(pairFile("names", id), encodeNames(names));
}

// ---- holds ----

base::Result<HoldState> Store::loadHold(std::string_view id) const {
  bool missing = false;
  std::string data = TRY(readIfThere(pairFile("held", id), &missing));
  if (missing) return HoldState{};
  auto h = decodeHold(data);
  if (!h) return base::Fail(base::Wrapf(h.error(), "read held items of {}", id));
  return h;
}

base::Status Store::saveHold(std::string_view id, bool holding, const HeldItems& items) const {
  std::string path = pairFile("held", id);
  if (holding) return writeAtomic(path, encodeHold(items));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove", path, errno));
  return base::Ok();
}

Store::HoldingAnswer Store::Holding(std::string_view id) const {
  auto h = loadHold(id);
  if (!h) return {true, h.error()};
  return {h->Holding, std::nullopt};
}

base::Result<HeldItems> Store::LoadHeld(std::string_view id) const {
  HoldState h = TRY(loadHold(id));
  return std::move(h.Items);
}

base::Status Store::recordHold(std::string_view id, bool start, bool replace, const HeldItems& add) const {
  auto h = loadHold(id);
  if (!h && !start) return base::Fail(h.error());
  if (h && !start && !h->Holding) return base::Ok();
  HeldItems items;
  if (h && !start && !replace) items = std::move(h->Items);
  for (const auto& [rel, sig] : add) items[rel] = sig;
  return saveHold(id, true, items);
}

base::Result<int> Store::ConfirmHeld(std::string_view id) const {
  HoldState h = TRY(loadHold(id));
  int n = static_cast<int>(h.Items.size());
  TRY(saveHold(id, false, {}));
  return n;
}

base::Result<int> Store::SweepLegacyTrash(std::string_view id, int days, base::Time now) const {
  std::string dir = Dir + "/trash/" + std::string(id);
  auto entries = readDirPath(dir);
  if (!entries) {
    if (isNotExist(entries.error())) return 0;
    return base::Fail(entries.error());
  }
  // Calendar days of UTC, the zone the runs are named in.
  base::Time cutoff = now - std::chrono::hours(24) * days;
  int removed = 0;
  for (const DirEntry& e : *entries) {
    std::string path = dir + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string& n = e.name;
    if (n.size() != 15 || n[8] != '-') continue;
    bool digits = true;
    for (size_t i = 0; i < n.size(); ++i) {
      if (i != 8 && (n[i] < '0' || n[i] > '9')) digits = false;
    }
    if (!digits) continue;
    auto num = [&](size_t at, size_t len) { return std::stoi(n.substr(at, len)); };
    base::Civil run{num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0};
    if (run.month < 1 || run.month > 12 || run.day < 1 || run.day > 31 || run.hour > 23 || run.minute > 59 ||
        run.second > 59) {
      continue;
    }
    if (base::FromCivil(run) >= cutoff) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Fail(base::ErrnoError("remove", path, ec.value()));
    ++removed;
  }
  return removed;
}

}  // namespace tavmo::filesync
