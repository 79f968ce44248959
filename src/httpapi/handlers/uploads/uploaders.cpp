// The uploader management API under /api/auth/uploaders: list, create,
// change, give a new key, delete; the ready-made setup of a key.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "signin/audit/audit.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/uploads/uploads.h"
#include "httpapi/handlers/scopedops/ai_errors.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::uploads {

namespace {

constexpr size_t kUploaderNameMax = 100;
constexpr int64_t kLinkDaysMax = 3650;

nlohmann::ordered_json uploaderView(const base::Context& ctx, db::Store& store, const model::Uploader& u) {
  nlohmann::ordered_json j{{"id", u.ID},
                           {"user_id", u.UserID},
                           {"name", u.Name},
                           {"storage_id", u.StorageID},
                           {"folder", u.Folder},
                           {"visibility", u.Visibility},
                           {"link_days", u.LinkDays},
                           {"short_link", u.ShortLink},
                           {"created_at", base::FormatRFC3339(u.CreatedAt)},
                           {"key_set_at", base::FormatRFC3339(u.KeySetAt)}};
  if (u.LastUsedAt) j["last_used_at"] = base::FormatRFC3339(*u.LastUsedAt);
  auto st = store.GetStorage(ctx, u.StorageID);
  j["storage"] = st ? st->Name : std::string();
  j["available"] = st && db::StampStands(ctx, store, u.TenantID, u.StorageID);
  return j;
}

nlohmann::ordered_json uploaderSetup(std::string_view endpoint, std::string_view name, std::string_view key) {
  auto u = base::ParseURL(endpoint);
  std::string host = u && !u->host.empty() ? u->host : std::string(endpoint);
  nlohmann::ordered_json sharex{{"Version", "17.0.0"},
                                {"Name", std::string(name) + " (" + host + ")"},
                                {"DestinationType", "ImageUploader, TextUploader, FileUploader"},
                                {"RequestMethod", "POST"},
                                {"RequestURL", std::string(endpoint)},
                                {"Headers", {{"Authorization", "Bearer " + std::string(key)}}},
                                {"Body", "MultipartFormData"},
                                {"FileFormName", "file"},
                                {"URL", "{json:url}"},
                                {"ThumbnailURL", "{json:thumbnail_url}"},
                                {"DeletionURL", "{json:deletion_url}"},
                                {"ErrorMessage", "{json:error}"}};
  return nlohmann::ordered_json{
      {"endpoint", std::string(endpoint)},
      {"sharex", std::move(sharex)},
      {"sharex_file", setupFileName(name) + ".sxcu"},
      {"curl", "curl -H \"Authorization: Bearer " + std::string(key) + "\" -F \"file=@<file>\" " + std::string(endpoint)}};
}

void writeUploaderRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (const auto* gone = base::As<filekit::EntryUnavailableError>(err)) {
    kit::WriteError(w, r, 409, "entry_unavailable", {}, {"code", "ENTRY_UNAVAILABLE", "path", gone->path, "reason", gone->reason});
    return;
  }
  scopedops::WriteAIError(w, err);
}

// The optional values of a create or change request.
struct uploaderRequest {
  std::optional<std::string> name, storage, folder, visibility;
  std::optional<int64_t> link_days;
  std::optional<bool> short_link;
};

std::optional<uploaderRequest> parseUploaderRequest(const http::Request& r) {
  auto body = http::ReadBody(const_cast<http::Request&>(r), 64 << 10);
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  uploaderRequest q;
  auto text = [&](const char* k, std::optional<std::string>& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("name", q.name) || !text("storage", q.storage) || !text("folder", q.folder) ||
      !text("visibility", q.visibility)) {
    return std::nullopt;
  }
  if (auto it = j.find("link_days"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    q.link_days = it->get<int64_t>();
  }
  if (auto it = j.find("short_link"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    q.short_link = it->get<bool>();
  }
  return q;
}

size_t uploaderRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += base::DecodeRune(s, i).width;
  return n;
}

}  // namespace

std::string Uploaders::endpoint(const http::Request& r) const {
  std::string base = ops->tenants() ? ops->tenants()->ForAnswer(r) : std::string();
  return std::string(base::TrimRight(base, "/")) + "/api/uploads";
}

std::optional<model::Uploader> Uploaders::own(http::ResponseWriter& w, const http::Request& r) const {
  const model::User* user = auth::UserFrom(r.Context());
  if (user == nullptr) {
    kit::WriteError(w, r, 401, "unauthorized");
    return std::nullopt;
  }
  int64_t id = 0;
  std::string text = r.PathValue("id");
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && text.size() < 19) id = std::stoll(text);
  if (id <= 0) {
    kit::WriteError(w, r, 404, "uploader_not_found");
    return std::nullopt;
  }
  auto u = ops->Store()->GetUploader(r.Context(), id);
  if (!u) {
    if (db::IsNotFound(u.error())) kit::WriteError(w, r, 404, "uploader_not_found");
    else kit::WriteError(w, r, 500, "internal_error");
    return std::nullopt;
  }
  if (u->UserID != user->ID) {
    kit::WriteError(w, r, 404, "uploader_not_found");
    return std::nullopt;
  }
  return *u;
}

namespace {

// The record to save from a request over the stored one (or a new one);
// answers its own refusals.
struct settled {
  model::Uploader u;
  bool clamped = false;
};

std::optional<settled> settle(http::ResponseWriter& w, const http::Request& r, scopedops::AIOps& ops, UploadCore& core,
                              const uploaderRequest& q, const std::optional<model::Uploader>& stored) {
  const base::Context& ctx = r.Context();
  settled out;
  std::string storageName;
  if (stored) {
    out.u = *stored;
    if (auto st = ops.Store()->GetStorage(ctx, stored->StorageID)) storageName = st->Name;
  } else {
    out.u.Visibility = "public";
    out.u.Folder = "uploads";
  }
  auto refuse = [&](int status, std::string_view code, const srvtext::Vars& vars = {}) {
    kit::WriteError(w, r, status, code, vars);
    return std::optional<settled>();
  };
  if (q.name) out.u.Name = std::string(base::TrimSpace(*q.name));
  if (out.u.Name.empty()) return refuse(400, "uploader_name_required");
  if (uploaderRunes(out.u.Name) > kUploaderNameMax) return refuse(400, "uploader_name_too_long", {{"max", "100"}});
  if (q.visibility) {
    std::string v(base::TrimSpace(*q.visibility));
    if (v != "public" && v != "private") return refuse(400, "uploader_visibility_invalid");
    out.u.Visibility = v;
  }
  if (q.link_days) out.u.LinkDays = *q.link_days;
  if (q.short_link) out.u.ShortLink = *q.short_link;
  if (out.u.LinkDays < 0 || out.u.LinkDays > kLinkDaysMax) return refuse(400, "uploader_link_days_invalid", {{"max", "3650"}});
  if (q.storage) storageName = std::string(base::TrimSpace(*q.storage));
  if (q.folder) out.u.Folder = cleanUploadFolder(*q.folder);
  if (storageName.empty()) return refuse(400, "uploader_storage_required");
  auto resolved = ops.resolveStorage(ctx, storageName + "://" + std::string(base::Trim(out.u.Folder, "/")));
  if (!resolved) {
    writeUploaderRefusal(w, r, resolved.error());
    return std::nullopt;
  }
  if (resolved->storage.ReadOnly) return refuse(403, "read_only");
  out.u.StorageID = resolved->storage.ID;
  if (!out.u.Folder.empty()) {
    if (auto made = core.ensureFolder(ctx, resolved->storage, out.u.Folder); !made) {
      writeUploaderRefusal(w, r, made.error());
      return std::nullopt;
    }
  }
  std::string probe = out.u.Folder.empty() ? std::string("upload") : out.u.Folder + "/upload";
  if (auto ok = ops.can(ctx, resolved->storage, probe, "files.create"); !ok) {
    writeUploaderRefusal(w, r, ok.error());
    return std::nullopt;
  }
  if (out.u.Visibility == "public") {
    if (auto refused = shares::PublicLinkRefusal(ctx, ops.acl(), ops.Store().get(), out.u.StorageID, probe, "share.links");
        !refused) {
      if (base::Is(refused.error(), shares::kErrE2EEncrypted)) return refuse(409, "uploader_public_encrypted");
      return refuse(403, "uploader_public_denied");
    }
  }
  auto stamp = db::StorageStamp(ctx, *ops.Store(), out.u.StorageID);
  if (!stamp) return refuse(500, "internal_error");
  out.u.TenantID = *stamp;
  int ceiling = shares::LinkCeilingDays(ctx, ops.Store(), ops.acl());
  if (ceiling > 0 && out.u.LinkDays > ceiling) {
    out.u.LinkDays = ceiling;
    out.clamped = true;
  }
  return out;
}

}  // namespace

void Uploaders::List(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  auto list = ops->Store()->ListUploaders(ctx, user->ID);
  if (!list) return kit::WriteError(w, r, 500, "internal_error");
  std::sort(list->begin(), list->end(), [](const model::Uploader& a, const model::Uploader& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  nlohmann::ordered_json views = nlohmann::ordered_json::array();
  for (const auto& u : *list) views.push_back(uploaderView(ctx, *ops->Store(), u));
  nlohmann::ordered_json out{{"uploaders", std::move(views)},
                             {"endpoint", endpoint(r)},
                             {"link_max_days", shares::LinkCeilingDays(ctx, ops->Store(), ops->acl())},
                             {"may_link_publicly", ops->acl() == nullptr || kit::CallerCan(ctx, ops->acl(), "share.links")},
                             {"may_create", ops->acl() == nullptr || kit::CallerCan(ctx, ops->acl(), "access.api")},
                             {"default_folder", "uploads"},
                             {"storages", ops->RootInfo(ctx).storages},
                             {"short_links_available", ShortLinks ? ShortLinks(r) : false}};
  kit::WriteJSON(w, 200, out);
}

void Uploaders::Create(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteError(w, r, 401, "unauthorized");
  if (!auth::AllowVerb(w, r, "write")) return;
  auto q = parseUploaderRequest(r);
  if (!q) return kit::WriteError(w, r, 400, "bad_json");
  auto s = settle(w, r, *ops, *core, *q, std::nullopt);
  if (!s) return;
  auto key = newPrefixedKey("tvu_");
  if (!key) return kit::WriteError(w, r, 500, "internal_error");
  s->u.UserID = user->ID;
  s->u.KeyHash = hashSecret(*key);
  auto made = ops->Store()->CreateUploader(ctx, s->u);
  if (!made) return kit::WriteError(w, r, 500, "internal_error");
  audit::SetAuditTarget(ctx, std::to_string(made->ID), made->Name);
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"uploader", uploaderView(ctx, *ops->Store(), *made)},
                                           {"key", *key},
                                           {"setup", uploaderSetup(endpoint(r), made->Name, *key)},
                                           {"link_days_clamped", s->clamped}});
}

void Uploaders::Update(http::ResponseWriter& w, http::Request& r) const {
  if (!auth::AllowVerb(w, r, "write")) return;
  auto stored = own(w, r);
  if (!stored) return;
  auto q = parseUploaderRequest(r);
  if (!q) return kit::WriteError(w, r, 400, "bad_json");
  auto s = settle(w, r, *ops, *core, *q, stored);
  if (!s) return;
  const base::Context& ctx = r.Context();
  auto saved = ops->Store()->UpdateUploader(ctx, s->u);
  if (!saved) return kit::WriteError(w, r, 500, "internal_error");
  if (!*saved) return kit::WriteError(w, r, 404, "uploader_not_found");
  auto again = ops->Store()->GetUploader(ctx, stored->ID);
  if (!again) return kit::WriteError(w, r, 500, "internal_error");
  audit::SetAuditTarget(ctx, std::to_string(again->ID), again->Name);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"uploader", uploaderView(ctx, *ops->Store(), *again)},
                                           {"link_days_clamped", s->clamped}});
}

void Uploaders::RotateKey(http::ResponseWriter& w, http::Request& r) const {
  if (!auth::AllowVerb(w, r, "write")) return;
  auto stored = own(w, r);
  if (!stored) return;
  const base::Context& ctx = r.Context();
  auto key = newPrefixedKey("tvu_");
  if (!key) return kit::WriteError(w, r, 500, "internal_error");
  auto set = ops->Store()->SetUploaderKey(ctx, stored->ID, stored->UserID, hashSecret(*key));
  if (!set) return kit::WriteError(w, r, 500, "internal_error");
  if (!*set) return kit::WriteError(w, r, 404, "uploader_not_found");
  auto again = ops->Store()->GetUploader(ctx, stored->ID);
  if (!again) return kit::WriteError(w, r, 500, "internal_error");
  audit::SetAuditTarget(ctx, std::to_string(again->ID), again->Name);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"uploader", uploaderView(ctx, *ops->Store(), *again)},
                                           {"key", *key},
                                           {"setup", uploaderSetup(endpoint(r), again->Name, *key)}});
}

void Uploaders::Delete(http::ResponseWriter& w, http::Request& r) const {
  auto stored = own(w, r);
  if (!stored) return;
  auto gone = ops->Store()->DeleteUploader(r.Context(), stored->ID, stored->UserID);
  if (!gone) return kit::WriteError(w, r, 500, "internal_error");
  if (!*gone) return kit::WriteError(w, r, 404, "uploader_not_found");
  audit::SetAuditTarget(r.Context(), std::to_string(stored->ID), stored->Name);
  w.WriteHeader(204);
}

}  // namespace tavmo::handlers::uploads
