// Saves that cannot be written over the document they come from (another
// format than the file's own, or a version that lost a race with a change
// made meanwhile) are written beside it as a new file: a copy with the new
// format's extension, or a conflict copy whose name carries the save time.
// This file owns the names of such copies, the choice of a free name and
// the one write path that puts the copy on the storage through the write
// gate, records it in the catalogue, announces it, logs it and audits it.
//
// Nothing is kept between calls; Env and Copy live for one save. Write
// holds no lock of its own: the catalogue row is made under the storage's
// row gate inside the protocol write path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/writegate/writegate.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/writehook/writehook.h"
#include "content/writepath/writepath.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::officesave {

// The zip-packaged office formats a save may be written in beside a
// document of another format (lower case, no dot).
extern const std::set<std::string, std::less<>> BesideFormats;

inline const base::Sentinel ErrNoEditor{"officesave: no editor of the save is known"};
inline const base::Sentinel ErrNoCreator{"officesave: none of the editors may create a file beside the document"};

// The write gate's refusal of a copy's path; the error it is made into
// reads "officesave: beside the document: <refusal>" and unwraps to the
// refusal (a reserved path, a vault path or an app lock).
struct GateError {
  base::Error Err;
  base::Error AsError() const;
};

// The free-destination search of the file operations for a new item:
// the wished path when neither the storage nor a taken test finds it,
// else "stem (2).ext" up to "(101)"; an encrypted name (looksEncrypted)
// inside an end-to-end encrypted folder gets no other name. The server
// installs it at start (SetFreeSearch); without one FreeName fails.
using TakenTest = std::function<bool(std::string_view)>;
using FreeSearch = std::function<base::Result<std::string>(
    const base::Context& ctx, storage::Driver& d, std::string_view wished, const std::vector<TakenTest>& taken,
    const TakenTest& looksEncrypted)>;
void SetFreeSearch(FreeSearch search);
inline const base::Sentinel ErrNoFreeSearch{"officesave: no free-name search is installed"};

// Whether a user may create a file at a storage path.
using MayCreateFunc = std::function<bool(int64_t user_id, std::string_view path)>;

// Stores the copy as a new file at a storage path through the saving
// caller's file system (its rights, tenant and root, the name rules, the
// encryption policy, the quota for size bytes) and writes its catalogue
// row without a notification of its own; answers what the storage holds
// there. mime is the type to record when the storage reports none.
using PutFunc = std::function<base::Result<storage::Object>(const base::Context& ctx, std::string_view path,
                                                            base::Reader& body, int64_t size, std::string_view mime)>;

// What one save on one storage works with.
struct Env {
  std::shared_ptr<db::Store> Store;
  storage::DriverPtr Driver;
  storage::Writer* Writer = nullptr;
  // The caller's app locks on the storage; none: only the reserved-name
  // rules of the gate apply.
  std::shared_ptr<const writegate::Locks> Locks;
  int64_t PluginID = 0;
  // Empty: nobody may create.
  MayCreateFunc MayCreate;
  // The storage's protocol write path; none: the copy is written but this
  // save does not record it in the catalogue.
  std::shared_ptr<writepath::Syncer> Sync;
  // The write of a save that has a caller (an app editor's); none: Writer
  // writes the copy and Sync records it (the document server's callback,
  // which speaks for editors and has no caller of its own).
  PutFunc Put;
  // "onlyoffice" for the document server's callback, "plugin" for app
  // editors.
  std::string Origin;
  // Where the file events go (writehook::Default() when null).
  writehook::Hooks* Hooks = nullptr;
  base::Logger Log = base::DefaultLogger();
};

// What to write beside the document.
struct Copy {
  std::shared_ptr<base::Reader> Body;
  int64_t Size = 0;
  std::vector<int64_t> Editors;  // in session order
  std::string Path;              // from BesideTarget or ConflictTarget
  std::string FileType;
  std::string Mime;  // recorded when the storage reports none
  std::string TitleKey, BodyKey;
  srvtext::Vars Vars;
  std::string Action;  // the audit action
  std::string Why;     // reason words for the log line
};

struct Written {
  model::Node Node;  // the catalogue row, or one built from the write (ID 0)
  int64_t Size = 0;  // as the storage reports it, 0 when it cannot say
  std::vector<int64_t> For;  // the editors, the creator first
};

// The lower-case extension of the last segment without its dot ("" for
// none): Report.DOCX gives "docx", notes.d/readme gives "".
std::string DocExt(std::string_view path);
// The extension as messages show a format ("DOCX").
std::string FormatName(std::string_view ext);
// Whether the first bytes are a zip package's (50 4B 03 04).
bool BesideBytesOK(std::string_view head);
// The path in the same folder with the same stem and another extension.
std::string BesideName(std::string_view path, std::string_view ext);
// stem + ".tavmo-conflict-" + the time in UTC as 20261214T051500 + ext.
std::string ConflictName(std::string_view name, base::Time t);
// Whether the path carries a conflict copy's name (numbered forms too).
bool IsConflictName(std::string_view path);

// A free path at or beside the wished one: neither on the storage (a stat
// that fails with anything but not-found counts as taken) nor a live row
// of the catalogue; "name (2).ext" up to "(101)". An encrypted file's name
// inside an end-to-end encrypted folder gets no other name.
base::Result<std::string> FreeName(const base::Context& ctx, const Env& env, int64_t storage_id,
                                   std::string_view wished);
base::Result<std::string> BesideTarget(const base::Context& ctx, const Env& env, const model::Node& doc,
                                       std::string_view ext);
base::Result<std::string> ConflictTarget(const base::Context& ctx, const Env& env, const model::Node& doc,
                                         std::string_view ext, base::Time t);

// Writes the copy. out.For is set on every way out (the editors with the
// creator first once one is found); on error nothing is on the storage
// unless the storage's own write failed part way.
base::Status Write(const base::Context& ctx, const Env& env, const model::Node& doc, Copy copy, Written& out);

// One audit row, on a context of its own that outlives the request by at
// most 5 seconds; a failure is logged and not returned. Nothing without a
// store.
void Audit(const base::Context& ctx, const std::shared_ptr<db::Store>& store, std::string_view action,
           const std::vector<int64_t>& editors, int64_t node_id, nlohmann::json meta,
           const base::Logger& log = base::DefaultLogger());

}  // namespace tavmo::officesave
