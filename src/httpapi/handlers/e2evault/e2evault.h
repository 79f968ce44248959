// Vaults over HTTP (/api/files/e2e/vault/...): finding and opening a
// vault on a storage, its state and listings, the idle-time preference,
// creation, the write lock, pack and index uploads and deletion, and the
// guard that keeps an ordinary upload from changing a vault's key file.
//
// The server never reads a vault's content: it checks the plain headers,
// sizes and names, keeps catalogue rows, quota, audit rows and realtime
// notices in step, and leaves the rest to the clients that hold the keys.
//
// An E2EVault is filled at start and only read afterwards; its operations
// run on many request threads at once. The only state shared between
// requests lives in the catalogue (the lock rows), on the storages and in
// the per-folder creation locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/vaultlock/vaultlock.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/routes/handler_set.h"
#include "kit/e2eformat/vault.h"
#include "kit/keylock/keylock.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::e2evault {

inline constexpr std::string_view kLockHeader = "X-Tavmo-Vault-Lock";
inline constexpr std::string_view kKeyFileName = ".tavmo-e2e.json";
inline constexpr int64_t kBodyMax = 1 << 20;
// What the key-file guard reads of a new key file: one byte past the
// largest key file a reader accepts.
inline constexpr size_t kKeyFileGuardRead = (1 << 20) + 1;
inline constexpr size_t kPrefsBodyMax = 4096;
inline constexpr int kListDefault = 1000;
inline constexpr int kListPageMax = 10000;
inline constexpr size_t kLabelMax = 120;
inline constexpr size_t kDeleteNamesMax = 1000;
inline constexpr uint64_t kFirstIndexSize = 65536;
inline constexpr uint64_t kMaxGeneration = (uint64_t{1} << 53) - 1;
inline constexpr uint64_t kIndexBodyMax = 64ull << 20;
inline constexpr base::Duration kCommitWindow = std::chrono::seconds(60);
inline constexpr base::Duration kStaleTemp = std::chrono::hours(1);

// What the write routes need on the vault folder.
inline const std::vector<std::string_view> kVaultWriteVerbs = {"files.create", "files.modify", "files.delete"};

// One stored index generation.
struct vaultIndexObj {
  uint64_t gen = 0;
  int64_t size = 0;
  base::Time mtime{};
};

// An opened vault.
struct vaultRef {
  model::Storage st;
  std::string rel;  // the vault folder, cleaned, without outer slashes
  storage::DriverPtr drv;
  e2eformat::VaultInfo info;
  vaultlock::Key key;
};

// ---- shared functions ----------------------------------------------------------------
// A refusal: {"error": code, "message": the text of key in the caller's
// language with vars, then extra's members}.
void vaultRefuse(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                 std::string_view key, const std::map<std::string, std::string>& vars,
                 const nlohmann::ordered_json& extra);
// The answer for an error of the lock service.
void lockAnswer(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// UTC, RFC 3339 with whole seconds and "Z".
std::string vaultTime(base::Time t);
// White space collapsed and trimmed, at most 120 code points.
std::string cutLabel(std::string_view text);
// The index generations below folder's v/idx, by generation; with sweep,
// temporaries more than an hour older than now (their time known) are
// removed on the way.
base::Result<std::vector<vaultIndexObj>> vaultIndexes(const base::Context& ctx, storage::Driver& drv,
                                                      std::string_view folder, bool sweep, base::Time now);
// The packs below folder's v/p, each with its Name set to the id's hex.
base::Result<std::vector<storage::Object>> vaultPacks(const base::Context& ctx, storage::Driver& drv,
                                                      std::string_view folder);
// Deletes path; failures other than not-found are logged.
void vaultRemove(const base::Context& ctx, storage::Driver& drv, std::string_view path);
// Makes every folder of rel below base (object stores have none).
void vaultMkdirs(const base::Context& ctx, storage::Driver& drv, std::string_view base, std::string_view rel);
// Storage-relative paths: a joined below b ("" is the root), the folder
// above rel, rel's last segment.
std::string vaultJoin(std::string_view a, std::string_view b);
std::string vaultParent(std::string_view rel);
std::string vaultLeaf(std::string_view rel);
// The caller's user id; 0 without one.
int64_t vaultViewer(const base::Context& ctx);
// 2n lower-case hex digits of n random bytes (the clock's nanoseconds when
// the random source fails).
std::string vaultRandHex(size_t n);

// The creation rules of a new vault's key file: the reason it is refused
// ("" when acceptable) and the vault block read from it.
std::pair<std::string, e2eformat::VaultInfo> vaultMarker(std::string_view key_file);

// The key-file guard of ordinary uploads: content is the new key file's
// first bytes (at most kKeyFileGuardRead). True when it refused (409
// VAULT_KEYFILE written): the upload would turn a file into a vault key
// file, or drop or change a vault block.
bool refuseVaultKeyFile(http::ResponseWriter& w, const http::Request& r, storage::Driver& drv,
                        std::string_view path, std::string_view content);

// A body reader that fails unless exactly remain bytes come.
class exactReader final : public base::Reader {
 public:
  exactReader(base::Reader& r, int64_t remain) : r_(r), remain_(remain) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  bool bad() const { return bad_; }

 private:
  base::Reader& r_;
  int64_t remain_;
  bool bad_ = false;
};
inline const base::Sentinel kErrExactSize{"the body is not the object's size"};

// What the vault API uses of the file manager: its catalogue, drivers,
// access sets, quota and folder rows (the server fills it from the file
// manager's record).
struct FileManager {
  std::shared_ptr<db::Store> Store;
  kit::StorageResolverFunc Drivers;
  std::shared_ptr<kit::ACLResolver> ACL;
  // The quota's verdict on a write of new_size bytes over old_size.
  std::function<base::Status(const base::Context& ctx, int64_t new_size, int64_t old_size)> CheckQuota;
  // The folder's row id (none for the root), making missing folder rows.
  std::function<base::Result<std::optional<int64_t>>(const base::Context& ctx, int64_t storage_id,
                                                     std::string_view folder)>
      EnsureDir;
};

// The body read through limit, rewritten for a confined caller's root;
// false after a written refusal (413 past the limit, 400 bad json, 403
// outside the root).
std::pair<std::string, bool> confinedBody(http::ResponseWriter& w, http::Request& r, int64_t limit);
// At most 1 MiB of the file at path; none when it cannot be read.
std::optional<std::string> readSmall(const base::Context& ctx, storage::Driver& drv, std::string_view path);

class E2EVault {
 public:
  std::shared_ptr<const FileManager> M;
  std::shared_ptr<vaultlock::Service> Locks;
  // The encryption policy a creation must pass; none: no policy is kept.
  std::shared_ptr<const e2epolicy::Service> Policy;
  bool Enabled = false;

  // ---- routes ----
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void State(http::ResponseWriter& w, http::Request& r) const;
  void List(http::ResponseWriter& w, http::Request& r) const;
  void GetPrefs(http::ResponseWriter& w, http::Request& r) const;
  void PutPrefs(http::ResponseWriter& w, http::Request& r) const;
  void Lock(http::ResponseWriter& w, http::Request& r) const;
  void Renew(http::ResponseWriter& w, http::Request& r) const;
  void Release(http::ResponseWriter& w, http::Request& r) const;
  void Break(http::ResponseWriter& w, http::Request& r) const;
  void PutPack(http::ResponseWriter& w, http::Request& r) const;
  void PutIndex(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;

  // The lock service's OnEnded: an audit row and a realtime notice.
  void recordEnded(const base::Context& ctx, const vaultlock::Ended& ended) const;

  // ---- shared operations ----
  bool on(http::ResponseWriter& w, const http::Request& r) const;
  struct placed {
    model::Storage st;
    std::string rel;
  };
  std::optional<placed> place(http::ResponseWriter& w, const http::Request& r, std::string_view text) const;
  bool may(http::ResponseWriter& w, const http::Request& r, const model::Storage& st, std::string_view path,
           const std::vector<std::string_view>& verbs) const;
  base::Result<int64_t> tenantOf(const base::Context& ctx, int64_t storage_id) const;
  std::optional<vaultRef> open(http::ResponseWriter& w, const http::Request& r, std::string_view text,
                               const std::vector<std::string_view>& verbs) const;
  void recordFile(const base::Context& ctx, const model::Storage& st, storage::Driver& drv, std::string_view path,
                  int64_t size, std::string_view mime) const;
  void forgetFile(const base::Context& ctx, const model::Storage& st, std::string_view path) const;
  bool quotaRefused(http::ResponseWriter& w, const http::Request& r, int64_t n) const;
  void audit(const base::Context& ctx, const http::Request* r, std::optional<int64_t> actor, std::string_view action,
             std::string_view vault, const nlohmann::ordered_json& meta) const;
  nlohmann::ordered_json folderOwner(const base::Context& ctx, const model::Storage& st, std::string_view folder,
                                     int64_t viewer) const;
  bool ownsFolder(const base::Context& ctx, const vaultRef& v, const model::User* user) const;
  base::Time now() const;

 private:
  struct lockBody {
    std::string path, client, label, reason;
    bool active = false;
  };
  std::optional<lockBody> lockReq(http::ResponseWriter& w, http::Request& r) const;
  // Creations of one folder run one at a time.
  std::shared_ptr<keylock::Map> creating_ = std::make_shared<keylock::Map>();
};

// Registers "E2EVault.*".
void RegisterE2EVault(routes::HandlerSet& set, std::shared_ptr<const E2EVault> vault);

}  // namespace tavmo::handlers::e2evault
