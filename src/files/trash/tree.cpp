#include "files/trash/tree.h"

#include <openssl/rand.h>

#include <functional>

#include "base/strings.h"
#include "base/time.h"
#include "backends/storage/guards.h"
#include "kit/syspath/syspath.h"
#include "lib/crypto/hash.h"

namespace tavmo::trash {

namespace {

std::string_view trimTrailing(std::string_view p) { return base::TrimRight(p, "/"); }

// Runs a whole-item attempt under a child tally; a failure takes back what
// it found but did not finish, so a fallback over the same objects does not
// count them twice.
base::Status countAttempt(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& fn) {
  storage::TallyPtr up = storage::TallyOf(ctx);
  if (!up) return fn(ctx);
  auto child = std::make_shared<storage::Tally>(up);
  auto st = fn(storage::WithTally(ctx, child));
  if (!st) {
    auto [done, found] = child->Load();
    if (found > done) child->Forget(found - done);
  }
  return st;
}

base::Status copyThenDelete(const base::Context& ctx, storage::Driver& drv, std::string_view from,
                            std::string_view to) {
  auto* cp = storage::As<storage::Copier>(drv);
  auto* del = storage::As<storage::Deleter>(drv);
  if (!cp || !del) return base::Fail(ErrNoMoveOrCopy);
  TRY(cp->Copy(ctx, from, to));
  if (auto st = del->Delete(ctx, from); !st && !base::Is(st.error(), storage::ErrNotFound)) return st;
  return base::Ok();
}

base::Status relocate(const base::Context& ctx, storage::Driver& drv, std::string_view from, std::string_view to) {
  if (auto* mv = storage::As<storage::Mover>(drv)) return mv->Move(ctx, from, to);
  return copyThenDelete(ctx, drv, from, to);
}

// Moves the whole item to a fresh key that nothing occupies: a no-replace
// rename where the driver has one, else a look before the move; a taken
// key is drawn again.
base::Status moveToFreshKey(const base::Context& ctx, storage::Driver& drv, std::string_view path,
                            std::string_view name, std::string& key, const MoveWrap& wrap) {
  auto wrapped = [&](const std::function<base::Status()>& move) { return wrap ? wrap(path, key, move) : move(); };
  for (int attempt = 1;; ++attempt) {
    base::Status st;
    if (auto* ex = storage::As<storage::ExclusiveMover>(drv)) {
      st = wrapped([&] { return ex->MoveNoReplace(ctx, path, key); });
      if (st || !base::Is(st.error(), storage::ErrExist)) return st;
    } else if (!storage::Exists(ctx, drv, key)) {
      return wrapped([&] { return relocate(ctx, drv, path, key); });
    } else {
      st = base::Fail(storage::ErrDestinationTaken());
    }
    if (attempt == kKeyAttempts) return st;
    key = NewKey(name);
  }
}

struct childrenResult {
  bool ok = false;  // at least one file moved
  int64_t moved = 0;
};

// Moves every file below path to the same place below key, one by one.
base::Result<childrenResult> putChildren(const base::Context& ctx, storage::Driver& drv, std::string_view path,
                                         std::string_view key, const base::Error* cause) {
  auto files = walkFiles(ctx, drv, path, true);
  if (!files) return base::Fail(cause ? *cause : files.error());
  if (files->empty()) return childrenResult{};
  if (auto t = storage::TallyOf(ctx)) t->Found(static_cast<int64_t>(files->size()));
  storage::TallyPtr tally = storage::TallyOf(ctx);
  base::Context quiet = storage::WithTally(ctx, nullptr);
  std::string prefix = std::string(base::Trim(path, "/")) + "/";
  childrenResult out;
  for (const auto& f : *files) {
    std::string rel = f.starts_with(prefix) ? f.substr(prefix.size()) : base::PathBase(f);
    std::string to = std::string(key) + "/" + rel;
    auto st = storage::As<storage::Mover>(drv) ? storage::As<storage::Mover>(drv)->Move(quiet, f, to)
                                               : copyThenDelete(quiet, drv, f, to);
    if (!st) {
      if (base::Is(st.error(), storage::ErrNotFound)) {
        if (tally) tally->Done(1);
        continue;
      }
      return base::Fail(base::Wrapf(st.error(), "trash {}", base::Quote(f)));
    }
    if (tally) tally->Done(1);
    ++out.moved;
  }
  out.ok = out.moved > 0;
  return out;
}

}  // namespace

std::string NewKey(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char b[3] = {0, 0, 0};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source failing is not a reason to refuse a delete; the
    // no-replace move still keeps keys apart.
    uint64_t t = static_cast<uint64_t>(base::Now().time_since_epoch().count());
    b[0] = static_cast<unsigned char>(t);
    b[1] = static_cast<unsigned char>(t >> 8);
    b[2] = static_cast<unsigned char>(t >> 16);
  }
  std::string hex;
  for (unsigned char c : b) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  std::string lead = fmt::format("{}-{}__", secs, hex);
  return fmt::format("{}/{}{}", syspath::kTrash, lead, KeptName(name, kMaxKeySegment - lead.size()));
}

std::string KeptName(std::string_view name, size_t room) {
  if (name.size() <= room) return std::string(name);
  // The head of the name (whole characters), a digest of the whole name so
  // that two long names that share a head stay apart, and a short
  // extension, so the entry still says what kind of file it is.
  std::string digest = crypto::Sha256Hex(name).substr(0, 16);
  std::string_view ext;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
    ext = name.substr(dot);
  }
  size_t keep = room > digest.size() + 1 + ext.size() ? room - digest.size() - 1 - ext.size() : 0;
  // Never cut a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + "~" + digest + std::string(ext);
}

base::Result<std::vector<std::string>> walkFiles(const base::Context& ctx, storage::Driver& drv,
                                                 std::string_view root, bool skip_trash) {
  std::vector<std::string> out;
  std::function<base::Status(const std::string&, int)> walk = [&](const std::string& folder,
                                                                  int depth) -> base::Status {
    if (depth > kMaxWalkDepth) return base::Fail(ErrTreeTooDeep);
    TRY(ctx.Err());
    auto entries = drv.List(ctx, folder);
    if (!entries) {
      if (base::Is(entries.error(), storage::ErrNotFound)) return base::Ok();
      return base::Fail(entries.error());
    }
    for (const auto& e : *entries) {
      std::string p(base::Trim(e.Path, "/"));
      if (p.empty()) p = std::string(base::Trim(folder + "/" + e.Name, "/"));
      if (skip_trash && syspath::InTrash(p)) continue;
      if (e.Kind == storage::KindDir) {
        TRY(walk(p, depth + 1));
        continue;
      }
      if (out.size() >= kMaxWalkFiles) {
        return base::Fail(base::Errorf("trash: more than {} entries under {}", kMaxWalkFiles, base::Quote(root)));
      }
      out.push_back(std::move(p));
    }
    return base::Ok();
  };
  TRY(walk(std::string(base::Trim(root, "/")), 0));
  return out;
}

void cleanupMarkers(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto* del = storage::As<storage::Deleter>(drv);
  if (!del) return;
  base::Context quiet = storage::WithTally(ctx, nullptr);
  (void)del->Delete(quiet, path);
  (void)del->Delete(quiet, std::string(path) + "/");
}

base::Result<Outcome> Put(const base::Context& ctx, storage::Driver& drv, std::string_view raw, const MoveWrap& wrap) {
  std::string path(trimTrailing(raw));
  if (path.empty()) return base::Fail(ErrEmptyPath);
  if (syspath::InTrash(path)) return base::Fail(ErrAlreadyInTrash);
  std::string name = base::PathBase(path);
  if (name.empty() || name == "." || name == "/") {
    return base::Fail(base::Errorf("trash: bad base for {}", base::Quote(path)));
  }
  std::string key = NewKey(name);
  auto* mv = storage::As<storage::Mover>(drv);
  if (!mv && !(storage::As<storage::Copier>(drv) && storage::As<storage::Deleter>(drv))) {
    return base::Fail(ErrNoMoveOrCopy);
  }
  auto whole = countAttempt(ctx, [&](const base::Context& c) { return moveToFreshKey(c, drv, path, name, key, wrap); });
  if (whole) return Outcome{key, true, false, 1};
  if (mv && base::Is(whole.error(), storage::ErrCrossFilesystem)) return base::Fail(whole.error());
  if (!base::Is(whole.error(), storage::ErrNotFound)) {
    base::Result<childrenResult> moved;
    bool ran = false;
    auto children = [&]() -> base::Status {
      ran = true;
      moved = putChildren(ctx, drv, path, key, &whole.error());
      if (!moved) return base::Fail(moved.error());
      return moved->ok ? base::Ok() : base::Fail(whole.error());
    };
    base::Status done = wrap ? wrap(path, key, children) : children();
    if (!ran) return base::Fail(done ? whole.error() : done.error());
    if (!moved) return base::Fail(moved.error());
    if (!moved->ok) return base::Fail(whole.error());
    cleanupMarkers(ctx, drv, path);
    return Outcome{key, true, false, moved->moved};
  }
  // Nothing stands at the path itself; files may still lie below it.
  auto moved = putChildren(ctx, drv, path, key, nullptr);
  if (!moved) return base::Fail(moved.error());
  cleanupMarkers(ctx, drv, path);
  if (moved->ok) return Outcome{key, true, false, moved->moved};
  return Outcome{"", false, true, 0};
}

base::Status TakeBack(const base::Context& ctx, storage::Driver& drv, std::string_view trash_raw,
                      std::string_view former_raw) {
  std::string from(trimTrailing(trash_raw));
  std::string to(trimTrailing(former_raw));
  if (from.empty() || to.empty()) return base::Fail(ErrEmptyPath);
  auto whole = countAttempt(ctx, [&](const base::Context& c) { return relocate(c, drv, from, to); });
  if (whole) return base::Ok();
  if (base::Is(whole.error(), storage::ErrCrossFilesystem)) return whole;
  auto files = walkFiles(ctx, drv, from, false);
  if (!files || files->empty()) return whole;
  storage::TallyPtr tally = storage::TallyOf(ctx);
  if (tally) tally->Found(static_cast<int64_t>(files->size()));
  base::Context quiet = storage::WithTally(ctx, nullptr);
  std::string prefix = std::string(base::Trim(from, "/")) + "/";
  int64_t restored = 0;
  for (const auto& f : *files) {
    std::string rel = f.starts_with(prefix) ? f.substr(prefix.size()) : base::PathBase(f);
    auto st = relocate(quiet, drv, f, std::string(base::TrimRight(to, "/")) + "/" + rel);
    if (!st) {
      if (base::Is(st.error(), storage::ErrNotFound)) {
        if (tally) tally->Done(1);
        continue;
      }
      return base::Fail(base::Wrapf(st.error(), "restore {}", base::Quote(f)));
    }
    if (tally) tally->Done(1);
    ++restored;
  }
  if (restored == 0) return base::Fail(base::Wrapf(storage::ErrNotFound, "restore {}", base::Quote(from)));
  cleanupMarkers(ctx, drv, from);
  return base::Ok();
}

}  // namespace tavmo::trash
