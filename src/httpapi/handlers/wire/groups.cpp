// The JSON forms of the group family's records: answers written as text by
// lib/json's writer (members in the order the answers have always had
// them), bodies and audit details through nlohmann.
#include "httpapi/handlers/wire/groups.h"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/kit/json_text.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "lib/json/text.h"
#include "lib/json/text_replace.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::wire {

namespace {

void groupText(std::string& out, std::string_view key, std::string_view v) {
  json::AppendKey(out, key);
  json::AppendStringReplacing(out, v);
}

template <class V>
void groupValue(std::string& out, std::string_view key, const V& v) {
  json::AppendKey(out, key);
  json::AppendValue(out, v);
}

// A comma before the next element of a list unless it is the first.
void groupElement(std::string& out) {
  if (out.back() != '[') out += ',';
}

// The group's members without the closing brace, so that a caller can add
// its own after them.
void groupMembersText(std::string& out, const model::Group& g) {
  out += '{';
  groupValue(out, "id", g.ID);
  groupText(out, "name", g.Name);
  groupText(out, "description", g.Description);
  if (g.ProviderID) groupValue(out, "provider_id", *g.ProviderID);
  groupValue(out, "role_id", g.RoleID);
  groupValue(out, "gives_admin", g.GivesAdmin);
  groupValue(out, "priority", g.Priority);
  json::AppendKey(out, "links");
  out += '[';
  if (g.Links) {
    for (const auto& l : *g.Links) {
      groupElement(out);
      out += '{';
      groupText(out, "kind", l.Kind);
      groupText(out, "value", l.Value);
      out += '}';
    }
  }
  out += ']';
  if (!g.DirectoryID.empty()) groupText(out, "directory_id", g.DirectoryID);
  if (!g.DirectoryName.empty()) groupText(out, "directory_name", g.DirectoryName);
  if (!g.DirectoryState.empty()) groupText(out, "directory_state", g.DirectoryState);
  if (g.CreatedBy) groupValue(out, "created_by", *g.CreatedBy);
  groupValue(out, "created_at", g.CreatedAt);
  groupValue(out, "updated_at", g.UpdatedAt);
}

template <class T>
std::optional<T> groupBodyMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

void AppendGroupJSON(std::string& out, const model::Group& g) {
  groupMembersText(out, g);
  out += '}';
}

void WriteGroupAnswer(http::ResponseWriter& w, int status, const GroupAnswer& a) {
  std::string out = "{\"group\":";
  AppendGroupJSON(out, a.Group);
  out += ",\"members\":[";
  for (const auto& m : a.Members) {
    groupElement(out);
    out += '{';
    groupValue(out, "user_id", m.UserID);
    groupText(out, "email", m.Email);
    groupText(out, "name", m.Name);
    groupText(out, "role", m.Role);
    groupText(out, "source", m.Source);
    groupText(out, "auth_source", m.AuthSource);
    groupText(out, "added_at", base::FormatRFC3339(m.AddedAt));
    out += '}';
  }
  out += "],\"grants\":[";
  for (const auto& gr : a.Grants) {
    groupElement(out);
    out += '{';
    groupValue(out, "id", gr.ID);
    groupValue(out, "storage_id", gr.StorageID);
    groupText(out, "storage_name", gr.StorageName);
    groupText(out, "path_prefix", gr.PathPrefix);
    groupText(out, "path", gr.StorageName + "://" + gr.PathPrefix);
    groupValue(out, "is_dir", gr.IsDir);
    groupText(out, "level", gr.Level);
    out += '}';
  }
  out += "]}";
  kit::WriteJSONText(w, status, std::move(out));
}

void WriteGroupList(http::ResponseWriter& w, const std::vector<ListedGroup>& groups) {
  std::string out = "{\"groups\":[";
  for (const auto& l : groups) {
    groupElement(out);
    groupMembersText(out, l.Group);
    groupValue(out, "member_count", l.MemberCount);
    groupValue(out, "grant_count", l.GrantCount);
    out += '}';
  }
  out += "]}";
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteMemberships(http::ResponseWriter& w, const std::vector<AccountMemberships>& accounts) {
  std::string out = "{\"memberships\":{";
  for (const auto& a : accounts) {
    json::AppendKey(out, std::to_string(a.AccountID));
    out += '[';
    for (const auto& m : a.Groups) {
      groupElement(out);
      out += '{';
      groupValue(out, "id", m.ID);
      groupText(out, "name", m.Name);
      groupText(out, "source", m.Source);
      if (m.InUse) groupValue(out, "in_use", true);
      out += '}';
    }
    out += ']';
  }
  out += "}}";
  kit::WriteJSONText(w, 200, std::move(out));
}

void WriteAccountGroups(http::ResponseWriter& w, const std::vector<AccountGroup>& groups) {
  std::string out = "{\"groups\":[";
  for (const auto& g : groups) {
    groupElement(out);
    out += '{';
    groupValue(out, "id", g.ID);
    groupText(out, "name", g.Name);
    groupValue(out, "role_id", g.RoleID);
    groupText(out, "source", g.Source);
    out += '}';
  }
  out += "]}";
  kit::WriteJSONText(w, 200, std::move(out));
}

std::optional<GroupBody> ReadGroupBody(http::Request& r) {
  auto text = http::ReadBody(r, 256 << 10);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    GroupBody b;
    b.Name = groupBodyMember<std::string>(*doc, "name").value_or("");
    b.Description = groupBodyMember<std::string>(*doc, "description").value_or("");
    b.RoleID = groupBodyMember<int64_t>(*doc, "role_id");
    b.GivesAdmin = groupBodyMember<bool>(*doc, "gives_admin");
    b.Priority = groupBodyMember<int64_t>(*doc, "priority");
    b.ProviderID = groupBodyMember<int64_t>(*doc, "provider_id");
    if (auto it = doc->find("links"); it != doc->end() && !it->is_null()) {
      for (const auto& l : it->get_ref<const nlohmann::json::array_t&>()) {
        b.Links.push_back(model::GroupLink{l.value("kind", std::string()), l.value("value", std::string())});
      }
    }
    return b;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<int64_t>> ReadMemberIDs(http::Request& r) {
  auto text = http::ReadBody(r, 1 << 20);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("user_ids");
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    if (!v.is_number_integer()) return std::nullopt;
    ids.push_back(v.get<int64_t>());
  }
  return ids;
}

void AuditGroup(const base::Context& ctx, std::string_view key, const model::Group& g) {
  nlohmann::json links = nlohmann::json::array();
  if (g.Links) {
    for (const auto& l : *g.Links) links.push_back({{"kind", l.Kind}, {"value", l.Value}});
  }
  audit::AddAuditDetail(ctx, key,
                        nlohmann::json{{"name", g.Name},
                                       {"role_id", g.RoleID ? nlohmann::json(*g.RoleID) : nlohmann::json(nullptr)},
                                       {"gives_admin", g.GivesAdmin},
                                       {"links", links}});
}

void AuditNumber(const base::Context& ctx, std::string_view key, int64_t n) { audit::AddAuditDetail(ctx, key, n); }

void AuditIDs(const base::Context& ctx, std::string_view key, const std::vector<int64_t>& ids) {
  audit::AddAuditDetail(ctx, key, ids);
}

}  // namespace tavmo::handlers::wire
