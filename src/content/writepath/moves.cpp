// Path changes a crash may interrupt: the note written before a storage
// renames a path, and the judgement of the notes a start finds.
#include <algorithm>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/writepath/writepath.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::writepath {

namespace {

std::mutex serverMu;
std::string serverID;

// What the storage shows at a path: there, not there, or no answer.
enum class Shown { kThere, kGone, kUnknown };

Shown shownAt(const base::Context& ctx, storage::Driver& d, std::string_view path, base::Logger& log) {
  auto st = d.Stat(ctx, base::Trim(path, "/"));
  if (st) return Shown::kThere;
  if (base::Is(st.error(), storage::ErrNotFound)) return Shown::kGone;
  log.Warn("writepath: an interrupted move could not be judged: the storage did not answer",
           {{"path", path}, {"err", st.error()}});
  return Shown::kUnknown;
}

void dropNote(const base::Context& ctx, db::Store& store, const db::PendingMove& m, base::Logger& log) {
  if (auto gone = store.ClearPendingMove(ctx, m.StorageID, m.From, m.To); !gone) {
    log.Warn("writepath: could not drop the note of a move",
             {{"storage", m.StorageID}, {"from", m.From}, {"to", m.To}, {"err", gone.error()}});
  }
}

}  // namespace

void SetServerID(std::string id) {
  std::lock_guard lk(serverMu);
  serverID = std::move(id);
}

std::string ServerID() {
  std::lock_guard lk(serverMu);
  return serverID;
}

base::Status NotedRename(const base::Context& ctx, db::NodesStore* store, int64_t storage_id, std::string_view from,
                         std::string_view to, const std::function<base::Status()>& rename) {
  std::string f = NormalizePath(from), t = NormalizePath(to);
  if (store == nullptr || f.empty() || t.empty() || f == t) return rename();
  if (auto noted = store->NotePendingMove(ctx, storage_id, f, t, ServerID()); !noted) {
    return base::Fail(base::Wrap(noted.error(), "the move could not be noted in the catalogue"));
  }
  base::Status done = rename();
  if (!done) {
    if (auto gone = store->ClearPendingMove(ctx, storage_id, f, t); !gone) {
      base::DefaultLogger().Warn("writepath: could not drop the note of a failed move",
                                 {{"storage", storage_id}, {"from", f}, {"to", t}, {"err", gone.error()}});
    }
  }
  return done;
}

MovesRepaired RepairMoves(const base::Context& ctx, db::Store& store, Syncer& rows, std::string_view server_id,
                          base::Duration others_after) {
  MovesRepaired out;
  base::Logger log = rows.Log;
  auto notes = store.ListPendingMoves(ctx);
  if (!notes) {
    log.Warn("writepath: the notes of interrupted moves could not be read", {{"err", notes.error()}});
    return out;
  }
  const int64_t othersBefore =
      base::UnixSeconds(base::Now()) - std::chrono::duration_cast<base::seconds>(others_after).count();
  for (const db::PendingMove& m : *notes) {
    if (m.ServerID != server_id && m.NotedAt > othersBefore) continue;  // another server may be making it now
    auto st = store.GetStorage(ctx, m.StorageID);
    if (!st) {
      if (db::IsNotFound(st.error())) {
        dropNote(ctx, store, m, log);
        ++out.Dropped;
      } else {
        ++out.Kept;
      }
      continue;
    }
    auto drv = rows.Resolver ? rows.Resolver(m.StorageID) : base::Result<storage::DriverPtr>(base::Fail("no resolver"));
    if (!drv || !*drv) {
      log.Warn("writepath: an interrupted move waits for its storage",
               {{"storage", m.StorageID}, {"from", m.From}, {"to", m.To}});
      ++out.Kept;
      continue;
    }
    const Shown from = shownAt(ctx, **drv, m.From, log);
    const Shown to = shownAt(ctx, **drv, m.To, log);
    if (from == Shown::kUnknown || to == Shown::kUnknown) {
      ++out.Kept;
      continue;
    }
    if (from == Shown::kGone && to == Shown::kThere && syspath::InTrash(std::string(base::Trim(m.To, "/")))) {
      // A delete into the trash: the rows follow as trashed rows, the
      // folder one entry of the trash with its subtree below it.
      NameOK trashed = rows.TrashRows(ctx, *st, m.From, m.To);
      auto still = trashed.OK ? base::Result<model::Node>(base::Fail("trashed"))
                              : rows.Store->GetNodeByPath(ctx, m.StorageID, pathkey::Hash(m.StorageID, m.From));
      if (trashed.OK || (!still && db::IsNotFound(still.error()))) {
        if (trashed.OK)
          log.Info("writepath: the rows of an interrupted delete followed its move into the trash",
                   {{"storage", m.StorageID}, {"from", m.From}, {"to", m.To}});
        dropNote(ctx, store, m, log);
        ++(trashed.OK ? out.Replayed : out.Dropped);
      } else {
        ++out.Kept;
      }
      continue;
    }
    if (from == Shown::kGone && to == Shown::kThere) {
      if (rows.MoveRows(ctx, *st, m.From, m.To)) {
        log.Info("writepath: the rows of an interrupted move followed its rename",
                 {{"storage", m.StorageID}, {"from", m.From}, {"to", m.To}});
        ++out.Replayed;
        continue;
      }
      // MoveRows drops the note when there were no rows to move as well; a
      // note it kept waits for the next start.
      auto left = store.ListPendingMoves(ctx);
      bool kept = !left || std::ranges::any_of(*left, [&](const db::PendingMove& l) { return l.ID == m.ID; });
      ++(kept ? out.Kept : out.Dropped);
      continue;
    }
    if (from == to) {
      log.Warn("writepath: an interrupted move left both paths or neither; the scan judges them",
               {{"storage", m.StorageID}, {"from", m.From}, {"to", m.To}});
    }
    dropNote(ctx, store, m, log);
    ++out.Dropped;
  }
  return out;
}

}  // namespace tavmo::writepath
