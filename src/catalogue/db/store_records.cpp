#include "catalogue/db/store_records.h"

#include "lib/json/fields.h"
#include "catalogue/model/json.h"

namespace tavmo::db {

namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

constexpr auto kAppLinkFields = Fields(F("plugin", &AppLink::Plugin), F("page", &AppLink::Page),
                                       F("label", &AppLink::Label), F("revoke", &AppLink::Revoke, kOmitEmpty),
                                       F("view", &AppLink::View, kOmitEmpty),
                                       F("section", &AppLink::Section, kOmitEmpty));

constexpr auto kShareWithMetaFields = Fields(
    F("share", &ShareWithMeta::Share), F("creator_email", &ShareWithMeta::CreatorEmail, kOmitEmpty),
    F("creator_name", &ShareWithMeta::CreatorName, kOmitEmpty), F("node_path", &ShareWithMeta::NodePath, kOmitEmpty),
    F("storage_name", &ShareWithMeta::StorageName, kOmitEmpty),
    F("plugin_name", &ShareWithMeta::PluginName, kOmitEmpty), F("url", &ShareWithMeta::URL, kOmitEmpty),
    F("app", &ShareWithMeta::App, kOmitEmpty));

constexpr auto kAuditEntryWithUserFields = Fields(
    F("entry", &AuditEntryWithUser::Entry), F("user_email", &AuditEntryWithUser::UserEmail, kOmitEmpty),
    F("target_name", &AuditEntryWithUser::TargetName, kOmitEmpty),
    F("user_name", &AuditEntryWithUser::UserName, kOmitEmpty), F("label", &AuditEntryWithUser::Label, kOmitEmpty),
    F("target_label", &AuditEntryWithUser::TargetLabel, kOmitEmpty));

}  // namespace

void to_json(nlohmann::ordered_json& j, const AppLink& v) { ::tavmo::json::ToJSON(j, v, kAppLinkFields); }
void from_json(const nlohmann::ordered_json& j, AppLink& v) { ::tavmo::json::FromJSON(j, v, kAppLinkFields); }
void to_json(nlohmann::ordered_json& j, const ShareWithMeta& v) { ::tavmo::json::ToJSON(j, v, kShareWithMetaFields); }
void from_json(const nlohmann::ordered_json& j, ShareWithMeta& v) {
  ::tavmo::json::FromJSON(j, v, kShareWithMetaFields);
}
void to_json(nlohmann::ordered_json& j, const AuditEntryWithUser& v) {
  ::tavmo::json::ToJSON(j, v, kAuditEntryWithUserFields);
}
void from_json(const nlohmann::ordered_json& j, AuditEntryWithUser& v) {
  ::tavmo::json::FromJSON(j, v, kAuditEntryWithUserFields);
}

}  // namespace tavmo::db
