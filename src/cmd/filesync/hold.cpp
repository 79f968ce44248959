// Holding what exists only on this computer after a first run into a
// server folder that already has content: without a sync history a file
// new here and a file deleted on the server look the same, so the user
// decides. A holding pass still downloads and keeps synced items in step;
// it only withholds the local-only ones. A discard deletes a held file only
// when the server has a copy with the same bytes and the file is still
// exactly as it was held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/errno.h"
#include "base/strings.h"
#include "base/io.h"
#include "cmd/filesync/fs_impl.h"
#include "cmd/filesync/pass_impl.h"
#include "lib/crypto/hash.h"

namespace tavmo::filesync {

namespace {

// A first run holds when it would upload more than this many items.
constexpr int kHoldAbove = 100;

}  // namespace

std::string heldSig(const struct stat& st) { return fileSig(static_cast<int64_t>(st.st_size), statMillis(st)); }

base::Result<std::string> fileSHA256(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open {}: not a regular file", path));
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    TRY(h.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return base::HexEncode(h.Sum());
}

std::pair<std::vector<Action>, HeldItems> holdLocalOnly(const std::vector<Action>& actions, const Baseline& base,
                                                        const Snapshot& local) {
  std::vector<Action> keep;
  HeldItems held;
  keep.reserve(actions.size());
  for (const Action& a : actions) {
    bool known = base.contains(a.Rel);
    if ((a.Kind == kUpload || a.Kind == kMkdirRemote) && !known) {
      auto it = local.find(a.Rel);
      held[a.Rel] = it == local.end() ? a.LocalSig : it->second.Signature();
      continue;
    }
    Action k = a;
    if (a.Kind == kConflict && !known) k.Hold = true;
    keep.push_back(std::move(k));
  }
  return {std::move(keep), std::move(held)};
}

base::Result<Engine::HeldPlan> Engine::holdPass(std::vector<Action> actions, const Baseline& base,
                                                const Snapshot& local, const Snapshot& remote, bool firstRun,
                                                bool full, filesync::Result& res) {
  auto hold = Store->loadHold(Pair.ID);
  if (!hold) res.Errors.push_back("read the hold: " + hold.error().message());
  bool holding = !hold || hold->Holding;
  bool starting = false;
  if (!holding && firstRun && !Pair.File) {
    int uploads = 0;
    for (const Action& a : actions) uploads += a.Kind == kUpload ? 1 : 0;
    bool serverHasFiles = std::any_of(remote.begin(), remote.end(), [](const auto& kv) { return !kv.second.IsDir; });
    starting = uploads > kHoldAbove && serverHasFiles;
  }
  if (!holding && !starting) return HeldPlan{std::move(actions), false};

  auto [kept, held] = holdLocalOnly(actions, base, local);
  res.Held += static_cast<int>(held.size());
  if (starting || full || !held.empty()) {
    auto rec = Store->recordHold(Pair.ID, starting, starting || full, held);
    if (!rec) {
      if (starting) {
        return base::Fail(base::Wrap(rec.error(), "could not record the items held for a decision, so nothing was "
                                                  "transferred"));
      }
      res.Errors.push_back("record held items: " + rec.error().message());
    }
  }
  if (starting) {
    ProgressEvent ev;
    ev.Phase = "hold";
    ev.Held = static_cast<int>(held.size());
    progress(ev, fmt::format("hold: {} item(s) here are not on the server - waiting for a decision (`tavmo sync "
                             "confirm {}` sends them, `tavmo sync discard {}` deletes from this computer those the "
                             "server has a copy of)",
                             held.size(), Pair.ID, Pair.ID));
  }
  return HeldPlan{std::move(kept), true};
}

void Engine::recordHeldConflicts(const HeldItems& held, filesync::Result& res) const {
  if (held.empty()) return;
  if (auto s = Store->recordHold(Pair.ID, false, false, held); !s) {
    res.Errors.push_back("record held items: " + s.error().message());
  }
}

// ---- discarding ----

namespace {

DiscardItem kept(const std::string& rel, std::string_view reason, std::string err = "") {
  return DiscardItem{rel, "", std::string(reason), std::move(err)};
}

}  // namespace

std::pair<DiscardResult, base::Status> Store::DiscardHeld(const base::Context& ctx, const Pair& p,
                                                          CopyFinder* finder) const {
  DiscardResult res;
  auto hold = loadHold(p.ID);
  if (!hold) return {res, base::Fail(hold.error())};
  auto baseline = LoadBaseline(p.ID);
  if (!baseline) return {res, base::Fail(baseline.error())};
  const Baseline& rows = baseline->Rows;

  std::vector<std::string> files, folders;
  for (const auto& [rel, sig] : hold->Items) (sig == "dir" ? folders : files).push_back(rel);
  std::sort(files.begin(), files.end());
  HeldItems still;

  for (const std::string& rel : files) {
    const std::string& sig = hold->Items.at(rel);
    auto stay = [&](std::string_view reason, std::string err = "") {
      res.Kept.push_back(kept(rel, reason, std::move(err)));
      still[rel] = sig;
    };
    if (ctx.Done()) {
      stay("unchecked", ctx.Err().error().message());
      continue;
    }
    auto path = localPathOf(p.Local, rel);
    if (!path) {
      stay("unchecked", path.error().message());
      continue;
    }
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing left to decide
      stay("unchecked", base::ErrnoError("lstat", *path, errno).message());
      continue;
    }
    if (rows.contains(rel)) {
      res.Kept.push_back(kept(rel, "synced"));
      continue;
    }
    if (!S_ISREG(st.st_mode) || heldSig(st) != sig) {
      stay("changed");
      continue;
    }
    if (finder == nullptr) {
      stay("unchecked", "no server to ask");
      continue;
    }
    auto sum = fileSHA256(*path);
    if (!sum) {
      stay("unchecked", sum.error().message());
      continue;
    }
    auto where = finder->FindCopy(ctx, CopyCheck{rel, std::string(relBase(rel)), static_cast<int64_t>(st.st_size), *sum});
    if (!where) {
      stay("unchecked", where.error().message());
      continue;
    }
    if (where->empty()) {
      stay("no_copy");
      continue;
    }
    // Looked at again: the copy proves only the bytes that were hashed.
    struct stat again {};
    if (::lstat(path->c_str(), &again) != 0 || !S_ISREG(again.st_mode) || heldSig(again) != sig ||
        again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
      stay("changed");
      continue;
    }
    if (auto rm = RemoveLocal(*path); !rm) {
      stay("failed", rm.error().message());
      continue;
    }
    res.Deleted.push_back(DiscardItem{rel, *where, "", ""});
  }

  // Folders deepest first, so one emptied by this discard goes too.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    int da = relDepth(a), db = relDepth(b);
    return da != db ? da > db : a < b;
  });
  for (const std::string& rel : folders) {
    if (rows.contains(rel)) continue;
    auto path = localPathOf(p.Local, rel);
    if (!path) {
      still[rel] = "dir";
      continue;
    }
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno != ENOENT) still[rel] = "dir";
      continue;
    }
    if (!S_ISDIR(st.st_mode) || ::rmdir(path->c_str()) != 0) {
      still[rel] = "dir";
      continue;
    }
    syncDir(base::PathDir(*path));
  }

  res.StillHeld = static_cast<int>(still.size());
  base::Status saved = saveHold(p.ID, !still.empty(), still);
  return {std::move(res), std::move(saved)};
}

}  // namespace tavmo::filesync
