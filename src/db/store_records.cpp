#include "db/store_records.h"

#include "model/json.h"
#include "model/json_fields.h"

namespace tavmo::db {

namespace json = model::json;

void to_json(nlohmann::ordered_json& j, const AppLink& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "plugin", v.Plugin, false);
  json::Put(j, "page", v.Page, false);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "revoke", v.Revoke, true);
  json::Put(j, "view", v.View, true);
  json::Put(j, "section", v.Section, true);
}

void from_json(const nlohmann::ordered_json& j, AppLink& v) {
  json::Get(j, "plugin", v.Plugin);
  json::Get(j, "page", v.Page);
  json::Get(j, "label", v.Label);
  json::Get(j, "revoke", v.Revoke);
  json::Get(j, "view", v.View);
  json::Get(j, "section", v.Section);
}

void to_json(nlohmann::ordered_json& j, const ShareWithMeta& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "share", v.Share, false);
  json::Put(j, "creator_email", v.CreatorEmail, true);
  json::Put(j, "creator_name", v.CreatorName, true);
  json::Put(j, "node_path", v.NodePath, true);
  json::Put(j, "storage_name", v.StorageName, true);
  json::Put(j, "plugin_name", v.PluginName, true);
  json::Put(j, "url", v.URL, true);
  json::Put(j, "app", v.App, true);
}

void from_json(const nlohmann::ordered_json& j, ShareWithMeta& v) {
  json::Get(j, "share", v.Share);
  json::Get(j, "creator_email", v.CreatorEmail);
  json::Get(j, "creator_name", v.CreatorName);
  json::Get(j, "node_path", v.NodePath);
  json::Get(j, "storage_name", v.StorageName);
  json::Get(j, "plugin_name", v.PluginName);
  json::Get(j, "url", v.URL);
  json::Get(j, "app", v.App);
}

void to_json(nlohmann::ordered_json& j, const AuditEntryWithUser& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "entry", v.Entry, false);
  json::Put(j, "user_email", v.UserEmail, true);
  json::Put(j, "target_name", v.TargetName, true);
  json::Put(j, "user_name", v.UserName, true);
  json::Put(j, "label", v.Label, true);
  json::Put(j, "target_label", v.TargetLabel, true);
}

void from_json(const nlohmann::ordered_json& j, AuditEntryWithUser& v) {
  json::Get(j, "entry", v.Entry);
  json::Get(j, "user_email", v.UserEmail);
  json::Get(j, "target_name", v.TargetName);
  json::Get(j, "user_name", v.UserName);
  json::Get(j, "label", v.Label);
  json::Get(j, "target_label", v.TargetLabel);
}

}  // namespace tavmo::db
