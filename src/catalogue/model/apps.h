// Catalogue records of plug-ins, apps, replication, tags and the rest.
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

// An installed app plug-in.
struct AppPlugin {
  int64_t ID = 0;
  std::string Name;
  std::string Version;
  std::string LabelJSON;
  std::string ManifestJSON;
  std::string WasmPath;
  std::string SHA256;
  std::string UISHA256;
  std::string Signature;
  std::string Source;
  std::string SourceURL;
  bool Signed = false;
  std::string PermissionsJSON;
  bool Enabled = false;
  std::string LastError;
  std::string ManifestURL;
  bool AutoUpdate = false;
  std::string UpdateJSON;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct AppPluginVersion {
  int64_t ID = 0;
  int64_t PluginID = 0;
  std::string Version;
  std::string ManifestJSON;
  std::string WasmPath;
  std::string SHA256;
  std::string UISHA256;
  std::string PermissionsJSON;
  std::string Source;
  std::string SourceURL;
  std::string ManifestURL;
  bool Signed = false;
  std::string Signature;
  std::string Dir;
  std::optional<int64_t> ReplacedBy;
  base::Time ReplacedAt;
};

struct AppPluginJob {
  std::string ID;
  std::optional<int64_t> OpID;
  int64_t PluginID = 0;
  std::string PluginName;
  std::string ActionID;
  int64_t StorageID = 0;
  std::string PathsJSON;
  std::string ParamsJSON;
  std::optional<int64_t> ActorID;
  std::string Locale;
  std::string Label;
  std::string Status;
  std::string Message;
  std::string OutputsJSON;
  std::string Error;
  base::Time CreatedAt;
  std::optional<base::Time> FinishedAt;
};

struct AppPluginLock {
  int64_t StorageID = 0;
  std::string PathHash;
  std::string Rel;
  int64_t PluginID = 0;
  std::string PluginName;
  std::string Reason;
  std::optional<base::Time> Until;
  std::optional<int64_t> CreatedBy;
  base::Time CreatedAt;

  // No end, or now before Until.
  bool Live(base::Time now) const;
};

struct AppPluginOverride {
  int64_t PluginID = 0;
  std::string ActionID;
  bool Enabled = false;
  bool AdminOnly = false;
  std::string AppliesJSON;
};

struct AppPluginScheduleItem {
  int64_t PluginID = 0;
  std::string Key;
  base::Time DueAt;
  std::string ActionID;
  int64_t StorageID = 0;
  std::string PathsJSON;
  std::string ParamsJSON;
  std::string Status;
  int64_t Attempts = 0;
  std::string ClaimedBy;
  std::optional<base::Time> ClaimedAt;
  std::string JobID;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct AppPluginSigningKey {
  std::string ID;
  int64_t TenantID = 0;
  int64_t PluginID = 0;
  std::string Purpose;
  std::string Subject;
  std::string CertPEM;
  std::string KeySealed;
  base::Time CreatedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> DestroyedAt;
  std::optional<base::Time> RetiredAt;
};

struct AppPluginStateFile {
  int64_t StorageID = 0;
  std::string StorageName;
  std::string Path;
  std::string Name;
  std::string Key;
  std::string Value;
};

struct AppThumbLimits {
  int64_t PluginID = 0;
  int64_t MaxInputMB = 0;
  int64_t TimeoutS = 0;
  int64_t MemoryMB = 0;
  int64_t Concurrency = 0;
  base::Time UpdatedAt;
};

struct Plugin {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::string Binary;
  std::string SHA256;
  std::string Address;
  std::string TokenSealed;
  bool Enabled = false;
  std::string Version;
  std::string Driver;
  std::string LastError;
  std::string Source;
  std::string UpdateJSON;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct PluginRequest {
  int64_t ID = 0;
  std::string Key;
  std::string Kind;
  std::string Op;
  std::string Name;
  std::optional<int64_t> PluginID;
  std::string SourceKind;
  std::string SourceJSON;
  std::string SourceKey;
  std::string Version;
  std::string FromVersion;
  std::string ManifestJSON;
  std::string ReviewJSON;
  std::string SHA256;
  std::string ManifestSHA256;
  std::string PermissionsJSON;
  std::optional<int64_t> RequestedBy;
  std::string Requester;
  std::optional<int64_t> TokenID;
  std::string TokenLabel;
  std::string Reason;
  std::string Status;
  std::optional<int64_t> DecidedBy;
  std::string Decider;
  std::optional<base::Time> DecidedAt;
  std::string DecisionNote;
  std::string ResultJSON;
  base::Time ExpiresAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct FileAssociation {
  std::string Capability;
  std::string Ext;
  std::optional<std::vector<std::string>> Handlers;
  std::optional<std::vector<std::string>> Off;
  std::optional<int64_t> UpdatedBy;
  base::Time UpdatedAt;
};

struct Template {
  int64_t ID = 0;
  int64_t TenantID = 0;
  std::string Key;
  std::string Subject;
  std::string Body;
  std::string TextBody;
  int64_t Revision = 0;
  std::optional<int64_t> UpdatedBy;
  base::Time UpdatedAt;
  std::string LastError;
  std::optional<base::Time> LastErrorAt;
};

struct AssistantConversation {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Key;
  std::string Title;
  std::string State;
  int64_t Rev = 0;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
};

struct RecentSearch {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Surface;
  std::string Query;
  base::Time SearchedAt;
};

struct AuditEntry {
  int64_t ID = 0;
  std::optional<int64_t> UserID;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  RawJSON Metadata;
  std::string IP;
  base::Time CreatedAt;
};

struct AppPluginsCapabilities {
  bool Enabled = false;
  std::map<std::string, bool> Engines;
};

struct ExternalServiceState {
  bool Enabled = false;
  std::string URL;
  std::string State;
  std::optional<base::Time> LastCheck;
  std::string Detail;
};

struct StorageCapabilities {
  bool Read = false;
  bool Range = false;
  bool Write = false;
  bool Move = false;
  bool Copy = false;
  bool Delete = false;
  bool Mkdir = false;
  bool Presign = false;
  bool Multipart = false;
  bool Events = false;
};

struct ThumbCapabilities {
  bool Image = false;
  bool ImageMagick = false;
  bool HEIC = false;
  bool Video = false;
  bool Audio = false;
  bool PDF = false;
  bool Office = false;
  bool SVG = false;
};

// What this server offers, as answered to clients.
struct Capabilities {
  bool Upload = false;
  bool Move = false;
  bool Copy = false;
  bool Delete = false;
  bool Mkdir = false;
  bool Presign = false;
  bool Search = false;
  bool Versions = false;
  ThumbCapabilities Thumbs;
  bool OCR = false;
  bool Antivirus = false;
  std::string AntivirusMode;
  std::map<std::string, StorageCapabilities> Storage;
  std::optional<std::map<std::string, ExternalServiceState>> External;
  int64_t MaxUploadSize = 0;
  int64_t ChunkSize = 0;
  std::optional<std::vector<std::string>> AuthDrivers;
  std::optional<std::vector<std::string>> StorageDrivers;
  std::string DBDriver;
  bool SearchEnabled = false;
  bool OIDCAutoRedirect = false;
  bool AuthRecoveryLogin = false;
  std::string Version;
  std::string Build;
  bool DemoMode = false;
  std::string DemoUser;
  std::string DemoPass;
  std::string DefaultLocale;
  AppPluginsCapabilities AppPlugins;
};

struct ReplicationTarget {
  int64_t ID = 0;
  std::string Name;
  std::string Driver;
  RawJSON ConfigJSON;
  std::string Mode;
  bool Enabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct ReplicaRule {
  int64_t ID = 0;
  std::string PathPattern;
  std::string Mode;
  int64_t Priority = 0;
  bool Enabled = false;
  std::string Description;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct ReplicaRuleInput {
  std::string PathPattern;
  std::string Mode;
  int64_t Priority = 0;
  bool Enabled = false;
  std::string Description;
};

struct ReplicaSettings {
  std::string ReportCron;
  bool ReportEnabled = false;
  std::string DefaultMode;
};

struct ReplicaStatusReport {
  base::Time GeneratedAt;
  int64_t TotalFiles = 0;
  int64_t FailedCount = 0;
  int64_t RepairedCount = 0;
  RawJSON SummaryJSON;
};

struct ReplicaFailure {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string Path;
  std::string Op;
  std::string ErrorCode;
  std::string ErrorMsg;
  int64_t Attempts = 0;
  base::Time LastAttemptAt;
  std::optional<base::Time> ResolvedAt;
};

struct ReplicaInitialCopy {
  int64_t StorageID = 0;
  int64_t TargetID = 0;
  std::string Phase;
  std::string Cursor;
  bool Counted = false;
  int64_t Total = 0;
  int64_t Copied = 0;
  int64_t Present = 0;
  int64_t Excluded = 0;
  int64_t Failed = 0;
  int64_t CopiedBytes = 0;
  std::string LastError;
  int64_t StartedUnix = 0;
  int64_t UpdatedUnix = 0;
  int64_t FinishedUnix = 0;
  std::string LeaseOwner;
  int64_t LeaseUntil = 0;
  int64_t Revision = 0;

  // Files settled so far: copied, present, excluded or failed.
  int64_t Done() const;
};

struct ReplicaLink {
  int64_t StorageID = 0;
  int64_t TargetID = 0;
  std::string Folder;
  std::string FolderKey;
  int64_t CreatedUnix = 0;
};

// A tag.
struct Tag {
  int64_t ID = 0;
  std::string Kind;
  std::optional<int64_t> TenantID;
  std::optional<int64_t> OwnerID;
  std::string Name;
  std::string Key;
  base::Time CreatedAt;
};

struct TagPlacement {
  int64_t TagID = 0;
  int64_t NodeID = 0;
  int64_t StorageID = 0;
  std::string Path;
};

struct TagQuery {
  int64_t OwnerID = 0;
  bool Team = false;
  std::optional<std::vector<int64_t>> TeamTenants;
};

// An office draft with the state of its node (internal: no JSON).
struct Draft {
  int64_t ID = 0;
  std::string Key;
  int64_t UserID = 0;
  int64_t StorageID = 0;
  int64_t NodeID = 0;
  std::string TargetDir;
  std::string TargetName;
  std::string DocType;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Path;
  int64_t Size = 0;
  std::string Mime;
  std::optional<base::Time> Mtime;
  bool NodeLive = false;
};

// A prepared name search (internal: no JSON).
struct NameMatch {
  std::vector<std::string> Words;
  std::vector<std::string> Runs;
  std::string Prefer;
};

}  // namespace tavmo::model
