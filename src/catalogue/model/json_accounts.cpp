// JSON forms of the account, sign-in, group and permission records of
// model/accounts.h: one field table per record, in the records' field order;
// fields kept on the server are left out of the tables.
#include "catalogue/model/json.h"

#include "catalogue/model/json_tables.h"

namespace tavmo::model {

namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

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

}  // namespace

TAVMO_MODEL_JSON(User, kUserFields)
bool AppendJSON(std::string& out, const User& v) { return ::tavmo::json::AppendFields(out, v, kUserFields); }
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

}  // namespace tavmo::model
