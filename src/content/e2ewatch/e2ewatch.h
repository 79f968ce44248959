// What the server notices when an encrypted folder's key file (or a
// standalone encrypted file's header, TveWatch) is rewritten: the new key file is compared with the kept version it
// replaces (the server reads only the public parts), the rewrite is
// audited, and when a password or recovery-key slot changed the owner is
// told (a warning when someone else made the change) and the kept versions
// the retired secret still opens are deleted, but only when the owner or an
// administrator made it and the rewrite is plainly a password change of
// the same folder (nothing but the password and recovery-key slots
// changed). Anything else keeps every version and counts them as kept.
//
// Nothing here fails the write that triggered it: reads that fail count as
// empty, deletions and audit rows that fail are logged. Watch and Teller
// are filled at start and then only read; OnWritten runs on the writing
// thread, the notification on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "content/notify/event.h"

namespace tavmo::jobpool {
class Pool;
}

namespace tavmo::e2ewatch {

inline constexpr std::string_view kKeyFileName = ".tavmo-e2e.json";
inline constexpr size_t kKeyFileReadLimit = 1 << 20;
// The 13-byte prefix of a .tve file and the largest header it allows.
inline constexpr size_t kTveHeadReadLimit = 13 + 65536;

// The kept versions of a file, newest first, and their deletion.
class Versions {
 public:
  virtual ~Versions() = default;
  virtual base::Result<std::vector<model::NodeVersion>> List(const base::Context& ctx, int64_t node_id) = 0;
  virtual base::Status HardDeleteVersion(const base::Context& ctx, int64_t version_id) = 0;
};

using DriverFunc = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

// ---- slot changes ------------------------------------------------------------------

struct Verdict {
  std::optional<int64_t> Owner;
  int64_t Writer = 0;
  std::optional<model::User> WriterAccount;
  bool Allowed = false;
};

// The writer: the signed-in account, else the write's acting account
// (looked up when store is given), else 0.
std::pair<int64_t, std::optional<model::User>> WriterOf(const base::Context& ctx, db::Store* store);
// The owner of the node at path (storage-relative), if known.
std::optional<int64_t> OwnerOf(const base::Context& ctx, db::Store* store, int64_t storage_id, std::string_view path);
// Allowed when the writer owns path or is an administrator.
Verdict Judge(const base::Context& ctx, db::Store* store, int64_t storage_id, std::string_view path);

struct Teller {
  std::shared_ptr<db::Store> Store;  // lookups and audit rows; may be null
  std::shared_ptr<notify::Service> Notify;
  jobpool::Pool* Tasks = nullptr;  // where notifications are sent from
  base::Logger Log = base::DefaultLogger();

  // Audits "e2e.password_change" and tells the owner ("e2e.password_changed").
  // The audit row is written under audit_ctx when given (a transaction the
  // caller carries), the notification always from ctx.
  void Tell(const base::Context& ctx, int64_t storage_id, std::string_view path, bool is_file,
            const std::vector<std::string>& changes, const std::string& origin, int64_t deleted, int64_t kept,
            const Verdict& v, const base::Context* audit_ctx = nullptr) const;
};

// ---- the key-file watcher ------------------------------------------------------------

// Whether a rewrite with these change classes may retire the old versions:
// only the password and recovery-key slots changed.
bool OnlySecretsChanged(const std::vector<std::string>& classes);

struct Watch {
  std::shared_ptr<db::Store> Store;  // audit rows and the owner's lookups
  std::shared_ptr<Versions> Kept;
  DriverFunc Drivers;
  std::shared_ptr<const Teller> Tell;
  base::Logger Log = base::DefaultLogger();

  void OnWritten(const base::Context& ctx, int64_t storage_id, const model::Node& node, const std::string& origin,
                 bool updated) const;
};

// ---- the .tve watcher ------------------------------------------------------------------

// A name longer than ".tve" that ends in it, in any case.
bool WatchedTveName(std::string_view name);

// A standalone encrypted file rewritten: its header is compared with the
// newest kept version's; the versions that keep the same content key
// behind a secret the new header no longer has are deleted when the owner
// or an administrator wrote, and kept (and counted) otherwise; every
// rewrite is audited, and a retired secret is told to the owner.
struct TveWatch {
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<Versions> Kept;
  DriverFunc Drivers;
  std::shared_ptr<const Teller> Tell;
  base::Logger Log = base::DefaultLogger();

  void OnWritten(const base::Context& ctx, int64_t storage_id, const model::Node& node, const std::string& origin,
                 bool updated) const;
};

}  // namespace tavmo::e2ewatch
