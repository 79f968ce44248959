// The one rename of every door: an entry of a storage takes another path
// of the same storage, and the catalogue, the search index, the file
// events and the folders' announcements follow. The caller's file system
// (Files::Rename), the file manager's renames and moves, the token API's
// moves and the queued operations' moves and renames all make their
// storage change here; each judges the caller's rights before it.
//
// Relocate runs the change under the storage's row gate (its paths fenced
// where the storage walks trees, else the whole storage), on a context the
// caller's end does not cut, with a note kept in the catalogue from before
// the storage renames until the rows follow (writepath::NotedRename). A
// taken name is refused, replaced, or passed for the next free one beside
// it, as the caller asks; a storage that renames without replacing
// (storage::ExclusiveMover) is asked to, so a name someone took meanwhile
// is never overwritten. A folder on a storage that moves only files moves
// file by file; a file on a storage that cannot rename is copied and its
// source deleted. Stateless apart from the calls it makes; safe from any
// thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/rowgate/rowgate.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/model/files.h"
#include "content/writepath/writepath.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/freename.h"

namespace tavmo::callerfs {

// Whether path to is taken for an entry at from (empty: a new entry): a
// live catalogue row at to other than from's own, or an entry on the
// storage there, unless the rename only changes letter case and the
// storage finds from itself at to. rows may be null (the storage alone).
base::Result<bool> NameTaken(const base::Context& ctx, db::NodesStore* rows, storage::Driver& d, int64_t storage_id,
                             std::string_view from, std::string_view to);

// The path of the entry at path once the links before its last element
// are followed (path itself where none is, or the storage cannot tell):
// the catalogue holds an entry under that path, so a rename or a removal
// through a link changes the rows there.
std::string EntryPath(const base::Context& ctx, storage::Driver& d, std::string_view path);

// The test of a path held by a live catalogue row of the storage (none:
// no test), for the free-name search.
TakenFunc LiveRows(const base::Context& ctx, db::NodesStore* rows, int64_t storage_id);

// What a rename does with a taken name.
enum class Collision {
  kRefuse,    // the rename fails with storage::ErrDestinationTaken
  kReplace,   // the storage's rename replaces what is there
  kFreeName,  // the next free name beside it is taken ("a-copy.txt")
};

struct Relocation {
  std::string From;  // storage-relative
  std::string To;    // the path asked for
  Collision Collide = Collision::kRefuse;
  // Paths held for something else, taken as the storage's own entries
  // are (kFreeName); the live rows of the catalogue always count.
  std::vector<TakenFunc> Taken;
  EncryptedNameTest LooksEncrypted;
  // Takes the row gate for the fence (From's and To's paths, or none: the
  // whole storage); none: rowgate::HoldCtx under ctx.
  std::function<base::Result<rowgate::Release>(const std::vector<std::string>& fence)> Hold;
  // Judges a free name other than To before the storage renames to it (the
  // caller's rights there); a refusal ends the rename.
  std::function<base::Status(const std::string& chosen)> Admit;
  // Told the chosen path just before the storage renames to it (a queued
  // operation records it to resume there).
  std::function<void(const std::string& chosen)> Chosen;
  // To is the path an interrupted run chose before a restart: it is taken
  // as it is, and the storage's plain rename makes it.
  bool Resumed = false;
  // How the change is told (a move, a rename in one folder, a new file
  // where it landed).
  writepath::Syncer::MoveKind Told = writepath::Syncer::MoveKind::kMove;
  // Preconditions run under the gate before the storage change (the entry
  // still as the caller saw it).
  std::vector<writepath::Check> Checks;
};

// The relocation of from to to that meets a taken name as collide and is
// told as told; the other fields as they start.
Relocation RelocationOf(std::string from, std::string to, Collision collide,
                        writepath::Syncer::MoveKind told = writepath::Syncer::MoveKind::kMove);

// Renames r.From to r.To (or the free name beside it) on st through d and
// brings the rows after it (rows.Move, whose origin names the door).
// Answers the path the entry took: From itself when To names it. A resumed
// rename whose entry is at To already and gone from From only brings the
// rows after it.
base::Result<std::string> Relocate(const base::Context& ctx, writepath::Syncer& rows, const model::Storage& st,
                                   storage::Driver& d, const Relocation& r);

// Every file below folder on the driver (at most 64 levels and 50,000
// files; deeper or more is an error).
base::Result<std::vector<std::string>> WalkFiles(const base::Context& ctx, storage::Driver& drv,
                                                 const std::string& folder);

}  // namespace tavmo::callerfs
