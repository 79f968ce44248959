// Catalogue records of share links, notifications and collaboration.
//
// Plain values with public fields, passed between the catalogue store and
// the rest of the server. Methods answer questions about one record and
// never touch the database. JSON forms live in model/json.h. Records are
// not synchronised: share them between threads only as copies or const.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/raw_json.h"
#include "catalogue/model/files.h"

namespace tavmo::model {

// The door through which a link is opened.
using LinkDoor = int64_t;
inline constexpr LinkDoor ShareDoor = 1;  // a share link's page: open and download
inline constexpr LinkDoor DropDoor = 2;   // a file request's page: upload

// What a notification points to.
using NotificationTargetKind = std::string;

struct Notification;
struct NotificationTarget;
// The target held in a notification's meta document; none for empty or
// malformed meta, no target, an empty kind or the kind "none".
std::optional<NotificationTarget> TargetFromMeta(std::string_view meta);

// A share link or file-request link.
struct Share {
  int64_t ID = 0;
  int64_t NodeID = 0;
  std::string Token;
  std::string PinHash;
  bool HasPin = false;
  std::string PinEnc;
  bool PinRecoverable = false;
  std::optional<base::Time> ExpiresAt;
  std::optional<int64_t> MaxDownloads;
  int64_t DownloadCount = 0;
  int64_t VisitCount = 0;
  std::optional<int64_t> CreatedBy;
  std::string CreatedVia;
  base::Time CreatedAt;
  int64_t TenantID = 0;
  std::string Kind;
  std::optional<int64_t> MaxUploads;
  int64_t UploadCount = 0;
  std::optional<std::string> DropSettings;
  int64_t PluginID = 0;
  std::string PageID;
  std::string Subject;
  std::string StateJSON;
  std::string FilesJSON;
  std::string PurposeJSON;
  std::string AppRoot;
  int64_t PinFails = 0;
  std::optional<base::Time> LockedUntil;
  std::optional<base::Time> RevokedAt;
  std::string State;

  // "active", "expired", "exhausted" or "revoked".
  std::string StateAt(base::Time now) const;

  // The link no longer serves (expiry or a reached cap; revocation aside).
  bool IsExpired(base::Time now) const;
  bool IsDrop() const;

  // Served by an app plug-in as one of its pages.
  bool IsApp() const;
  bool Opens(LinkDoor door) const;

  // The count MaxDownloads caps: visits for app pages, downloads otherwise.
  int64_t CappedCount() const;
  bool PinLocked(base::Time now) const;
};

struct Uploader {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  int64_t StorageID = 0;
  std::string Folder;
  std::string Visibility;
  int64_t LinkDays = 0;
  bool ShortLink = false;
  int64_t TenantID = 0;
  std::string KeyHash;
  base::Time CreatedAt;
  base::Time KeySetAt;
  std::optional<base::Time> LastUsedAt;
};

struct UploadDeletion {
  int64_t ID = 0;
  std::string TokenHash;
  int64_t UserID = 0;
  int64_t UploaderID = 0;
  int64_t StorageID = 0;
  int64_t NodeID = 0;
  int64_t ShareID = 0;
  int64_t TenantID = 0;
  std::string Name;
  base::Time CreatedAt;
};

struct NotificationE2EName {
  std::string Wire;
  std::string Root;
  std::string Part;
  std::string Locked;
};

struct NotificationTextPart {
  std::string Text;
  std::optional<int64_t> Name;
};

struct NotificationE2E {
  std::optional<std::vector<NotificationTextPart>> Title;
  std::optional<std::vector<NotificationTextPart>> Body;
  std::optional<std::vector<NotificationE2EName>> Names;
};

struct NotificationOpen {
  std::string Plugin;
  std::string Action;
  std::string View;
  std::string Section;
};

struct NotificationTarget {
  std::string Kind;
  std::string Storage;
  std::string Path;
  std::string ID;
  std::optional<NotificationOpen> Open;
};

// A notification.
struct Notification {
  int64_t ID = 0;
  std::string Event;
  std::string Severity;
  std::string Title;
  std::string Body;
  RawJSON MetaJSON;
  std::optional<int64_t> UserID;
  std::optional<base::Time> ReadAt;
  std::string WebhookStatus;
  std::string WebhookError;
  base::Time CreatedAt;
  std::string WebhookReason;
  std::optional<NotificationTarget> Target;
  std::string UserName;
  bool AdminsOnly = false;
  std::string Audience;
  std::optional<NotificationE2E> E2E;
  std::optional<bool> Opens;

  // Sets Target from the meta document.
  void HydrateTarget();
};

struct NotificationInput {
  std::string Event;
  std::string Severity;
  std::string Title;
  std::string Body;
  RawJSON MetaJSON;
  std::optional<int64_t> UserID;
  // The webhook delivery state the row starts in ("pending": a delivery
  // follows), with its reason when it starts skipped.
  std::string WebhookStatus = "pending";
  std::string WebhookError;
};

struct NotificationSettings {
  int64_t UserID = 0;
  bool InAppEnabled = false;
  RawJSON MutedEventsRaw;
  RawJSON UrgentOverridesRaw;
  std::vector<std::string> MutedList() const;
  bool IsMuted(std::string_view event) const;
  std::optional<std::map<std::string, bool>> UrgentOverrides() const;
};

struct DigestPolicy {
  int64_t Scope = 0;
  int64_t WindowMinutes = 0;
  std::optional<std::vector<std::string>> Urgent;
  base::Time UpdatedAt;
};

struct DigestFilter {
  int64_t After = 0;
  std::vector<std::string> Quiet;
  bool Only = false;
  int64_t UpTo = 0;

  // Whether the digest holds n back: after the mark and of a quiet event.
  bool IsQuiet(const Notification& n) const;
};

struct BroadcastFilter {
  std::vector<std::string> Only;
  std::vector<std::string> Except;
  int64_t ReaderID = 0;
  bool OwnOnly = false;
  bool BroadcastsOnly = false;
  std::optional<DigestFilter> Digest;
  // The caller reads pages without needing the total (a walk that stops at
  // a short page): the store does not count the matching rows and answers
  // a total of -1.
  bool NoTotal = false;
  // Above 0: only rows after this one in the bell's order (older, or as old
  // with a lower id), so that a walk goes on where its last page ended
  // instead of skipping an offset's rows again.
  int64_t AfterRow = 0;
};

struct WebhookTarget {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Secret;
  std::string Events;
  bool Enabled = false;
  base::Time CreatedAt;
  std::string Lang;
  std::optional<int64_t> LastStatus;
  std::optional<std::string> LastError;
  std::optional<base::Time> LastDeliveryAt;
  std::vector<std::string> EventList() const;

  // A webhook without events receives every event.
  bool MatchesEvent(std::string_view event) const;
};

struct PushSubscription {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Endpoint;
  std::string EndpointHash;
  std::string P256dh;
  std::string Auth;
  std::string Label;
  std::string Service;
  int64_t ThroughID = 0;
  int64_t Failures = 0;
  base::Time CreatedAt;
  std::optional<base::Time> LastOKAt;
};

struct PushVAPIDKey {
  std::string PublicKey;
  std::string PrivateSealed;
  base::Time CreatedAt;
};

struct NodeComment {
  int64_t ID = 0;
  int64_t NodeID = 0;
  int64_t UserID = 0;
  std::string Body;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeletedAt;
  std::string AuthorName;
  bool CanDelete = false;
};

struct CoEditSession {
  std::string SID;
  std::string DocKey;
  int64_t StorageID = 0;
  std::string Path;
  std::string App;
  std::string Build;
  std::string BaseSig;
  std::string SavedSig;
  std::string SavedTo;
  std::string KeyMode;
  std::string SealedKey;
  std::string UserSalt;
  int64_t Rev = 0;
  int64_t Head = 0;
  int64_t ChangesHead = 0;
  int64_t SavedThrough = 0;
  int64_t LogBytes = 0;
  int64_t BlobBytes = 0;
  bool HasBase = false;
  int64_t Members = 0;
  int64_t NextClient = 0;
  int64_t NextIndex = 0;
  std::string LeaseHolder;
  int64_t LeaseUntilMs = 0;
  int64_t CreatedMs = 0;
  int64_t ActiveMs = 0;
};

struct CoEditMember {
  std::string SID;
  std::string Client;
  std::string TokenHash;
  int64_t UserID = 0;
  std::string UserRef;
  std::string Name;
  int64_t IndexUser = 0;
  bool CanEdit = false;
  int64_t JoinSeq = 0;
  int64_t LastCtr = 0;
  int64_t SeenMs = 0;
};

struct CoEditEntry {
  std::string SID;
  int64_t Seq = 0;
  std::string Kind;
  std::string Client;
  int64_t AtMs = 0;
  int64_t Ctr = 0;
  std::string CT;
  std::string Member;
  int64_t Through = 0;
  std::string Sig;
};

struct CoEditCursor {
  std::string SID;
  std::string Client;
  int64_t Ctr = 0;
  std::string CT;
  int64_t AtMs = 0;
};

struct CoEditBlob {
  std::string SID;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  int64_t CreatedMs = 0;
};

struct OfficeSession {
  std::string DocKey;
  int64_t NodeID = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  std::string Etag;
  bool Unknown = false;
  bool Dropped = false;
  int64_t ExpiresUnix = 0;
};

struct VaultLock {
  int64_t TenantID = 0;
  std::string VaultID;
  int64_t Rev = 0;
  std::string TokenHash;
  int64_t HolderUserID = 0;
  std::string HolderName;
  std::string HolderClient;
  std::string HolderLabel;
  int64_t StorageID = 0;
  std::string Path;
  int64_t TakenMs = 0;
  int64_t LeaseMs = 0;
  int64_t ActiveMs = 0;
  int64_t IdleSeconds = 0;
  int64_t IndexStartedMs = 0;
  int64_t FirstGen = 0;
  int64_t LastGen = 0;
  std::string EndedTokenHash;
  std::string EndedReason;
  std::string EndedBy;
  int64_t EndedMs = 0;
};

struct E2ERequest {
  int64_t ID = 0;
  std::optional<int64_t> ProviderID;
  int64_t UserID = 0;
  std::string Requester;
  int64_t StorageID = 0;
  std::string Path;
  std::string Kind;
  std::string Reason;
  std::string Status;
  std::optional<int64_t> DecidedBy;
  std::string Decider;
  std::optional<base::Time> DecidedAt;
  std::string DecisionNote;
  base::Time ExpiresAt;
  std::optional<base::Time> UsedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct E2ERequestFilter {
  std::optional<int64_t> ProviderID;
  std::optional<int64_t> UserID;
  std::string Status;
  base::Time ExpiresBefore;
  int64_t Limit = 0;
};

}  // namespace tavmo::model
