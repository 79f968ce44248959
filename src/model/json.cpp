// One field table per record, in the records' field order; fields kept
// on the server are left out of the tables.
#include "model/json.h"

#include "lib/json/fields.h"

namespace tavmo::model {

namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

constexpr auto kThumbnailFields = Fields(
    F("node_id", &Thumbnail::NodeID),
    F("state", &Thumbnail::State),
    F("storage_key", &Thumbnail::StorageKey, kOmitEmpty),
    F("width", &Thumbnail::Width, kOmitEmpty),
    F("height", &Thumbnail::Height, kOmitEmpty),
    F("error", &Thumbnail::Error, kOmitEmpty),
    F("generated_at", &Thumbnail::GeneratedAt, kOmitEmpty),
    F("source_sig", &Thumbnail::SourceSig, kOmitEmpty),
    F("attempted_at", &Thumbnail::AttemptedAt, kOmitEmpty),
    F("generator", &Thumbnail::Generator, kOmitEmpty),
    F("attempts", &Thumbnail::Attempts, kOmitEmpty));

constexpr auto kNodeFields = Fields(
    F("id", &Node::ID),
    F("storage_id", &Node::StorageID),
    F("parent_id", &Node::ParentID, kOmitEmpty),
    F("name", &Node::Name),
    F("path", &Node::Path),
    F("path_hash", &Node::PathHash),
    F("storage_key", &Node::StorageKey, kOmitEmpty),
    F("type", &Node::Type),
    F("size", &Node::Size),
    F("mime", &Node::Mime, kOmitEmpty),
    F("etag", &Node::Etag, kOmitEmpty),
    F("backend_mtime", &Node::BackendMtime, kOmitEmpty),
    F("db_mtime", &Node::DBMtime),
    F("sync_state", &Node::SyncState),
    F("transfer_state", &Node::TransferState, kOmitEmpty),
    F("seen_at", &Node::SeenAt),
    F("deleted_at", &Node::DeletedAt, kOmitEmpty),
    F("created_at", &Node::CreatedAt),
    F("updated_at", &Node::UpdatedAt),
    F("owner_id", &Node::OwnerID, kOmitEmpty),
    F("last_actor_id", &Node::LastActorID, kOmitEmpty),
    F("external_upload", &Node::ExternalUpload, kOmitEmpty),
    F("deleted_by", &Node::DeletedBy, kOmitEmpty),
    F("unavailable_reason", &Node::UnavailableReason, kOmitEmpty),
    F("unavailable_at", &Node::UnavailableAt, kOmitEmpty),
    F("unavailable", &Node::Unavailable, kOmitEmpty),
    F("link_state", &Node::LinkState, kOmitEmpty),
    F("owner_name", &Node::OwnerName, kOmitEmpty),
    F("last_actor_name", &Node::LastActorName, kOmitEmpty),
    F("thumb", &Node::Thumb, kOmitEmpty),
    F("meta", &Node::Meta, kOmitEmpty),
    F("storage", &Node::Storage, kOmitEmpty));

constexpr auto kNodeVersionFields = Fields(
    F("id", &NodeVersion::ID),
    F("node_id", &NodeVersion::NodeID),
    F("version_n", &NodeVersion::VersionN),
    F("storage_key", &NodeVersion::StorageKey, kOmitEmpty),
    F("size", &NodeVersion::Size),
    F("etag", &NodeVersion::Etag, kOmitEmpty),
    F("created_at", &NodeVersion::CreatedAt));

constexpr auto kThumbnailProblemFields = Fields(
    F("node_id", &ThumbnailProblem::NodeID),
    F("storage_id", &ThumbnailProblem::StorageID),
    F("path", &ThumbnailProblem::Path),
    F("name", &ThumbnailProblem::Name),
    F("size", &ThumbnailProblem::Size),
    F("state", &ThumbnailProblem::State),
    F("error", &ThumbnailProblem::Error, kOmitEmpty),
    F("attempted_at", &ThumbnailProblem::AttemptedAt, kOmitEmpty),
    F("attempts", &ThumbnailProblem::Attempts, kOmitEmpty));

constexpr auto kStorageFields = Fields(
    F("id", &Storage::ID),
    F("uid", &Storage::UID, kOmitEmpty),
    F("name", &Storage::Name),
    F("driver", &Storage::Driver),
    F("mount_path", &Storage::MountPath),
    F("config", &Storage::ConfigJSON),
    F("sync_mode", &Storage::SyncMode),
    F("sync_interval_s", &Storage::SyncIntervalS),
    F("last_sync_at", &Storage::LastSyncAt, kOmitEmpty),
    F("last_sync_token", &Storage::LastSyncToken, kOmitEmpty),
    F("enabled", &Storage::Enabled),
    F("read_only", &Storage::ReadOnly),
    F("rbac_enabled", &Storage::RBACEnabled),
    F("created_at", &Storage::CreatedAt),
    F("role", &Storage::Role, kOmitEmpty),
    F("replica_of_id", &Storage::ReplicaOfID, kOmitEmpty),
    F("replica_mode", &Storage::ReplicaMode, kOmitEmpty),
    F("replica_target_id", &Storage::ReplicaTargetID, kOmitEmpty),
    F("sort_order", &Storage::SortOrder));

constexpr auto kSyncRunFields = Fields(
    F("id", &SyncRun::ID),
    F("storage_id", &SyncRun::StorageID),
    F("started_at", &SyncRun::StartedAt),
    F("finished_at", &SyncRun::FinishedAt, kOmitEmpty),
    F("cursor_before", &SyncRun::CursorBefore, kOmitEmpty),
    F("cursor_after", &SyncRun::CursorAfter, kOmitEmpty),
    F("seen_count", &SyncRun::SeenCount),
    F("added", &SyncRun::Added),
    F("updated", &SyncRun::Updated),
    F("deleted", &SyncRun::Deleted),
    F("status", &SyncRun::Status),
    F("error", &SyncRun::Error, kOmitEmpty),
    F("peak_mem_bytes", &SyncRun::PeakMemBytes, kOmitEmpty));

constexpr auto kSyncConflictFields = Fields(
    F("id", &SyncConflict::ID),
    F("node_id", &SyncConflict::NodeID, kOmitEmpty),
    F("storage_id", &SyncConflict::StorageID),
    F("storage_key", &SyncConflict::StorageKey, kOmitEmpty),
    F("db_etag", &SyncConflict::DBEtag, kOmitEmpty),
    F("backend_etag", &SyncConflict::BackendEtag, kOmitEmpty),
    F("db_mtime", &SyncConflict::DBMtime, kOmitEmpty),
    F("backend_mtime", &SyncConflict::BackendMtime, kOmitEmpty),
    F("detected_at", &SyncConflict::DetectedAt),
    F("resolved_at", &SyncConflict::ResolvedAt, kOmitEmpty),
    F("resolution", &SyncConflict::Resolution, kOmitEmpty));

constexpr auto kCatalogueCountsFields = Fields(
    F("uncatalogued", &CatalogueCounts::Uncatalogued),
    F("catalogued", &CatalogueCounts::Catalogued),
    F("watched", &CatalogueCounts::Watched),
    F("held_back", &CatalogueCounts::HeldBack),
    F("root_catalogued", &CatalogueCounts::RootCatalogued));

constexpr auto kStagedUploadFields = Fields(
    F("id", &StagedUpload::ID),
    F("storage_id", &StagedUpload::StorageID),
    F("storage_key", &StagedUpload::StorageKey),
    F("user_id", &StagedUpload::UserID),
    F("total_size", &StagedUpload::TotalSize),
    F("chunk_size", &StagedUpload::ChunkSize),
    F("mime", &StagedUpload::Mime, kOmitEmpty),
    F("hash", &StagedUpload::Hash, kOmitEmpty),
    F("received_bytes", &StagedUpload::ReceivedBytes),
    F("state", &StagedUpload::State),
    F("error", &StagedUpload::Error, kOmitEmpty),
    F("node_id", &StagedUpload::NodeID, kOmitEmpty),
    F("op_id", &StagedUpload::OpID, kOmitEmpty),
    F("created_at", &StagedUpload::CreatedAt),
    F("updated_at", &StagedUpload::UpdatedAt),
    F("expires_at", &StagedUpload::ExpiresAt));

constexpr auto kUploadPartFields = Fields(
    F("part_number", &UploadPart::PartNumber),
    F("etag", &UploadPart::Etag),
    F("size", &UploadPart::Size),
    F("url", &UploadPart::URL, kOmitEmpty));

constexpr auto kChunkedUploadFields = Fields(
    F("id", &ChunkedUpload::ID),
    F("storage_id", &ChunkedUpload::StorageID),
    F("storage_key", &ChunkedUpload::StorageKey),
    F("upload_id", &ChunkedUpload::UploadID),
    F("total_size", &ChunkedUpload::TotalSize),
    F("parts", &ChunkedUpload::Parts),
    F("expires_at", &ChunkedUpload::ExpiresAt));

constexpr auto kUserFields = Fields(
    F("id", &User::ID),
    F("email", &User::Email),
    F("username", &User::Username),
    F("display_name", &User::DisplayName),
    F("role", &User::Role),
    F("totp_enabled", &User::TOTPEnabled),
    F("locale", &User::Locale),
    F("timezone", &User::Timezone),
    F("avatar_url", &User::AvatarURL, kOmitEmpty),
    F("created_at", &User::CreatedAt),
    F("updated_at", &User::UpdatedAt),
    F("last_login_at", &User::LastLoginAt, kOmitEmpty),
    F("provider_id", &User::ProviderID, kOmitEmpty),
    F("sso_linked", &User::SSOLinked, kOmitEmpty),
    F("quota_bytes", &User::QuotaBytes),
    F("used_bytes", &User::UsageBytes),
    F("enabled", &User::Enabled),
    F("disabled_reason", &User::DisabledReason, kOmitEmpty),
    F("auth_source", &User::AuthSource),
    F("auth_directory", &User::AuthDirectory, kOmitEmpty),
    F("admin_by_group", &User::AdminByGroup, kOmitEmpty));

constexpr auto kSessionFields = Fields(
    F("id", &Session::ID),
    F("user_id", &Session::UserID),
    F("expires_at", &Session::ExpiresAt),
    F("ip", &Session::IP, kOmitEmpty),
    F("user_agent", &Session::UserAgent, kOmitEmpty),
    F("created_at", &Session::CreatedAt));

constexpr auto kAPITokenFields = Fields(
    F("id", &APIToken::ID),
    F("user_id", &APIToken::UserID),
    F("label", &APIToken::Label),
    F("scopes", &APIToken::Scopes),
    F("usernames", &APIToken::Usernames),
    F("kind", &APIToken::Kind),
    F("source", &APIToken::Source, kOmitEmpty),
    F("permissions", &APIToken::Permissions, kOmitEmpty),
    F("last_used_at", &APIToken::LastUsedAt, kOmitEmpty),
    F("expires_at", &APIToken::ExpiresAt, kOmitEmpty),
    F("created_at", &APIToken::CreatedAt));

constexpr auto kS3AccessKeyFields = Fields(
    F("id", &S3AccessKey::ID),
    F("access_key_id", &S3AccessKey::AccessKeyID),
    F("user_id", &S3AccessKey::UserID),
    F("api_token_id", &S3AccessKey::APITokenID, kOmitEmpty),
    F("label", &S3AccessKey::Label),
    F("bucket", &S3AccessKey::Bucket, kOmitEmpty),
    F("prefix", &S3AccessKey::Prefix, kOmitEmpty),
    F("created_at", &S3AccessKey::CreatedAt),
    F("last_used_at", &S3AccessKey::LastUsedAt, kOmitEmpty),
    F("expires_at", &S3AccessKey::ExpiresAt, kOmitEmpty),
    F("disabled_at", &S3AccessKey::DisabledAt, kOmitEmpty));

constexpr auto kSSHPublicKeyFields = Fields(
    F("id", &SSHPublicKey::ID),
    F("user_id", &SSHPublicKey::UserID),
    F("name", &SSHPublicKey::Name),
    F("fingerprint", &SSHPublicKey::Fingerprint),
    F("public_key", &SSHPublicKey::PublicKey),
    F("created_at", &SSHPublicKey::CreatedAt),
    F("last_used_at", &SSHPublicKey::LastUsedAt, kOmitEmpty),
    F("disabled_at", &SSHPublicKey::DisabledAt, kOmitEmpty));

constexpr auto kNFSExportFields = Fields(
    F("id", &NFSExport::ID),
    F("user_id", &NFSExport::UserID),
    F("api_token_id", &NFSExport::APITokenID, kOmitEmpty),
    F("label", &NFSExport::Label),
    F("storage_name", &NFSExport::StorageName, kOmitEmpty),
    F("prefix", &NFSExport::Prefix, kOmitEmpty),
    F("read_only", &NFSExport::ReadOnly),
    F("allow_cidrs", &NFSExport::AllowCIDRs, kOmitEmpty),
    F("created_at", &NFSExport::CreatedAt),
    F("last_used_at", &NFSExport::LastUsedAt, kOmitEmpty),
    F("expires_at", &NFSExport::ExpiresAt, kOmitEmpty),
    F("disabled_at", &NFSExport::DisabledAt, kOmitEmpty));

constexpr auto kProviderFields = Fields(
    F("id", &Provider::ID),
    F("slug", &Provider::Slug),
    F("realm", &Provider::Realm),
    F("name", &Provider::Name),
    F("host", &Provider::Host, kOmitEmpty),
    F("auth_type", &Provider::AuthType),
    F("oidc_issuer", &Provider::OIDCIssuer, kOmitEmpty),
    F("oidc_client_id", &Provider::OIDCClientID, kOmitEmpty),
    F("oidc_redirect_url", &Provider::OIDCRedirectURL, kOmitEmpty),
    F("role_claim", &Provider::RoleClaim, kOmitEmpty),
    F("admin_group", &Provider::AdminGroup, kOmitEmpty),
    F("cookie_domain", &Provider::CookieDomain, kOmitEmpty),
    F("is_supertenant", &Provider::IsSupertenant),
    F("enabled", &Provider::Enabled),
    F("allow_insecure_auth", &Provider::AllowInsecureAuth),
    F("oidc_trust_email", &Provider::OIDCTrustEmail),
    F("oidc_trust_email_by_upgrade", &Provider::OIDCTrustEmailByUpgrade, kOmitEmpty),
    F("created_at", &Provider::CreatedAt),
    F("updated_at", &Provider::UpdatedAt));

constexpr auto kProviderDomainFields = Fields(
    F("id", &ProviderDomain::ID),
    F("provider_id", &ProviderDomain::ProviderID),
    F("domain", &ProviderDomain::Domain),
    F("status", &ProviderDomain::Status),
    F("last_error", &ProviderDomain::LastError, kOmitEmpty),
    F("last_error_code", &ProviderDomain::LastErrorCode, kOmitEmpty),
    F("last_error_params", &ProviderDomain::LastErrorParams, kOmitEmpty),
    F("checked_at", &ProviderDomain::CheckedAt, kOmitEmpty),
    F("active_since", &ProviderDomain::ActiveSince, kOmitEmpty),
    F("tls_not_after", &ProviderDomain::TLSNotAfter, kOmitEmpty),
    F("created_by", &ProviderDomain::CreatedBy, kOmitEmpty),
    F("created_at", &ProviderDomain::CreatedAt));

constexpr auto kAuthInstanceFields = Fields(
    F("id", &AuthInstance::ID),
    F("slug", &AuthInstance::Slug),
    F("driver", &AuthInstance::Driver),
    F("label", &AuthInstance::Label),
    F("origin", &AuthInstance::Origin),
    F("owner_provider_id", &AuthInstance::OwnerProviderID, kOmitEmpty),
    F("enabled", &AuthInstance::Enabled),
    F("legacy", &AuthInstance::Legacy, kOmitEmpty),
    F("promoted", &AuthInstance::Promoted, kOmitEmpty),
    F("created_by", &AuthInstance::CreatedBy, kOmitEmpty),
    F("created_at", &AuthInstance::CreatedAt),
    F("updated_at", &AuthInstance::UpdatedAt));

constexpr auto kAuthBindingFields = Fields(
    F("provider_id", &AuthBinding::ProviderID),
    F("instance_id", &AuthBinding::InstanceID),
    F("source", &AuthBinding::Source),
    F("created_at", &AuthBinding::CreatedAt));

constexpr auto kGroupLinkFields = Fields(
    F("kind", &GroupLink::Kind),
    F("value", &GroupLink::Value));

constexpr auto kGroupFields = Fields(
    F("id", &Group::ID),
    F("name", &Group::Name),
    F("description", &Group::Description),
    F("provider_id", &Group::ProviderID, kOmitEmpty),
    F("role_id", &Group::RoleID),
    F("gives_admin", &Group::GivesAdmin),
    F("priority", &Group::Priority),
    F("links", &Group::Links),
    F("directory_id", &Group::DirectoryID, kOmitEmpty),
    F("directory_name", &Group::DirectoryName, kOmitEmpty),
    F("directory_state", &Group::DirectoryState, kOmitEmpty),
    F("created_by", &Group::CreatedBy, kOmitEmpty),
    F("created_at", &Group::CreatedAt),
    F("updated_at", &Group::UpdatedAt));

constexpr auto kGroupMemberFields = Fields(
    F("group_id", &GroupMember::GroupID),
    F("user_id", &GroupMember::UserID),
    F("source", &GroupMember::Source),
    F("added_at", &GroupMember::AddedAt));

constexpr auto kPermRuleConditionsFields = Fields(
    F("storage_ids", &PermRuleConditions::StorageIDs, kOmitEmpty),
    F("paths", &PermRuleConditions::Paths, kOmitEmpty));

constexpr auto kPermRuleSettingsFields = Fields(
    F("share_link_max_days", &PermRuleSettings::ShareLinkMaxDays, kOmitEmpty),
    F("share_link_password_required", &PermRuleSettings::ShareLinkPasswordRequired, kOmitEmpty),
    F("blocked_extensions", &PermRuleSettings::BlockedExtensions, kOmitEmpty),
    F("max_upload_bytes", &PermRuleSettings::MaxUploadBytes, kOmitEmpty),
    F("require_2fa", &PermRuleSettings::Require2FA, kOmitEmpty),
    F("apps", &PermRuleSettings::Apps, kOmitEmpty));

constexpr auto kPermRuleTargetFields = Fields(
    F("kind", &PermRuleTarget::Kind),
    F("value", &PermRuleTarget::Value, kOmitEmpty));

constexpr auto kPermissionRuleFields = Fields(
    F("id", &PermissionRule::ID),
    F("name", &PermissionRule::Name),
    F("description", &PermissionRule::Description),
    F("names", &PermissionRule::Names, kOmitEmpty),
    F("descriptions", &PermissionRule::Descriptions, kOmitEmpty),
    F("enabled", &PermissionRule::Enabled),
    F("permissions", &PermissionRule::Permissions),
    F("provider_id", &PermissionRule::ProviderID, kOmitEmpty),
    F("targets", &PermissionRule::Targets),
    F("effects", &PermissionRule::Effects),
    F("settings", &PermissionRule::Settings),
    F("conditions", &PermissionRule::Conditions),
    F("created_by", &PermissionRule::CreatedBy, kOmitEmpty),
    F("created_at", &PermissionRule::CreatedAt),
    F("updated_at", &PermissionRule::UpdatedAt));

constexpr auto kFileGrantFields = Fields(
    F("id", &FileGrant::ID),
    F("storage_id", &FileGrant::StorageID),
    F("path_prefix", &FileGrant::PathPrefix),
    F("is_dir", &FileGrant::IsDir),
    F("user_id", &FileGrant::UserID, kOmitEmpty),
    F("group_id", &FileGrant::GroupID, kOmitEmpty),
    F("level", &FileGrant::Level),
    F("created_by", &FileGrant::CreatedBy, kOmitEmpty),
    F("created_at", &FileGrant::CreatedAt),
    F("user_email", &FileGrant::UserEmail, kOmitEmpty),
    F("user_display_name", &FileGrant::UserDisplayName, kOmitEmpty),
    F("user_name", &FileGrant::UserName, kOmitEmpty),
    F("group_name", &FileGrant::GroupName, kOmitEmpty),
    F("inherited", &FileGrant::Inherited, kOmitEmpty));

constexpr auto kLoginThrottleFields = Fields(
    F("id", &LoginThrottle::ID),
    F("scope", &LoginThrottle::Scope),
    F("subject", &LoginThrottle::Subject),
    F("fails", &LoginThrottle::Fails),
    F("lock_level", &LoginThrottle::LockLevel),
    F("window_start", &LoginThrottle::WindowStart),
    F("locked_until", &LoginThrottle::LockedUntil, kOmitEmpty),
    F("last_fail_at", &LoginThrottle::LastFailAt),
    F("last_ip", &LoginThrottle::LastIP, kOmitEmpty),
    F("last_protocol", &LoginThrottle::LastProtocol, kOmitEmpty),
    F("updated_at", &LoginThrottle::UpdatedAt));

constexpr auto kCustomThemeFields = Fields(
    F("key", &CustomTheme::Key),
    F("name", &CustomTheme::Name),
    F("light", &CustomTheme::TokensLight),
    F("dark", &CustomTheme::TokensDark));

constexpr auto kShareFields = Fields(
    F("id", &Share::ID),
    F("node_id", &Share::NodeID),
    F("token", &Share::Token),
    F("has_pin", &Share::HasPin),
    F("pin_recoverable", &Share::PinRecoverable),
    F("expires_at", &Share::ExpiresAt, kOmitEmpty),
    F("max_downloads", &Share::MaxDownloads, kOmitEmpty),
    F("download_count", &Share::DownloadCount),
    F("visit_count", &Share::VisitCount),
    F("created_by", &Share::CreatedBy, kOmitEmpty),
    F("created_via", &Share::CreatedVia, kOmitEmpty),
    F("created_at", &Share::CreatedAt),
    F("kind", &Share::Kind),
    F("max_uploads", &Share::MaxUploads, kOmitEmpty),
    F("upload_count", &Share::UploadCount),
    F("drop_settings", &Share::DropSettings, kOmitEmpty),
    F("plugin_id", &Share::PluginID, kOmitEmpty),
    F("page_id", &Share::PageID, kOmitEmpty),
    F("subject", &Share::Subject, kOmitEmpty),
    F("revoked_at", &Share::RevokedAt, kOmitEmpty),
    F("state", &Share::State, kOmitEmpty));

constexpr auto kUploaderFields = Fields(
    F("id", &Uploader::ID),
    F("user_id", &Uploader::UserID),
    F("name", &Uploader::Name),
    F("storage_id", &Uploader::StorageID),
    F("folder", &Uploader::Folder),
    F("visibility", &Uploader::Visibility),
    F("link_days", &Uploader::LinkDays),
    F("short_link", &Uploader::ShortLink),
    F("created_at", &Uploader::CreatedAt),
    F("key_set_at", &Uploader::KeySetAt),
    F("last_used_at", &Uploader::LastUsedAt, kOmitEmpty));

constexpr auto kUploadDeletionFields = Fields(
    F("id", &UploadDeletion::ID),
    F("user_id", &UploadDeletion::UserID),
    F("uploader_id", &UploadDeletion::UploaderID),
    F("storage_id", &UploadDeletion::StorageID),
    F("node_id", &UploadDeletion::NodeID),
    F("share_id", &UploadDeletion::ShareID),
    F("name", &UploadDeletion::Name),
    F("created_at", &UploadDeletion::CreatedAt));

constexpr auto kNotificationE2ENameFields = Fields(
    F("wire", &NotificationE2EName::Wire),
    F("root", &NotificationE2EName::Root),
    F("part", &NotificationE2EName::Part),
    F("locked", &NotificationE2EName::Locked));

constexpr auto kNotificationTextPartFields = Fields(
    F("text", &NotificationTextPart::Text, kOmitEmpty),
    F("name", &NotificationTextPart::Name, kOmitEmpty));

constexpr auto kNotificationE2EFields = Fields(
    F("title", &NotificationE2E::Title),
    F("body", &NotificationE2E::Body),
    F("names", &NotificationE2E::Names));

constexpr auto kNotificationOpenFields = Fields(
    F("plugin", &NotificationOpen::Plugin),
    F("action", &NotificationOpen::Action, kOmitEmpty),
    F("view", &NotificationOpen::View, kOmitEmpty),
    F("section", &NotificationOpen::Section, kOmitEmpty));

constexpr auto kNotificationTargetFields = Fields(
    F("kind", &NotificationTarget::Kind),
    F("storage", &NotificationTarget::Storage, kOmitEmpty),
    F("path", &NotificationTarget::Path, kOmitEmpty),
    F("id", &NotificationTarget::ID, kOmitEmpty),
    F("open", &NotificationTarget::Open, kOmitEmpty));

constexpr auto kNotificationFields = Fields(
    F("id", &Notification::ID),
    F("event", &Notification::Event),
    F("severity", &Notification::Severity),
    F("title", &Notification::Title),
    F("body", &Notification::Body),
    F("meta", &Notification::MetaJSON),
    F("user_id", &Notification::UserID, kOmitEmpty),
    F("read_at", &Notification::ReadAt, kOmitEmpty),
    F("webhook_status", &Notification::WebhookStatus),
    F("webhook_error", &Notification::WebhookError, kOmitEmpty),
    F("created_at", &Notification::CreatedAt),
    F("webhook_reason", &Notification::WebhookReason, kOmitEmpty),
    F("target", &Notification::Target, kOmitEmpty),
    F("user_name", &Notification::UserName, kOmitEmpty),
    F("admins_only", &Notification::AdminsOnly, kOmitEmpty),
    F("audience", &Notification::Audience, kOmitEmpty),
    F("e2e", &Notification::E2E, kOmitEmpty),
    F("opens", &Notification::Opens, kOmitEmpty));

constexpr auto kNotificationSettingsFields = Fields(
    F("user_id", &NotificationSettings::UserID),
    F("in_app_enabled", &NotificationSettings::InAppEnabled),
    F("muted_events", &NotificationSettings::MutedEventsRaw),
    F("urgent_overrides", &NotificationSettings::UrgentOverridesRaw, kOmitEmpty));

constexpr auto kDigestPolicyFields = Fields(
    F("window_minutes", &DigestPolicy::WindowMinutes),
    F("urgent_events", &DigestPolicy::Urgent),
    F("updated_at", &DigestPolicy::UpdatedAt));

constexpr auto kWebhookTargetFields = Fields(
    F("id", &WebhookTarget::ID),
    F("name", &WebhookTarget::Name),
    F("url", &WebhookTarget::URL),
    F("events", &WebhookTarget::Events),
    F("enabled", &WebhookTarget::Enabled),
    F("created_at", &WebhookTarget::CreatedAt),
    F("lang", &WebhookTarget::Lang),
    F("last_status", &WebhookTarget::LastStatus, kOmitEmpty),
    F("last_error", &WebhookTarget::LastError, kOmitEmpty),
    F("last_delivery_at", &WebhookTarget::LastDeliveryAt, kOmitEmpty));

constexpr auto kPushSubscriptionFields = Fields(
    F("id", &PushSubscription::ID),
    F("endpoint_hash", &PushSubscription::EndpointHash),
    F("label", &PushSubscription::Label),
    F("service", &PushSubscription::Service, kOmitEmpty),
    F("created_at", &PushSubscription::CreatedAt),
    F("last_ok_at", &PushSubscription::LastOKAt, kOmitEmpty));

constexpr auto kNodeCommentFields = Fields(
    F("id", &NodeComment::ID),
    F("node_id", &NodeComment::NodeID),
    F("user_id", &NodeComment::UserID),
    F("body", &NodeComment::Body),
    F("created_at", &NodeComment::CreatedAt),
    F("updated_at", &NodeComment::UpdatedAt),
    F("deleted_at", &NodeComment::DeletedAt, kOmitEmpty),
    F("author_name", &NodeComment::AuthorName, kOmitEmpty),
    F("can_delete", &NodeComment::CanDelete, kOmitEmpty));

constexpr auto kOfficeSessionFields = Fields(
    F("doc_key", &OfficeSession::DocKey),
    F("node_id", &OfficeSession::NodeID),
    F("size", &OfficeSession::Size),
    F("mtime_ns", &OfficeSession::MtimeNs),
    F("etag", &OfficeSession::Etag, kOmitEmpty),
    F("unknown", &OfficeSession::Unknown, kOmitEmpty),
    F("dropped", &OfficeSession::Dropped, kOmitEmpty),
    F("expires_unix", &OfficeSession::ExpiresUnix));

constexpr auto kAppPluginFields = Fields(
    F("id", &AppPlugin::ID),
    F("name", &AppPlugin::Name),
    F("version", &AppPlugin::Version),
    F("sha256", &AppPlugin::SHA256),
    F("ui_sha256", &AppPlugin::UISHA256, kOmitEmpty),
    F("source", &AppPlugin::Source),
    F("source_url", &AppPlugin::SourceURL, kOmitEmpty),
    F("signed", &AppPlugin::Signed),
    F("enabled", &AppPlugin::Enabled),
    F("last_error", &AppPlugin::LastError, kOmitEmpty),
    F("manifest_url", &AppPlugin::ManifestURL, kOmitEmpty),
    F("created_at", &AppPlugin::CreatedAt),
    F("updated_at", &AppPlugin::UpdatedAt));

constexpr auto kAppPluginVersionFields = Fields(
    F("id", &AppPluginVersion::ID),
    F("plugin_id", &AppPluginVersion::PluginID),
    F("version", &AppPluginVersion::Version),
    F("sha256", &AppPluginVersion::SHA256),
    F("ui_sha256", &AppPluginVersion::UISHA256, kOmitEmpty),
    F("source", &AppPluginVersion::Source),
    F("source_url", &AppPluginVersion::SourceURL, kOmitEmpty),
    F("manifest_url", &AppPluginVersion::ManifestURL, kOmitEmpty),
    F("signed", &AppPluginVersion::Signed),
    F("replaced_by", &AppPluginVersion::ReplacedBy, kOmitEmpty),
    F("replaced_at", &AppPluginVersion::ReplacedAt));

constexpr auto kAppPluginJobFields = Fields(
    F("id", &AppPluginJob::ID),
    F("op_id", &AppPluginJob::OpID, kOmitEmpty),
    F("plugin_id", &AppPluginJob::PluginID),
    F("plugin", &AppPluginJob::PluginName),
    F("action", &AppPluginJob::ActionID),
    F("storage_id", &AppPluginJob::StorageID),
    F("actor_id", &AppPluginJob::ActorID, kOmitEmpty),
    F("locale", &AppPluginJob::Locale, kOmitEmpty),
    F("label", &AppPluginJob::Label),
    F("status", &AppPluginJob::Status),
    F("message", &AppPluginJob::Message, kOmitEmpty),
    F("error", &AppPluginJob::Error, kOmitEmpty),
    F("created_at", &AppPluginJob::CreatedAt),
    F("finished_at", &AppPluginJob::FinishedAt, kOmitEmpty));

constexpr auto kAppPluginLockFields = Fields(
    F("storage_id", &AppPluginLock::StorageID),
    F("path", &AppPluginLock::Rel),
    F("plugin_id", &AppPluginLock::PluginID),
    F("plugin", &AppPluginLock::PluginName),
    F("reason", &AppPluginLock::Reason, kOmitEmpty),
    F("until", &AppPluginLock::Until, kOmitEmpty),
    F("created_by", &AppPluginLock::CreatedBy, kOmitEmpty),
    F("created_at", &AppPluginLock::CreatedAt));

constexpr auto kAppPluginOverrideFields = Fields(
    F("id", &AppPluginOverride::ActionID),
    F("enabled", &AppPluginOverride::Enabled),
    F("admin_only", &AppPluginOverride::AdminOnly));

constexpr auto kAppPluginScheduleItemFields = Fields(
    F("plugin_id", &AppPluginScheduleItem::PluginID),
    F("key", &AppPluginScheduleItem::Key),
    F("due_at", &AppPluginScheduleItem::DueAt),
    F("action_id", &AppPluginScheduleItem::ActionID, kOmitEmpty),
    F("storage_id", &AppPluginScheduleItem::StorageID, kOmitEmpty),
    F("status", &AppPluginScheduleItem::Status),
    F("attempts", &AppPluginScheduleItem::Attempts),
    F("claimed_by", &AppPluginScheduleItem::ClaimedBy, kOmitEmpty),
    F("claimed_at", &AppPluginScheduleItem::ClaimedAt, kOmitEmpty),
    F("job_id", &AppPluginScheduleItem::JobID, kOmitEmpty),
    F("error", &AppPluginScheduleItem::Error, kOmitEmpty),
    F("created_at", &AppPluginScheduleItem::CreatedAt),
    F("updated_at", &AppPluginScheduleItem::UpdatedAt));

constexpr auto kAppPluginSigningKeyFields = Fields(
    F("id", &AppPluginSigningKey::ID),
    F("tenant_id", &AppPluginSigningKey::TenantID),
    F("plugin_id", &AppPluginSigningKey::PluginID),
    F("purpose", &AppPluginSigningKey::Purpose),
    F("subject", &AppPluginSigningKey::Subject),
    F("cert_pem", &AppPluginSigningKey::CertPEM),
    F("created_at", &AppPluginSigningKey::CreatedAt),
    F("expires_at", &AppPluginSigningKey::ExpiresAt, kOmitEmpty),
    F("destroyed_at", &AppPluginSigningKey::DestroyedAt, kOmitEmpty),
    F("retired_at", &AppPluginSigningKey::RetiredAt, kOmitEmpty));

constexpr auto kAppPluginStateFileFields = Fields(
    F("storage_id", &AppPluginStateFile::StorageID),
    F("storage", &AppPluginStateFile::StorageName),
    F("path", &AppPluginStateFile::Path),
    F("name", &AppPluginStateFile::Name),
    F("key", &AppPluginStateFile::Key),
    F("value", &AppPluginStateFile::Value));

constexpr auto kAppThumbLimitsFields = Fields(
    F("plugin_id", &AppThumbLimits::PluginID),
    F("max_input_mb", &AppThumbLimits::MaxInputMB),
    F("timeout_s", &AppThumbLimits::TimeoutS),
    F("memory_mb", &AppThumbLimits::MemoryMB),
    F("concurrency", &AppThumbLimits::Concurrency),
    F("updated_at", &AppThumbLimits::UpdatedAt));

constexpr auto kPluginFields = Fields(
    F("id", &Plugin::ID),
    F("name", &Plugin::Name),
    F("kind", &Plugin::Kind),
    F("binary", &Plugin::Binary, kOmitEmpty),
    F("sha256", &Plugin::SHA256, kOmitEmpty),
    F("address", &Plugin::Address, kOmitEmpty),
    F("enabled", &Plugin::Enabled),
    F("version", &Plugin::Version, kOmitEmpty),
    F("driver", &Plugin::Driver, kOmitEmpty),
    F("last_error", &Plugin::LastError, kOmitEmpty),
    F("source", &Plugin::Source, kOmitEmpty),
    F("created_at", &Plugin::CreatedAt),
    F("updated_at", &Plugin::UpdatedAt));

constexpr auto kFileAssociationFields = Fields(
    F("capability", &FileAssociation::Capability),
    F("ext", &FileAssociation::Ext),
    F("handlers", &FileAssociation::Handlers),
    F("off", &FileAssociation::Off),
    F("updated_by", &FileAssociation::UpdatedBy, kOmitEmpty),
    F("updated_at", &FileAssociation::UpdatedAt));

constexpr auto kTemplateFields = Fields(
    F("id", &Template::ID),
    F("tenant_id", &Template::TenantID),
    F("key", &Template::Key),
    F("subject", &Template::Subject),
    F("body", &Template::Body),
    F("text_body", &Template::TextBody),
    F("revision", &Template::Revision),
    F("updated_by", &Template::UpdatedBy, kOmitEmpty),
    F("updated_at", &Template::UpdatedAt),
    F("last_error", &Template::LastError, kOmitEmpty),
    F("last_error_at", &Template::LastErrorAt, kOmitEmpty));

constexpr auto kAssistantConversationFields = Fields(
    F("id", &AssistantConversation::ID),
    F("title", &AssistantConversation::Title),
    F("created_ms", &AssistantConversation::CreatedMs),
    F("updated_ms", &AssistantConversation::UpdatedMs));

constexpr auto kRecentSearchFields = Fields(
    F("id", &RecentSearch::ID),
    F("query", &RecentSearch::Query),
    F("searched_at", &RecentSearch::SearchedAt));

constexpr auto kAuditEntryFields = Fields(
    F("id", &AuditEntry::ID),
    F("user_id", &AuditEntry::UserID, kOmitEmpty),
    F("action", &AuditEntry::Action),
    F("target_type", &AuditEntry::TargetType, kOmitEmpty),
    F("target_id", &AuditEntry::TargetID, kOmitEmpty),
    F("metadata", &AuditEntry::Metadata, kOmitEmpty),
    F("ip", &AuditEntry::IP, kOmitEmpty),
    F("created_at", &AuditEntry::CreatedAt));

constexpr auto kAppPluginsCapabilitiesFields = Fields(
    F("enabled", &AppPluginsCapabilities::Enabled),
    F("engines", &AppPluginsCapabilities::Engines, kOmitEmpty));

constexpr auto kExternalServiceStateFields = Fields(
    F("enabled", &ExternalServiceState::Enabled),
    F("url", &ExternalServiceState::URL, kOmitEmpty),
    F("state", &ExternalServiceState::State),
    F("last_check", &ExternalServiceState::LastCheck, kOmitEmpty),
    F("detail", &ExternalServiceState::Detail, kOmitEmpty));

constexpr auto kStorageCapabilitiesFields = Fields(
    F("read", &StorageCapabilities::Read),
    F("range", &StorageCapabilities::Range),
    F("write", &StorageCapabilities::Write),
    F("move", &StorageCapabilities::Move),
    F("copy", &StorageCapabilities::Copy),
    F("delete", &StorageCapabilities::Delete),
    F("mkdir", &StorageCapabilities::Mkdir),
    F("presign", &StorageCapabilities::Presign),
    F("multipart", &StorageCapabilities::Multipart),
    F("events", &StorageCapabilities::Events));

constexpr auto kThumbCapabilitiesFields = Fields(
    F("image", &ThumbCapabilities::Image),
    F("imagemagick", &ThumbCapabilities::ImageMagick),
    F("heic", &ThumbCapabilities::HEIC),
    F("video", &ThumbCapabilities::Video),
    F("audio", &ThumbCapabilities::Audio),
    F("pdf", &ThumbCapabilities::PDF),
    F("office", &ThumbCapabilities::Office),
    F("svg", &ThumbCapabilities::SVG));

constexpr auto kCapabilitiesFields = Fields(
    F("upload", &Capabilities::Upload),
    F("move", &Capabilities::Move),
    F("copy", &Capabilities::Copy),
    F("delete", &Capabilities::Delete),
    F("mkdir", &Capabilities::Mkdir),
    F("presign", &Capabilities::Presign),
    F("search", &Capabilities::Search),
    F("versions", &Capabilities::Versions),
    F("thumbs", &Capabilities::Thumbs),
    F("ocr", &Capabilities::OCR),
    F("antivirus", &Capabilities::Antivirus),
    F("antivirus_mode", &Capabilities::AntivirusMode, kOmitEmpty),
    F("storage", &Capabilities::Storage, kOmitEmpty),
    F("external", &Capabilities::External),
    F("max_upload_size", &Capabilities::MaxUploadSize),
    F("chunk_size", &Capabilities::ChunkSize),
    F("auth_drivers", &Capabilities::AuthDrivers),
    F("storage_drivers", &Capabilities::StorageDrivers),
    F("db_driver", &Capabilities::DBDriver),
    F("search_enabled", &Capabilities::SearchEnabled),
    F("oidc_auto_redirect", &Capabilities::OIDCAutoRedirect),
    F("auth_recovery_login", &Capabilities::AuthRecoveryLogin),
    F("version", &Capabilities::Version),
    F("build", &Capabilities::Build),
    F("demo_mode", &Capabilities::DemoMode),
    F("demo_user", &Capabilities::DemoUser, kOmitEmpty),
    F("demo_pass", &Capabilities::DemoPass, kOmitEmpty),
    F("default_locale", &Capabilities::DefaultLocale, kOmitEmpty),
    F("app_plugins", &Capabilities::AppPlugins));

constexpr auto kReplicationTargetFields = Fields(
    F("id", &ReplicationTarget::ID),
    F("name", &ReplicationTarget::Name),
    F("driver", &ReplicationTarget::Driver),
    F("config", &ReplicationTarget::ConfigJSON),
    F("mode", &ReplicationTarget::Mode),
    F("enabled", &ReplicationTarget::Enabled),
    F("created_at", &ReplicationTarget::CreatedAt),
    F("updated_at", &ReplicationTarget::UpdatedAt));

constexpr auto kReplicaRuleFields = Fields(
    F("id", &ReplicaRule::ID),
    F("path_pattern", &ReplicaRule::PathPattern),
    F("mode", &ReplicaRule::Mode),
    F("priority", &ReplicaRule::Priority),
    F("enabled", &ReplicaRule::Enabled),
    F("description", &ReplicaRule::Description),
    F("created_at", &ReplicaRule::CreatedAt),
    F("updated_at", &ReplicaRule::UpdatedAt));

constexpr auto kReplicaRuleInputFields = Fields(
    F("path_pattern", &ReplicaRuleInput::PathPattern),
    F("mode", &ReplicaRuleInput::Mode),
    F("priority", &ReplicaRuleInput::Priority),
    F("enabled", &ReplicaRuleInput::Enabled),
    F("description", &ReplicaRuleInput::Description));

constexpr auto kReplicaSettingsFields = Fields(
    F("report_cron", &ReplicaSettings::ReportCron),
    F("report_enabled", &ReplicaSettings::ReportEnabled),
    F("default_mode", &ReplicaSettings::DefaultMode));

constexpr auto kReplicaStatusReportFields = Fields(
    F("generated_at", &ReplicaStatusReport::GeneratedAt),
    F("total_files", &ReplicaStatusReport::TotalFiles),
    F("failed_count", &ReplicaStatusReport::FailedCount),
    F("repaired_count", &ReplicaStatusReport::RepairedCount),
    F("summary", &ReplicaStatusReport::SummaryJSON));

constexpr auto kReplicaFailureFields = Fields(
    F("id", &ReplicaFailure::ID),
    F("storage_id", &ReplicaFailure::StorageID),
    F("path", &ReplicaFailure::Path),
    F("op", &ReplicaFailure::Op),
    F("error_code", &ReplicaFailure::ErrorCode),
    F("error_msg", &ReplicaFailure::ErrorMsg),
    F("attempts", &ReplicaFailure::Attempts),
    F("last_attempt_at", &ReplicaFailure::LastAttemptAt),
    F("resolved_at", &ReplicaFailure::ResolvedAt, kOmitEmpty));

constexpr auto kReplicaInitialCopyFields = Fields(
    F("storage_id", &ReplicaInitialCopy::StorageID),
    F("target_id", &ReplicaInitialCopy::TargetID),
    F("phase", &ReplicaInitialCopy::Phase),
    F("counted", &ReplicaInitialCopy::Counted),
    F("total", &ReplicaInitialCopy::Total),
    F("copied", &ReplicaInitialCopy::Copied),
    F("present", &ReplicaInitialCopy::Present),
    F("excluded", &ReplicaInitialCopy::Excluded),
    F("failed", &ReplicaInitialCopy::Failed),
    F("copied_bytes", &ReplicaInitialCopy::CopiedBytes),
    F("last_error", &ReplicaInitialCopy::LastError, kOmitEmpty),
    F("started_unix", &ReplicaInitialCopy::StartedUnix),
    F("updated_unix", &ReplicaInitialCopy::UpdatedUnix),
    F("finished_unix", &ReplicaInitialCopy::FinishedUnix));

constexpr auto kReplicaLinkFields = Fields(
    F("storage_id", &ReplicaLink::StorageID),
    F("target_id", &ReplicaLink::TargetID),
    F("folder", &ReplicaLink::Folder),
    F("created_unix", &ReplicaLink::CreatedUnix));

constexpr auto kTagFields = Fields(
    F("id", &Tag::ID),
    F("kind", &Tag::Kind),
    F("name", &Tag::Name));

}  // namespace

#define TAVMO_MODEL_JSON(Type, table)                                                                  \
  void to_json(nlohmann::ordered_json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); }        \
  void to_json(nlohmann::json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); }                \
  void from_json(const nlohmann::ordered_json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); }    \
  void from_json(const nlohmann::json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); }

TAVMO_MODEL_JSON(Thumbnail, kThumbnailFields)
TAVMO_MODEL_JSON(Node, kNodeFields)
TAVMO_MODEL_JSON(NodeVersion, kNodeVersionFields)
TAVMO_MODEL_JSON(ThumbnailProblem, kThumbnailProblemFields)
TAVMO_MODEL_JSON(Storage, kStorageFields)
TAVMO_MODEL_JSON(SyncRun, kSyncRunFields)
TAVMO_MODEL_JSON(SyncConflict, kSyncConflictFields)
TAVMO_MODEL_JSON(CatalogueCounts, kCatalogueCountsFields)
TAVMO_MODEL_JSON(StagedUpload, kStagedUploadFields)
TAVMO_MODEL_JSON(UploadPart, kUploadPartFields)
TAVMO_MODEL_JSON(ChunkedUpload, kChunkedUploadFields)
TAVMO_MODEL_JSON(User, kUserFields)
TAVMO_MODEL_JSON(Session, kSessionFields)
TAVMO_MODEL_JSON(APIToken, kAPITokenFields)
TAVMO_MODEL_JSON(S3AccessKey, kS3AccessKeyFields)
TAVMO_MODEL_JSON(SSHPublicKey, kSSHPublicKeyFields)
TAVMO_MODEL_JSON(NFSExport, kNFSExportFields)
TAVMO_MODEL_JSON(Provider, kProviderFields)
TAVMO_MODEL_JSON(ProviderDomain, kProviderDomainFields)
TAVMO_MODEL_JSON(AuthInstance, kAuthInstanceFields)
TAVMO_MODEL_JSON(AuthBinding, kAuthBindingFields)
TAVMO_MODEL_JSON(GroupLink, kGroupLinkFields)
TAVMO_MODEL_JSON(Group, kGroupFields)
TAVMO_MODEL_JSON(GroupMember, kGroupMemberFields)
TAVMO_MODEL_JSON(PermRuleConditions, kPermRuleConditionsFields)
TAVMO_MODEL_JSON(PermRuleSettings, kPermRuleSettingsFields)
TAVMO_MODEL_JSON(PermRuleTarget, kPermRuleTargetFields)
TAVMO_MODEL_JSON(PermissionRule, kPermissionRuleFields)
TAVMO_MODEL_JSON(FileGrant, kFileGrantFields)
TAVMO_MODEL_JSON(LoginThrottle, kLoginThrottleFields)
TAVMO_MODEL_JSON(CustomTheme, kCustomThemeFields)
TAVMO_MODEL_JSON(Share, kShareFields)
TAVMO_MODEL_JSON(Uploader, kUploaderFields)
TAVMO_MODEL_JSON(UploadDeletion, kUploadDeletionFields)
TAVMO_MODEL_JSON(NotificationE2EName, kNotificationE2ENameFields)
TAVMO_MODEL_JSON(NotificationTextPart, kNotificationTextPartFields)
TAVMO_MODEL_JSON(NotificationE2E, kNotificationE2EFields)
TAVMO_MODEL_JSON(NotificationOpen, kNotificationOpenFields)
TAVMO_MODEL_JSON(NotificationTarget, kNotificationTargetFields)
TAVMO_MODEL_JSON(Notification, kNotificationFields)
TAVMO_MODEL_JSON(NotificationSettings, kNotificationSettingsFields)
TAVMO_MODEL_JSON(DigestPolicy, kDigestPolicyFields)
TAVMO_MODEL_JSON(WebhookTarget, kWebhookTargetFields)
TAVMO_MODEL_JSON(PushSubscription, kPushSubscriptionFields)
TAVMO_MODEL_JSON(NodeComment, kNodeCommentFields)
TAVMO_MODEL_JSON(OfficeSession, kOfficeSessionFields)
TAVMO_MODEL_JSON(AppPlugin, kAppPluginFields)
TAVMO_MODEL_JSON(AppPluginVersion, kAppPluginVersionFields)
TAVMO_MODEL_JSON(AppPluginJob, kAppPluginJobFields)
TAVMO_MODEL_JSON(AppPluginLock, kAppPluginLockFields)
TAVMO_MODEL_JSON(AppPluginOverride, kAppPluginOverrideFields)
TAVMO_MODEL_JSON(AppPluginScheduleItem, kAppPluginScheduleItemFields)
TAVMO_MODEL_JSON(AppPluginSigningKey, kAppPluginSigningKeyFields)
TAVMO_MODEL_JSON(AppPluginStateFile, kAppPluginStateFileFields)
TAVMO_MODEL_JSON(AppThumbLimits, kAppThumbLimitsFields)
TAVMO_MODEL_JSON(Plugin, kPluginFields)
TAVMO_MODEL_JSON(FileAssociation, kFileAssociationFields)
TAVMO_MODEL_JSON(Template, kTemplateFields)
TAVMO_MODEL_JSON(AssistantConversation, kAssistantConversationFields)
TAVMO_MODEL_JSON(RecentSearch, kRecentSearchFields)
TAVMO_MODEL_JSON(AuditEntry, kAuditEntryFields)
TAVMO_MODEL_JSON(AppPluginsCapabilities, kAppPluginsCapabilitiesFields)
TAVMO_MODEL_JSON(ExternalServiceState, kExternalServiceStateFields)
TAVMO_MODEL_JSON(StorageCapabilities, kStorageCapabilitiesFields)
TAVMO_MODEL_JSON(ThumbCapabilities, kThumbCapabilitiesFields)
TAVMO_MODEL_JSON(Capabilities, kCapabilitiesFields)
TAVMO_MODEL_JSON(ReplicationTarget, kReplicationTargetFields)
TAVMO_MODEL_JSON(ReplicaRule, kReplicaRuleFields)
TAVMO_MODEL_JSON(ReplicaRuleInput, kReplicaRuleInputFields)
TAVMO_MODEL_JSON(ReplicaSettings, kReplicaSettingsFields)
TAVMO_MODEL_JSON(ReplicaStatusReport, kReplicaStatusReportFields)
TAVMO_MODEL_JSON(ReplicaFailure, kReplicaFailureFields)
TAVMO_MODEL_JSON(ReplicaInitialCopy, kReplicaInitialCopyFields)
TAVMO_MODEL_JSON(ReplicaLink, kReplicaLinkFields)
TAVMO_MODEL_JSON(Tag, kTagFields)

#undef TAVMO_MODEL_JSON

}  // namespace tavmo::model
