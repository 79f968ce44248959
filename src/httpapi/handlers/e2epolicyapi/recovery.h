// The encrypted folder's own endpoints below /api/files/e2e: the escrow
// recovery challenge and its answer (every use of the installation's
// escrow key is announced to the folder's owner before the browser opens
// anything), the client's notice of a changed password, and the clean-up
// of what a folder's plaintext past left on the server.
//
// The escrow private key never reaches the server: a challenge is a
// random nonce sealed to the escrow public key, and only whoever holds the
// private key can answer it. Nonces are kept in memory only, never logged
// and never answered in the clear.
//
// E2E is filled at start and only read afterwards; its operations run on
// many request threads at once (the challenge store has its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/e2e/escrow.h"
#include "content/notify/event.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "kit/spancount/spancount.h"
#include "lib/http/handler.h"

namespace tavmo::jobpool {
class Pool;
}

namespace tavmo::handlers::e2epolicyapi {

inline constexpr size_t kRecoveryBodyMax = 16384;
inline constexpr size_t kReadSmallMax = 1 << 20;
inline constexpr size_t kEscrowNonceBytes = 32;
inline constexpr size_t kEscrowIDBytes = 16;
inline constexpr base::Duration kEscrowChallengeLife = std::chrono::minutes(5);
// Open challenges are capped in all and per account; an account past its
// share, or one that asks too often, is answered 429.
inline constexpr size_t kEscrowOpenMax = 10000;
inline constexpr size_t kEscrowOpenPerAccount = 20;
inline constexpr int kEscrowAsksPerMinute = 60;

// The first n bytes of the file at path (fewer for a shorter file); none
// when it cannot be opened or read.
std::optional<std::string> readHead(const base::Context& ctx, storage::Driver& drv, std::string_view path, size_t n);
// At most kReadSmallMax bytes of the file at path (a longer file is cut
// there); none when it cannot be opened or read.
std::optional<std::string> readSmall(const base::Context& ctx, storage::Driver& drv, std::string_view path);

// The open escrow challenges. now is the clock (base::Now without one).
class EscrowChallenges {
 public:
  struct Entry {
    std::string Nonce;  // the raw bytes
    int64_t Storage = 0;
    std::string Rel;  // the subject, slash-trimmed
    int64_t Account = 0;
    base::Time Expires{};
  };
  enum class Put { kStored, kAccountFull, kFull, kTooOften };

  explicit EscrowChallenges(std::function<base::Time()> now = nullptr) : now_(std::move(now)) {
    asks_.Span = std::chrono::minutes(1);
  }
  // Sweeps expired entries, then stores e (its Expires set from the
  // clock) under id unless a cap refuses it.
  Put put(const std::string& id, Entry e);
  // Removes the entry and answers it while it has not expired.
  std::optional<Entry> take(const std::string& id);
  size_t Open();

 private:
  base::Time now() const { return now_ ? now_() : base::Now(); }
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> open_;
  std::map<int64_t, size_t> perAccount_;
  spancount::Window asks_;
};

// The clean-up's services; each is optional.
class E2ECleanupVersions {
 public:
  virtual ~E2ECleanupVersions() = default;
  virtual base::Status HardDeleteVersion(const base::Context& ctx, int64_t version_id) = 0;
  virtual base::Result<std::vector<model::NodeVersion>> List(const base::Context& ctx, int64_t node_id) = 0;
};
struct E2ETrashEntry {
  int64_t ID = 0;
  std::string Path;  // where it was deleted from
};
class E2ECleanupTrash {
 public:
  virtual ~E2ECleanupTrash() = default;
  // One page of the storage's trash and the total.
  virtual base::Result<std::pair<std::vector<E2ETrashEntry>, int64_t>> List(const base::Context& ctx,
                                                                           std::optional<int64_t> storage_id,
                                                                           int64_t limit, int64_t offset) = 0;
  virtual base::Status PurgeOne(const base::Context& ctx, int64_t node_id) = 0;
};
class E2ECleanupThumbs {
 public:
  virtual ~E2ECleanupThumbs() = default;
  virtual void Forget(const base::Context& ctx, int64_t node_id) = 0;
};
class E2ECleanupIndex {
 public:
  virtual ~E2ECleanupIndex() = default;
  virtual base::Status IndexNodeContent(const base::Context& ctx, const model::Node& node, std::string_view text) = 0;
};

inline constexpr int64_t kCleanupTrashPage = 500;
// Catalogue rows of the encrypted folder read per query by the clean-up.
inline constexpr int64_t kCleanupNodePage = 1000;

// The four counters of a clean-up.
struct CleanupCounts {
  int64_t VersionsDeleted = 0, TrashPurged = 0, ThumbnailsDropped = 0, IndexCleared = 0;
};

// What a storage is read through; an error when it cannot be opened.
using DriverFunc = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

class E2E {
 public:
  E2E();
  ~E2E();

  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  std::optional<e2e::EscrowKey> Escrow;
  std::shared_ptr<notify::Service> Notify;
  DriverFunc Drivers;
  std::shared_ptr<EscrowChallenges> Challenges = std::make_shared<EscrowChallenges>();
  std::shared_ptr<E2ECleanupVersions> Versions;
  std::shared_ptr<E2ECleanupTrash> Trash;
  std::shared_ptr<E2ECleanupThumbs> Thumbs;
  std::shared_ptr<E2ECleanupIndex> Index;

  // POST /api/files/e2e/escrow/challenge {"path"}.
  void EscrowChallenge(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/e2e/escrow/used {"path", "id", "nonce"}.
  void EscrowUsed(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/e2e/password-changed {"path", "via", "rekey"}.
  void PasswordChanged(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/e2e/cleanup {"path", "versions", "trash"}: drops the
  // thumbnails and index text of every file of the encrypted folder and,
  // when asked (owner or administrator, files.purge), its old versions and
  // trash entries. The folder is walked one folder's rows at a time.
  void Cleanup(http::ResponseWriter& w, http::Request& r) const;
  // The context to store an upload at path with: marked so that the
  // plaintext it replaces is kept as no version when the client converts
  // (convert), the new content is ciphertext (head: its first bytes), the
  // folder's conversion is pending, the stored file is plaintext and the
  // caller may destroy history there; else ctx unchanged.
  base::Context e2eConversionContext(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                     bool convert, std::string_view head) const;
  // Whether the caller may destroy history at the encrypted root: signed
  // in, a token (if any) that may delete, the root's owner or an
  // administrator, and files.purge there.
  bool e2eMayDropHistory(const base::Context& ctx, int64_t storage_id, std::string_view root) const;
  // The counters of a clean-up of root (storage-relative) in storage.
  base::Result<CleanupCounts> cleanUp(const base::Context& ctx, int64_t storage_id, std::string_view root,
                                      bool versions, bool trash) const;

  // Hands ev to the notification service on a task of its own; waits for
  // what is queued (tests and shutdown).
  void emit(const base::Context& ctx, notify::Event ev, bool address_owner) const;
  void Drain() const;

  struct placed {
    model::Storage storage;
    std::string rel;
  };
  // The storage and cleaned path of "storage://path" the caller may see,
  // or none after writing the refusal.
  std::optional<placed> resolveDir(http::ResponseWriter& w, const http::Request& r, std::string_view text) const;
  // What the path is encrypted as: the standalone encrypted file there, or
  // the nearest encrypted root at or above it.
  struct subject {
    std::string rel;
    bool file = false;
  };
  std::optional<subject> encryptedSubject(const base::Context& ctx, int64_t storage_id, std::string_view rel) const;
  std::optional<int64_t> encryptedRootOwner(const base::Context& ctx, int64_t storage_id, std::string_view rel) const;
  int levelAt(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;

 private:
  std::unique_ptr<jobpool::Pool> events_;
};

// The error text for a path with no encrypted subject.
std::string notEncrypted(std::string_view path);

// Registers "E2E.EscrowChallenge", "E2E.EscrowUsed", "E2E.PasswordChanged",
// "E2E.Cleanup".
void RegisterE2E(routes::HandlerSet& set, std::shared_ptr<const E2E> e2e);

}  // namespace tavmo::handlers::e2epolicyapi
