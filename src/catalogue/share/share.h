// The share service: the rules of share links and file-request links that
// do not depend on HTTP. Minting tokens, checking and hashing PINs (with a
// sealed copy the owner can reveal), counting wrong PINs and locking a
// link, the unlock cookie a visitor gets after the right PIN, clamping
// expiry to the instance maximum, and claiming and giving back download
// and upload slots. Every link is a Share row of the catalogue.
//
// Built once at start; AttachSecret is called before any request and the
// fields are only read afterwards, so the service is safe for concurrent
// use. Slot claims and PIN failure counts are single conditional catalogue
// statements, so they hold under concurrent visitors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/sharing.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::share {

inline constexpr int kPinMin = 4;
inline constexpr int kPinMax = 12;
inline constexpr int kPinFailLimit = 5;
inline constexpr base::Duration kPinLock = std::chrono::minutes(10);
inline constexpr base::Duration kUnlockLifetime = std::chrono::hours(12);
inline constexpr int kDefaultMaxTTLDays = 7;
inline constexpr std::string_view SettingMaxTTLDays = "share.max_ttl_days";
// The unlock cookie's name is this prefix and 16 hex digits of the token hash.
inline constexpr std::string_view kUnlockCookiePrefix = "tvp_";

inline const base::Sentinel ErrPINLength{"share: pin must be 4-12 characters"};
inline const base::Sentinel ErrTooManyPINs{"share: too many wrong pins"};
inline const base::Sentinel ErrBadPIN{"share: bad pin"};
inline const base::Sentinel ErrExpired{"share: expired"};
inline const base::Sentinel ErrNotFound{"share: not found"};
inline const base::Sentinel ErrNoPIN{"share: link has no pin"};
inline const base::Sentinel ErrPINNotRecoverable{"share: pin was not stored recoverably"};
inline const base::Sentinel ErrNoSecret{"share: no secret key configured"};

struct CreateOpts {
  int64_t NodeID = 0;
  std::string PIN;
  std::optional<base::Time> ExpiresAt;
  std::optional<int64_t> MaxDownloads;
  std::optional<int64_t> CreatedBy;
  std::string CreatedVia;
  std::string Kind;
  std::optional<int64_t> MaxUploads;
  std::optional<std::string> DropSettings;
  int64_t PluginID = 0;
  std::string PageID;
  std::string Subject;
  std::string StateJSON;
  std::string FilesJSON;
  std::string PurposeJSON;
  std::string AppRoot;
  std::string Token;
};

// One entry of a shared folder's public view.
using FolderEntryKind = std::string;
struct FolderEntry {
  std::string Name;
  std::string RelPath;
  FolderEntryKind Kind;
  int64_t Size = 0;
  base::Time Mtime;
};

class Service {
 public:
  explicit Service(std::shared_ptr<db::Store> store);

  // Trims and keeps the instance secret key and opens the sealing box with
  // it (a failing open keeps the previous box). Called once at start.
  // Without a secret key the unlock cookies are signed with random bytes
  // made here, once per process; when the random source fails this fails
  // and the start with it.
  base::Status AttachSecret(std::string_view secret);

  base::Result<model::Share> Create(const base::Context& ctx, CreateOpts o) const;
  // A share link by token, unexpired, whose PIN (if any) the attempt matches;
  // no counting.
  base::Result<model::Share> Resolve(const base::Context& ctx, std::string_view token, std::string_view pin) const;
  // Compares a PIN with counting and lockout; updates link in place.
  base::Status CheckPIN(const base::Context& ctx, model::Share* link, std::string_view pin) const;
  base::Result<std::string> RevealPIN(const model::Share* link) const;

  // The value of a PIN link's unlock cookie, "" when there is no key.
  std::string MintUnlock(std::string_view token) const;
  bool VerifyUnlock(std::string_view token, std::string_view value) const;

  int MaxTTLDays(const base::Context& ctx) const;
  base::Result<int64_t> CountOverMaxTTL(const base::Context& ctx, base::Time now) const;

  base::Status IncrementDownload(const base::Context& ctx, int64_t id) const;
  base::Result<bool> ReserveDownload(const base::Context& ctx, int64_t id) const;
  base::Status ReleaseDownload(const base::Context& ctx, int64_t id) const;
  base::Result<bool> ReserveUpload(const base::Context& ctx, int64_t id, int64_t n) const;
  base::Status ReleaseUpload(const base::Context& ctx, int64_t id, int64_t n) const;
  base::Result<std::vector<model::Share>> ListByNode(const base::Context& ctx, int64_t node_id) const;
  base::Status Delete(const base::Context& ctx, int64_t id) const;
  base::Status Cleanup(const base::Context& ctx) const;

  const std::shared_ptr<db::Store>& Store() const { return store_; }

 private:
  // The MAC key of unlock cookies: the secret key, else the random one
  // (made at the first need); empty while the random source fails.
  std::string cookieKey() const;

  std::shared_ptr<db::Store> store_;
  std::string secret_;
  mutable std::mutex keyMu_;
  mutable std::string madeKey_;
  secretbox::Box box_;
};

// The lower-case hex SHA-256 of the trimmed token.
std::string TokenHash(std::string_view token);
// "tvp_" and the first 16 characters of the token hash.
std::string UnlockCookieName(std::string_view token);

// The expiry clamped to days from now (days <= 0: unchanged), and whether
// it was clamped.
std::pair<std::optional<base::Time>, bool> ClampExpiry(std::optional<base::Time> expiry, int days, base::Time now);

// "dir", "image", "video" or "file".
FolderEntryKind ClassifyEntry(std::string_view name, bool is_folder);
// The MIME type of the name's extension, or "application/octet-stream".
std::string MimeForName(std::string_view name);

// n random bytes as lower-case hex.
base::Result<std::string> randomToken(size_t n);

}  // namespace tavmo::share
