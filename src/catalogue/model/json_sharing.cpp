// JSON forms of the share, link upload, notification and comment records of
// model/sharing.h: one field table per record, in the records' field order;
// fields kept on the server are left out of the tables.
#include "catalogue/model/json.h"

#include "catalogue/model/json_tables.h"

namespace tavmo::model {

namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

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

}  // namespace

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

}  // namespace tavmo::model
