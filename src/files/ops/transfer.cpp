#include "files/ops/transfer.h"

#include "files/callerfs/relocate.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/strings.h"
#include "files/ops/executor.h"
#include "files/ops/progress.h"
#include "files/ops/service_internal.h"
#include "backends/storage/exclusive.h"
#include "backends/storage/guards.h"
#include "backends/storage/localfolder.h"
#include "catalogue/db/store.h"

namespace tavmo::ops {

namespace {

constexpr int kTransferMaxDepth = 64;
// A cross-storage copy tells the catalogue of this many copies at once, or
// of what landed in this time.
constexpr size_t kCopiesPerBatch = 500;
constexpr auto kCopiesBatchAge = std::chrono::milliseconds(250);

std::string transferJoin(std::string_view folder, std::string_view name) {
  std::string f(base::TrimRight(folder, "/"));
  if (f.empty()) return std::string(name);
  return f + "/" + std::string(name);
}

std::string transferLinkReason(const storage::Object& o) {
  auto it = o.Metadata.find("link_state");
  if (it == o.Metadata.end() || it->second.empty()) return "link";
  return it->second;
}

struct transferWalk {
  const base::Context& ctx;
  storage::Driver& sd;
  storage::Driver& dd;
  const DirCallback& onDir;
  const FileCallback& onFile;
  const ProgressCallback& onProgress;
  bool resume;
  Carried* carried;
  std::vector<Skipped> skipped;
  std::set<std::string> visited;

  // Between two local files the kernel copies (a clone where it can) into
  // a temporary that takes the name once complete; nullopt when either end
  // is not a local file or the destination cannot do it, so the bytes are
  // streamed instead.
  // The folders of a folder's copy held open on both sides, when both
  // drivers can: each file is then opened and written relative to them.
  struct heldFolders {
    std::unique_ptr<storage::LocalFolder> from, to;
  };
  heldFolders holdFolders(std::string_view src, std::string_view dst) {
    auto* so = storage::As<storage::LocalFolderOpener>(sd);
    auto* dO = storage::As<storage::LocalFolderOpener>(dd);
    if (so == nullptr || dO == nullptr || storage::As<storage::LocalFileWriter>(dd) == nullptr) return {};
    auto from = so->OpenFolder(ctx, src);
    if (!from) return {};
    auto to = dO->OpenFolder(ctx, dst);
    if (!to) return {};
    return {std::move(*from), std::move(*to)};
  }

  std::optional<base::Status> inKernel(std::string_view src, std::string_view dst, const storage::Object& obj,
                                       const heldFolders* held) {
    auto* lw = storage::As<storage::LocalFileWriter>(dd);
    auto* lo = storage::As<storage::LocalOpener>(sd);
    if (lw == nullptr || lo == nullptr) return std::nullopt;
    bool inFolders = held != nullptr && held->from && held->to;
    base::Result<std::unique_ptr<base::File>> f = base::Fail(storage::ErrUnsupported);
    if (inFolders) f = held->from->OpenFile(ctx, obj.Name);
    if (!f && base::Is(f.error(), storage::ErrUnsupported)) {
      inFolders = false;
      f = lo->OpenLocal(ctx, src);
    }
    if (!f) return base::Fail(base::Wrapf(f.error(), "read {}", base::Quote(src)));
    storage::LocalFileWriter::Options opt;
    opt.Mtime = obj.Mtime;
    opt.Replace = resume;
    opt.Progress = onProgress;
    auto n = inFolders ? held->to->WriteFile(ctx, obj.Name, **f, opt) : lw->WriteFromLocal(ctx, dst, **f, opt);
    (void)(*f)->Close();
    if (!n) {
      if (base::Is(n.error(), storage::ErrUnsupported)) return std::nullopt;
      return base::Fail(base::Wrapf(n.error(), "write {}", base::Quote(dst)));
    }
    if (obj.Size > 0 && *n != obj.Size) return sizeMismatch(dst, *n, obj.Size);
    if (onFile) onFile(src, dst, *n);
    return base::Ok();
  }

  static base::Status sizeMismatch(std::string_view dst, int64_t got, int64_t want) {
    return base::Fail(
        fmt::format("destination {} is {} bytes, source is {} - transfer incomplete", base::Quote(dst), got, want));
  }

  base::Status file(std::string_view src, std::string_view dst, const storage::Object& obj,
                    const heldFolders* held = nullptr) {
    TRY(fileOnce(src, dst, obj, held));
    if (carried) carried->files.push_back({std::string(src), obj.Size, obj.Mtime});
    return base::Ok();
  }

  base::Status fileOnce(std::string_view src, std::string_view dst, const storage::Object& obj,
                        const heldFolders* held) {
    if (resume) {
      auto there = dd.Stat(ctx, dst);
      if (there && there->Kind == storage::KindFile && there->Size == obj.Size && !base::IsZero(obj.Mtime) &&
          there->Mtime == obj.Mtime) {
        if (onFile) onFile(src, dst, there->Size);
        return base::Ok();
      }
    }
    if (auto fast = inKernel(src, dst, obj, held)) return std::move(*fast);
    auto* w = storage::As<storage::Writer>(dd);
    auto r = sd.Read(ctx, src);
    if (!r) return base::Fail(base::Wrapf(r.error(), "read {}", base::Quote(src)));
    std::unique_ptr<base::ReadCloser> reader = std::move(*r);
    if (onProgress) reader = countBytes(std::move(reader), onProgress);
    base::Status wrote = w->Write(ctx, dst, *reader, obj.Size);
    base::Status closed = reader->Close();
    if (!wrote) return base::Fail(base::Wrapf(wrote.error(), "write {}", base::Quote(dst)));
    if (!closed) {
      return base::Fail(base::Wrapf(closed.error(), "read {}", base::Quote(src)));
    }
    auto st = dd.Stat(ctx, dst);
    if (!st) return base::Fail(base::Wrapf(st.error(), "wrote {} but could not verify it", base::Quote(dst)));
    if (obj.Size <= 0 || obj.Size == st->Size) {
      if (auto* t = storage::As<storage::Toucher>(dd); t != nullptr && !base::IsZero(obj.Mtime)) {
        (void)t->SetMtime(ctx, dst, obj.Mtime);
      }
      if (onFile) onFile(src, dst, st->Size);
      return base::Ok();
    }
    return sizeMismatch(dst, st->Size, obj.Size);
  }

  base::Status dir(std::string_view src, std::string_view dst, int depth) {
    auto* fresh = storage::As<storage::ExclusiveMkdirer>(dd);
    if (depth == 0 && !resume && fresh != nullptr) {
      // A fresh target folder is ours alone: one that appeared at the name
      // meanwhile is someone else's and is not merged into.
      if (auto st = fresh->MkdirNoReplace(ctx, dst); !st) {
        base::Error e = base::Wrapf(st.error(), "mkdir {}", base::Quote(dst));
        if (base::Is(st.error(), storage::ErrExist)) e = e.WithPayload(TargetTaken{});
        return base::Fail(e);
      }
    } else if (auto* m = storage::As<storage::Mkdirer>(dd)) {
      if (auto st = m->Mkdir(ctx, dst); !st && !base::Is(st.error(), storage::ErrUnsupported)) {
        return base::Fail(base::Wrapf(st.error(), "mkdir {}", base::Quote(dst)));
      }
    }
    if (onDir) onDir(src, dst);
    if (carried) carried->folders.emplace_back(src);
    auto entries = TRY(sd.List(ctx, src));
    heldFolders held = holdFolders(src, dst);
    for (const auto& e : entries) {
      if (ctx.Done()) return ctx.Err();
      if (skipName(e.Name)) continue;
      std::string childSrc = transferJoin(src, e.Name);
      std::string childDst = transferJoin(dst, e.Name);
      if (e.Kind == storage::KindDir) {
        if (depth + 1 >= kTransferMaxDepth) {
          skipped.push_back({childSrc, "too_deep"});
          continue;
        }
        auto lt = e.Metadata.find("link_target");
        if (lt != e.Metadata.end() && !lt->second.empty()) {
          if (visited.contains(lt->second)) {
            skipped.push_back({childSrc, "cycle"});
            continue;
          }
          visited.insert(lt->second);
        }
        TRY(dir(childSrc, childDst, depth + 1));
      } else if (e.Kind == storage::KindSymlink) {
        skipped.push_back({childSrc, transferLinkReason(e)});
      } else {
        TRY(file(childSrc, childDst, e, &held));
      }
    }
    return base::Ok();
  }
};

}  // namespace

std::string skipReasonText(std::string_view reason) {
  if (reason == "cycle") return "a folder link back into what was already copied";
  if (reason == "broken") return "a broken link";
  if (reason == "too_deep") return fmt::format("more than {} folders deep", kTransferMaxDepth);
  if (reason == "unresolved") return "a link this storage does not follow";
  if (reason == "outside_root") return "a link pointing outside the storage";
  if (reason == "changed") return "changed after it was copied";
  if (reason == "copy_missing") return "its copy is not at the destination in full";
  if (reason == "not_carried") return "not in the copy: it appeared while the move ran";
  return "a link tavmo cannot follow";
}

base::Result<std::vector<Skipped>> Transfer(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd,
                                            std::string_view src, std::string_view dst, const DirCallback& onDir,
                                            const FileCallback& onFile, const ProgressCallback& onProgress,
                                            bool resume, Carried* carried) {
  if (storage::As<storage::Writer>(dd) == nullptr) return base::Fail("destination storage is not writable");
  storage::Object obj = TRY(sd.Stat(ctx, src));
  if (carried) {
    *carried = Carried{};
    carried->srcRoot = std::string(src);
    carried->dstRoot = std::string(dst);
  }
  transferWalk w{ctx, sd, dd, onDir, onFile, onProgress, resume, carried, {}, {}};
  if (obj.Kind == storage::KindDir) {
    TRY(w.dir(src, dst, 0));
    return std::move(w.skipped);
  }
  if (obj.Kind == storage::KindSymlink) {
    return base::Fail(fmt::format("{} is {} and was not copied", base::Quote(src),
                                  skipReasonText(transferLinkReason(obj))));
  }
  base::Status st = w.file(src, dst, obj);
  if (!st && !resume && base::Is(st.error(), storage::ErrExist)) return base::Fail(st.error().WithPayload(TargetTaken{}));
  TRY(std::move(st));
  return std::vector<Skipped>{};
}

std::string Carried::targetOf(std::string_view src) const {
  if (src.size() <= srcRoot.size()) return dstRoot;
  return dstRoot + std::string(src.substr(srcRoot.size()));
}

namespace {

// Why a carried file stays in the source: "" when it may go, "gone" when
// it is not there any more, "changed" when it changed since it was copied,
// "copy_missing" when its copy is not there in full.
base::Result<std::string> carriedFileStays(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd,
                                           const Carried& c, const Carried::File& f) {
  auto now = sd.Stat(ctx, f.path);
  if (!now) {
    if (base::Is(now.error(), storage::ErrNotFound)) return std::string("gone");
    return base::Fail(now.error());
  }
  if (now->Kind != storage::KindFile || now->Size != f.size) return std::string("changed");
  if (!base::IsZero(f.mtime) && now->Mtime != f.mtime) return std::string("changed");
  auto copy = dd.Stat(ctx, c.targetOf(f.path));
  if (!copy) {
    if (base::Is(copy.error(), storage::ErrNotFound)) return std::string("copy_missing");
    return base::Fail(copy.error());
  }
  if (copy->Kind != storage::KindFile || copy->Size != f.size) return std::string("copy_missing");
  return std::string();
}

}  // namespace

base::Result<std::vector<Skipped>> RemoveCarried(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd,
                                                 const Carried& carried,
                                                 const std::function<void(std::string_view)>& onRemoved) {
  auto* del = storage::As<storage::Deleter>(sd);
  if (del == nullptr) return base::Fail(storage::ErrUnsupported);
  std::vector<Skipped> kept;
  std::set<std::string> stays;  // kept paths: a folder holding one stays too
  for (const auto& f : carried.files) {
    TRY(ctx.Err());
    auto why = carriedFileStays(ctx, sd, dd, carried, f);
    if (!why) return base::Fail(why.error());
    if (*why == "gone") continue;
    if (!why->empty()) {
      kept.push_back({f.path, *why});
      stays.insert(f.path);
      continue;
    }
    if (auto st = del->Delete(ctx, f.path); !st && !base::Is(st.error(), storage::ErrNotFound)) {
      return base::Fail(base::Wrapf(st.error(), "delete {}", base::Quote(f.path)));
    }
    if (onRemoved) onRemoved(f.path);
  }
  // Children before their parents; a folder goes once only the system's
  // own entries are left in it.
  for (auto it = carried.folders.rbegin(); it != carried.folders.rend(); ++it) {
    TRY(ctx.Err());
    const std::string& folder = *it;
    auto left = sd.List(ctx, folder);
    if (!left) {
      if (base::Is(left.error(), storage::ErrNotFound)) continue;
      return base::Fail(left.error());
    }
    bool empty = true;
    for (const auto& e : *left) {
      if (skipName(e.Name)) continue;
      empty = false;
      std::string path = transferJoin(folder, e.Name);
      if (!stays.contains(path)) kept.push_back({path, "not_carried"});
    }
    if (!empty) {
      stays.insert(folder);
      continue;
    }
    if (auto st = del->Delete(ctx, folder); !st && !base::Is(st.error(), storage::ErrNotFound)) {
      return base::Fail(base::Wrapf(st.error(), "delete {}", base::Quote(folder)));
    }
    if (onRemoved) onRemoved(folder);
  }
  return kept;
}

// ---- row-gate holds -------------------------------------------------------------

std::pair<rowgate::Release, bool> Executor::holdFor(const base::Context& ctx, storage::Driver* d, const Op& op,
                                                   std::string_view src, const std::vector<std::string>& further) {
  std::vector<std::string> paths{std::string(src)};
  paths.insert(paths.end(), further.begin(), further.end());
  std::vector<std::string> fence = storage::FenceAt(ctx, d, paths);
  auto held = rowgate::HoldCtx(base::Background(), op.StorageID, fence);
  state_.endTurn(op.ID);
  rowgate::Release rel = held ? *held : rowgate::Release([] {});
  return {rel, !fence.empty()};
}

base::Result<rowgate::Release> Executor::holdPaths(const Op& op, const std::vector<std::string>& fence) {
  auto held = rowgate::HoldCtx(base::Background(), op.StorageID, fence);
  state_.endTurn(op.ID);
  return held ? *held : rowgate::Release([] {});
}

writepath::Syncer Executor::rows() const {
  if (rows_) return *rows_;
  writepath::Syncer out = writepath::New(opts_.Store, nullptr, nullptr, "ops");
  if (opts_.Resolver) out.WithResolver([r = opts_.Resolver](int64_t id) { return r(base::Background(), id); });
  return out;
}

// ---- copy and move steps ------------------------------------------------------------

base::Status Executor::copyStep(const base::Context& ctx, Op& op, const std::string& src,
                               const storage::DriverPtr& sd, const storage::DriverPtr& dd) {
  if (isCross(op)) return crossTransfer(ctx, *sd, *dd, op, src, false);
  std::string target = joinIntoDir(op.Dest, src);
  if (!op.cursorTarget.empty() && storage::As<storage::Writer>(sd) != nullptr) {
    // An interrupted run chose this target: finish it in place.
    std::string final = op.cursorTarget;
    TRY(Transfer(ctx, *sd, *sd, src, final, nullptr, nullptr, nullptr, true));
    if (dbsync_) dbsync_->SyncCopy(ctx, op.StorageID, src, final);
    return base::Ok();
  }
  auto* copier = storage::As<storage::Copier>(sd);
  if (copier == nullptr) return base::Fail("driver not copyable");
  size_t at = static_cast<size_t>(std::max<int64_t>(op.cursorIndex, 0));
  auto choose = [&] { return callerfs::uniqueDest(ctx, *sd, src, target, callerfs::copyName, {}, looksEncrypted_); };
  std::string final;
  if (auto* exclusive = storage::As<storage::ExclusiveCopier>(sd)) {
    // The copy never lands on what someone put at the name meanwhile.
    final = TRY(callerfs::placeFree(choose, [&](const std::string& to) {
      recordCursor(ctx, op, at, to);
      return exclusive->CopyNoReplace(ctx, src, to);
    }));
  } else {
    final = TRY(choose());
    recordCursor(ctx, op, at, final);
    TRY(copier->Copy(ctx, src, final));
  }
  if (dbsync_) dbsync_->SyncCopy(ctx, op.StorageID, src, final);
  return base::Ok();
}

base::Status Executor::moveStep(const base::Context& ctx, Op& op, const std::string& src,
                               const storage::DriverPtr& sd, const storage::DriverPtr& dd) {
  if (isCross(op)) return crossTransfer(ctx, *sd, *dd, op, src, true);
  // The rows follow by the storage's id even when its record cannot be
  // read now.
  model::Storage st;
  st.ID = op.StorageID;
  if (auto got = opts_.Store->GetStorage(ctx, op.StorageID)) st = std::move(*got);
  bool resume = !op.cursorTarget.empty();
  size_t at = static_cast<size_t>(std::max<int64_t>(op.cursorIndex, 0));
  // The file layer's one rename: a free name beside the target, never
  // over what someone put there meanwhile; a resumed run renames to the
  // target it chose before the restart.
  callerfs::Relocation move;
  move.From = src;
  move.To = resume ? op.cursorTarget : joinIntoDir(op.Dest, src);
  move.Collide = callerfs::Collision::kFreeName;
  move.Resumed = resume;
  move.LooksEncrypted = looksEncrypted_;
  move.Hold = [&](const std::vector<std::string>& fence) { return holdPaths(op, fence); };
  move.Chosen = [&](const std::string& to) { recordCursor(ctx, op, at, to); };
  writepath::Syncer sync = rows();
  auto moved = callerfs::Relocate(ctx, sync, st, *sd, move);
  if (moved) return base::Ok();
  if (!base::Is(moved.error(), storage::ErrNotFound)) return base::Fail(moved.error());
  // The source went meanwhile: its rows go too.
  if (dbsync_) dbsync_->SyncHardDelete(ctx, op.StorageID, src);
  return base::Ok();
}

base::Status Executor::crossTransfer(const base::Context& ctx, storage::Driver& sd, storage::Driver& dd, Op& op,
                                    const std::string& src, bool move) {
  bool resume = !op.cursorTarget.empty();
  std::string final = resume ? op.cursorTarget : TRY(callerfs::UniqueDest(ctx, dd, joinIntoDir(op.Dest, src), {}, looksEncrypted_));
  if (move && rowgate::Judged(op.StorageID)) return base::Fail(ErrSourceJudged);
  state_.endTurn(op.ID);
  size_t at = static_cast<size_t>(std::max<int64_t>(op.cursorIndex, 0));
  recordCursor(ctx, op, at, final);
  if (resume && move && !storage::Exists(ctx, sd, src) && storage::Exists(ctx, dd, final)) {
    // Copied and deleted before the restart; only the bookkeeping is left.
    if (dbsync_) dbsync_->SyncHardDelete(ctx, op.StorageID, src);
    return base::Ok();
  }
  int64_t from = op.StorageID;
  int64_t to = destStorageOf(op);
  // The catalogue hears of the copies in batches (one transaction each), at
  // the latest a moment after each landed, and of the last ones on every
  // way out.
  DirCallback onDir;
  FileCallback onFile;
  std::vector<DBSync::Copied> copied;
  auto lastTold = std::chrono::steady_clock::now();
  auto tell = [&] {
    if (!dbsync_ || copied.empty()) return;
    dbsync_->SyncCopiesAcross(base::WithoutCancel(ctx), from, to, copied);
    copied.clear();
    lastTold = std::chrono::steady_clock::now();
  };
  base::Defer toldOnExit{[&] { tell(); }};
  if (dbsync_) {
    onDir = [&](std::string_view s, std::string_view d) { copied.push_back({std::string(s), std::string(d)}); };
    onFile = [&](std::string_view s, std::string_view d, int64_t) {
      copied.push_back({std::string(s), std::string(d)});
      if (copied.size() >= kCopiesPerBatch || std::chrono::steady_clock::now() - lastTold >= kCopiesBatchAge) tell();
    };
  }
  ProgressCallback onProgress;
  if (LivePtr lp = state_.liveFor(op.ID)) onProgress = [lp](int64_t n) { lp->done.fetch_add(n); };
  std::vector<Skipped> skipped;
  Carried carried;
  bool first = true;
  // A file whose target was taken meanwhile goes to the next free name.
  TRY(callerfs::placeFree(
      [&]() -> base::Result<std::string> {
        if (first) return final;
        return callerfs::UniqueDest(ctx, dd, joinIntoDir(op.Dest, src), {}, looksEncrypted_);
      },
      [&](const std::string& to) -> base::Status {
        if (!first) recordCursor(ctx, op, at, to);
        first = false;
        final = to;
        skipped = TRY(Transfer(ctx, sd, dd, src, to, onDir, onFile, onProgress, resume, move ? &carried : nullptr));
        return base::Ok();
      },
      [](const base::Error& e) { return base::As<TargetTaken>(e) != nullptr; }));
  if (!skipped.empty()) return base::Fail(SkipsError{std::move(skipped), move}.AsError());
  if (!move) return base::Ok();
  if (storage::As<storage::Deleter>(sd) == nullptr) {
    return base::Fail(fmt::format("copied to destination, but the source storage cannot delete {} - remove it by hand",
                                  base::Quote(src)));
  }
  // Only what the copy carried and still finds unchanged leaves the source:
  // whatever appeared or changed meanwhile stays where it is.
  tell();
  std::vector<std::string> fence = storage::FenceAt(ctx, &sd, {src});
  std::vector<std::string> removed;
  std::vector<Skipped> kept;
  base::Status st = rowgate::FencedChangeCtx(
      base::Background(), op.StorageID, fence,
      [&]() -> base::Status {
        auto left = RemoveCarried(ctx, sd, dd, carried, [&](std::string_view p) { removed.emplace_back(p); });
        if (left) kept = std::move(*left);
        // The catalogue hears of what went, also when the rest failed.
        if (dbsync_) {
          if (left && kept.empty()) {
            dbsync_->SyncHardDelete(ctx, op.StorageID, src);
          } else {
            for (const auto& p : removed) dbsync_->SyncHardDelete(ctx, op.StorageID, p);
          }
        }
        if (!left) return base::Fail(left.error());
        return base::Ok();
      },
      nullptr);
  if (!st) return base::Fail(base::Wrap(st.error(), "copied to destination, but deleting the source failed"));
  if (!kept.empty()) return base::Fail(SkipsError{std::move(kept), true}.AsError());
  return base::Ok();
}

}  // namespace tavmo::ops
