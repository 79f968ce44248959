// JSON forms of the plug-in, capability, replica and tag records of
// model/apps.h: one field table per record, in the records' field order;
// fields kept on the server are left out of the tables.
#include "catalogue/model/json.h"

#include "catalogue/model/json_tables.h"

namespace tavmo::model {

namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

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

}  // namespace tavmo::model
