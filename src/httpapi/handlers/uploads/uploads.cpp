// POST /api/uploads and what the upload endpoints share: stored names,
// upload folders, the link forms and the deletion link.
#include "httpapi/handlers/uploads/uploads.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "access/e2epolicy/e2epolicy.h"
#include "content/quota/quota.h"
#include "edge/srvtext/srvtext.h"
#include "kit/pathkey/pathkey.h"
#include "kit/tempfile/tempfile.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/http/multipart.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/content.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/scopedops/ai_errors.h"

namespace tavmo::handlers::uploads {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kUploadMax = 536870912;
constexpr int64_t kUploadBodyMax = kUploadMax + (1 << 20);

std::string uploadSegmentClean(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '"' || c == '\\') c = '_';
  }
  return out;
}

// {code, error: the server text in the caller's language, params}.
void writeUploadError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                      const srvtext::Vars& vars = {}) {
  nlohmann::ordered_json j{{"code", std::string(code)},
                           {"error", srvtext::Text(kit::RequestLang(&r), "server.error." + std::string(code), vars)}};
  if (!vars.empty()) j["params"] = vars;
  kit::WriteJSON(w, status, j);
}

void writeUploadFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (const auto* refused = base::As<e2epolicy::RefusedError>(err)) {
    kit::WriteJSON(w, 403, nlohmann::ordered_json{
                          {"code", "e2e_not_allowed"},
                          {"error", srvtext::Text(kit::RequestLang(&r), "server.e2e.not_allowed." + refused->Reason)}});
    return;
  }
  if (const auto* gone = base::As<filekit::EntryUnavailableError>(err)) {
    kit::WriteError(w, r, 409, "entry_unavailable", {},
               {"code", "ENTRY_UNAVAILABLE", "path", gone->path, "reason", gone->reason});
    return;
  }
  scopedops::WriteAIError(w, err);
}

// The "file" part of an upload form spooled to disk (cut at the upload
// limit plus one byte) and the small text fields asked for.
struct uploadForm {
  std::optional<tempfile::Temp> file;
  std::unique_ptr<tempfile::Remover> remove;
  std::string filename;
  int64_t size = 0;
  std::map<std::string, std::string> fields;
  enum { ok, tooLarge, bad, noSpool } fault = ok;
  std::string detail;
};

uploadForm readUploadForm(http::Request& r, const std::string& spool_dir, std::string_view prefix,
                          const std::set<std::string>& fields) {
  uploadForm f;
  auto fail = [&](decltype(uploadForm::fault) why, std::string detail) {
    f.fault = why;
    f.detail = std::move(detail);
    return std::move(f);
  };
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) return fail(uploadForm::bad, boundary.error().message());
  if (r.content_length > kUploadBodyMax) return fail(uploadForm::tooLarge, "");
  base::LimitReader capped(r.Body(), kUploadBodyMax + 1);
  http::MultipartReader form(capped, *boundary);
  for (;;) {
    auto part = form.NextPart();
    if (!part) return fail(capped.Left() <= 0 ? uploadForm::tooLarge : uploadForm::bad, part.error().message());
    if (*part == nullptr) break;
    std::string name = (*part)->FormName();
    if ((*part)->FileName().empty() && fields.contains(name)) {
      std::string& value = f.fields[name];
      char buf[4096];
      for (;;) {
        auto n = (*part)->Read(buf, sizeof buf);
        if (!n) return fail(uploadForm::bad, n.error().message());
        if (*n == 0) break;
        value.append(buf, *n);
        if (value.size() > 4096) return fail(uploadForm::bad, name + " field too long");
      }
      continue;
    }
    if (name != "file" || f.file) continue;
    auto tmp = tempfile::Create(spool_dir.empty() ? fs::temp_directory_path() : fs::path(spool_dir), prefix, "");
    if (!tmp) return fail(uploadForm::noSpool, tmp.error().message());
    f.remove = std::make_unique<tempfile::Remover>(tmp->Path);
    f.filename = (*part)->FileName();
    base::LimitReader one(**part, kUploadMax + 1);
    auto n = base::Copy(r.Context(), *tmp->File, one);
    (void)tmp->File->Close();
    if (!n) return fail(capped.Left() <= 0 ? uploadForm::tooLarge : uploadForm::bad, n.error().message());
    if (*n > kUploadMax) return fail(uploadForm::tooLarge, "");
    f.size = *n;
    f.file = std::move(*tmp);
  }
  return f;
}

}  // namespace

std::string hashSecret(std::string_view secret) { return crypto::Sha256Hex(secret); }

base::Result<std::string> newPrefixedKey(std::string_view prefix) {
  std::string key = TRY(crypto::RandomToken(32));
  return std::string(prefix) + key;
}

std::string uploaderKeyFrom(const http::Request& r) {
  std::string_view k = base::TrimSpace(r.header.Get("X-Tavmo-Uploader-Key"));
  if (!k.empty()) return std::string(k);
  std::string auth = r.header.Get("Authorization");
  if (auth.size() > 6 && auth.starts_with("Bearer ")) return std::string(base::TrimSpace(auth.substr(7)));
  return "";
}

std::string uploadFilename(std::string_view uploaded) {
  std::string n(uploaded);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  if (size_t slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
  n = std::string(base::TrimSpace(n));
  if (n.empty() || n == "." || n == "/") n = "upload";
  n = uploadSegmentClean(n);
  for (char& c : n) {
    if (c == '/') c = '_';
  }
  auto rnd = crypto::RandomBytes(3);
  std::string hex = rnd ? base::HexEncode(*rnd) : std::string("000000");
  return hex + "-" + n;
}

std::string cleanUploadFolder(std::string_view folder) {
  std::string f(folder);
  for (char& c : f) {
    if (c == '\\') c = '/';
  }
  if (size_t at = f.find("://"); at != std::string::npos) f = f.substr(at + 3);
  std::vector<std::string> kept;
  for (const auto& seg : base::Split(f, "/")) {
    std::string t(base::TrimSpace(seg));
    if (t.empty() || t == "." || t == "..") continue;
    kept.push_back(uploadSegmentClean(t));
  }
  return base::Join(kept, "/");
}

std::string inlineURL(std::string_view url) {
  if (url.empty()) return "";
  return std::string(url) + (url.find('?') == std::string_view::npos ? "?" : "&") + "inline=1";
}

std::string privateFileURL(std::string_view base, std::string_view storage, std::string_view rel) {
  std::string clean(base::Trim(rel, "/"));
  std::string parent = scopedops::AIParent(clean);
  std::string folder = parent.empty() ? std::string(storage) : std::string(storage) + "/" + parent;
  std::vector<std::string> segs;
  for (const auto& s : base::Split(folder, "/")) segs.push_back(base::PathEscape(s));
  return std::string(base::TrimRight(base, "/")) + "/drive/explore?select=" +
         base::QueryEscape(std::string(storage) + "://" + clean) + "#" + base::Join(segs, "/");
}

std::string setupFileName(std::string_view name) {
  std::string out;
  for (unsigned char c : base::TrimSpace(name)) {
    if (c == ' ' || c == '-' || c == '_') {
      out.push_back('-');
    } else if (std::isalnum(c) || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    }
  }
  std::string t(base::Trim(out, "-"));
  return t.empty() ? std::string("tavmo-uploader") : t;
}

base::Status UploadCore::ensureFolder(const base::Context& ctx, const model::Storage& st,
                                      std::string_view folder) const {
  storage::DriverPtr drv = TRY(ops_->resolver()(st.ID));
  std::string prefix;
  for (const auto& seg : base::Split(folder, "/")) {
    if (seg.empty()) continue;
    prefix = prefix.empty() ? std::string(seg) : prefix + "/" + std::string(seg);
    auto obj = drv->Stat(ctx, prefix);
    if (!obj || obj->Kind != storage::KindDir) {
      TRY(ops_->Mkdir(ctx, st.Name + "://" + prefix));
    } else {
      ops_->cacheUpsertDir(ctx, st, prefix);
    }
  }
  return base::Ok();
}

base::Result<std::string> UploadCore::freshName(const base::Context& ctx, const model::Storage& st,
                                                std::string_view folder, std::string_view uploaded) const {
  storage::DriverPtr drv = TRY(ops_->resolver()(st.ID));
  for (int i = 0; i < 8; i++) {
    std::string name = uploadFilename(uploaded);
    std::string path = folder.empty() ? name : std::string(folder) + "/" + name;
    if (!drv->Stat(ctx, path)) return path;
  }
  return base::Fail(base::Error("uploads: no free name for the upload"));
}

base::Result<UploadCore::stored> UploadCore::store(const base::Context& ctx, const model::Storage& st,
                                                   std::string_view folder, std::string_view uploaded,
                                                   base::Reader& body, int64_t size, bool is_public) const {
  std::string dir = cleanUploadFolder(folder);
  if (!dir.empty()) TRY(ensureFolder(ctx, st, dir));
  std::string rel = TRY(freshName(ctx, st, dir, uploaded));
  if (is_public) {
    if (auto refused = shares::PublicLinkRefusal(ctx, ops_->acl(), ops_->Store().get(), st.ID, rel, "share.links"); !refused) {
      if (base::As<shares::LinkRefusal>(refused.error()) != nullptr || base::Is(refused.error(), shares::kErrInsufficientPermission)) {
        return base::Fail(kErrNoPublicLinks);
      }
      return base::Fail(refused.error());
    }
  }
  std::string qualified = st.Name + "://" + std::string(base::Trim(rel, "/"));
  scopedops::AIEntry e = TRY(ops_->WriteStreamOn(ctx, st.ID, qualified, body, size));
  stored s{rel, qualified, base::PathBase(rel), e.mime, 0};
  if (s.mime.empty()) s.mime = filekit::MimeByExt(s.name);
  if (auto n = ops_->Store()->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/" + rel)); n && !n->DeletedAt) {
    s.nodeID = n->ID;
    if (s.mime.empty()) s.mime = n->Mime;
  }
  return s;
}

base::Result<std::string> UploadCore::mintDeletion(const base::Context& ctx, const model::Uploader& u,
                                                   const model::Storage& st, const stored& s,
                                                   std::string_view share_token) const {
  if (s.nodeID == 0) return base::Fail(base::Error("the upload has no catalogue row"));
  std::string token = TRY(crypto::RandomToken(24));
  model::UploadDeletion d;
  d.TokenHash = hashSecret(token);
  d.UserID = u.UserID;
  d.UploaderID = u.ID;
  d.StorageID = st.ID;
  d.NodeID = s.nodeID;
  if (!share_token.empty()) {
    if (auto link = ops_->Store()->GetShareByToken(ctx, share_token)) d.ShareID = link->ID;
  }
  d.TenantID = TRY(db::StorageStamp(ctx, *ops_->Store(), st.ID));
  d.Name = s.name;
  TRY(ops_->Store()->CreateUploadDeletion(ctx, d));
  return ops_->storageBaseURL(ctx, st.ID) + "/x/" + token;
}

std::shared_ptr<Uploads> NewUploads(std::shared_ptr<scopedops::AIOps> ops) {
  auto up = std::make_shared<Uploads>();
  ops->SetOrigin("uploader");
  up->core = std::make_shared<UploadCore>(std::move(ops));
  return up;
}

void Uploads::Upload(http::ResponseWriter& w, http::Request& r) const {
  scopedops::AIOps& ops = core->ops();
  db::Store* store = ops.Store().get();
  std::string key = uploaderKeyFrom(r);
  if (key.empty()) return writeUploadError(w, r, 401, "uploader_key_missing");
  auto up = store->GetUploaderByKey(r.Context(), hashSecret(key));
  if (!up) {
    if (!db::IsNotFound(up.error())) {
      base::DefaultLogger().Error("uploads: key lookup failed", {{"err", up.error()}});
    }
    return writeUploadError(w, r, 401, "uploader_key_unknown");
  }
  auto owner = store->GetUser(r.Context(), up->UserID);
  if (!owner) return writeUploadError(w, r, 401, "uploader_key_unknown");
  if (auth::RefuseBlockedAccount(w, r, store, &*owner)) return;
  base::Context ctx = kit::AsTicketMinter(r.Context(), store, multiTenant, *owner, nullptr);
  if (ops.acl() != nullptr && !kit::CallerCan(ctx, ops.acl(), "access.api")) {
    return writeUploadError(w, r, 403, "uploader_owner_no_keys");
  }
  auto st = store->GetStorage(ctx, up->StorageID);
  bool reachable = st && db::StampStands(ctx, *store, up->TenantID, up->StorageID);
  if (auto scope = kit::ConfinedScope(ctx); scope && !scope->CanAccessStorage(up->StorageID)) reachable = false;
  if (!reachable) return writeUploadError(w, r, 410, "uploader_storage_gone");
  ctx = quota::WithOwner(ctx, owner->ID);

  // The file, spooled to disk with the size limit plus one byte.
  uploadForm form = readUploadForm(r, SpoolDir, "tavmo-upload-", {});
  if (form.fault == uploadForm::tooLarge) return writeUploadError(w, r, 413, "upload_too_large", {{"max_mb", "512"}});
  if (form.fault == uploadForm::noSpool) return writeUploadFailure(w, r, base::Error(form.detail));
  if (form.fault != uploadForm::ok) return writeUploadError(w, r, 400, "upload_bad_form");
  if (!form.file) return writeUploadError(w, r, 400, "upload_file_missing");
  const std::string& filename = form.filename;
  int64_t size = form.size;
  auto body = base::File::Open(form.file->Path);
  if (!body) return writeUploadFailure(w, r, body.error());

  bool pub = up->Visibility == "public";
  auto saved = core->store(ctx, *st, up->Folder, filename, **body, size, pub);
  (void)(*body)->Close();
  if (!saved) {
    if (base::Is(saved.error(), kErrNoPublicLinks)) return writeUploadError(w, r, 403, "uploader_public_denied");
    return writeUploadFailure(w, r, saved.error());
  }
  (void)store->TouchUploader(ctx, up->ID);
  model::AuditEntry a;
  a.UserID = owner->ID;
  a.Action = "uploader.upload";
  a.TargetType = "node";
  a.TargetID = std::to_string(saved->nodeID);
  a.Metadata = model::RawJSON(nlohmann::json{{"target_name", saved->qualified}, {"uploader", up->Name}}.dump());
  a.IP = clientip::Of(r);
  a.CreatedAt = base::Now();
  (void)store->InsertAuditEntry(ctx, a);

  nlohmann::ordered_json reply;
  std::string url, thumb, shareToken;
  if (pub) {
    auto link = ops.CreateShare(ctx, saved->qualified, false, static_cast<int>(up->LinkDays), 0);
    if (!link) return writeUploadFailure(w, r, link.error());
    url = inlineURL(link->url);
    shareToken = link->token;
    if (saved->mime.starts_with("image/")) thumb = url;
  } else {
    url = privateFileURL(ops.storageBaseURL(ctx, st->ID), st->Name, saved->rel);
  }
  if (up->ShortLink && Shorten) {
    if (auto again = store->GetUser(ctx, owner->ID)) {
      if (std::string shortURL = Shorten(ctx, *again, clientip::Of(r), url, shareToken, saved->name); !shortURL.empty()) url = shortURL;
    }
  }
  reply["url"] = url;
  auto deletion = core->mintDeletion(ctx, *up, *st, *saved, shareToken);
  if (!deletion) {
    base::DefaultLogger().Error("uploads: deletion link not made", {{"uploader", up->ID}, {"err", deletion.error()}});
  } else {
    reply["deletion_url"] = *deletion;
  }
  if (!thumb.empty()) reply["thumbnail_url"] = thumb;
  kit::WriteJSON(w, 200, reply);
}

void RegisterUploads(routes::HandlerSet& set, std::shared_ptr<Uploads> up, std::shared_ptr<Uploaders> keys,
                     std::shared_ptr<UploadDelete> del, std::shared_ptr<ShareX> sharex) {
  set.Set("Uploads.Upload", [up](http::ResponseWriter& w, http::Request& r) { up->Upload(w, r); });
  auto bind = [&](const char* action, void (Uploaders::*op)(http::ResponseWriter&, http::Request&) const) {
    set.Set(action, [keys, op](http::ResponseWriter& w, http::Request& r) { ((*keys).*op)(w, r); });
  };
  bind("Uploaders.List", &Uploaders::List);
  bind("Uploaders.Create", &Uploaders::Create);
  bind("Uploaders.Update", &Uploaders::Update);
  bind("Uploaders.RotateKey", &Uploaders::RotateKey);
  bind("Uploaders.Delete", &Uploaders::Delete);
  set.Set("UploadDelete.Page", [del](http::ResponseWriter& w, http::Request& r) { del->Page(w, r); });
  set.Set("UploadDelete.Delete", [del](http::ResponseWriter& w, http::Request& r) { del->Delete(w, r); });
  set.Set("ShareX.Upload", [sharex](http::ResponseWriter& w, http::Request& r) { sharex->Upload(w, r); });
}

void ShareX::Upload(http::ResponseWriter& w, http::Request& r) const {
  w.Header().Set("Deprecation", "true");
  w.Header().Set("Link", "</docs/uploaders>; rel=\"deprecation\"");
  static std::once_flag warned;
  std::call_once(warned, [] {
    base::DefaultLogger().Warn(
        "POST /api/sharex/upload is deprecated and is removed in the next major release: make an uploader (account "
        "settings, Uploaders) and use POST /api/uploads");
  });
  uploadForm form = readUploadForm(r, SpoolDir, "tavmo-sharex-", {"folder"});
  if (form.fault == uploadForm::tooLarge) return kit::WriteErrorText(w, 413, "capture too large");
  if (form.fault == uploadForm::noSpool) return scopedops::WriteAIError(w, base::Error(form.detail));
  if (form.fault != uploadForm::ok) return kit::WriteErrorText(w, 400, "bad multipart: " + form.detail);
  if (!form.file) return kit::WriteErrorText(w, 400, "missing file field");
  std::string folderField = form.fields["folder"];
  const std::string& filename = form.filename;
  int64_t size = form.size;
  const base::Context& ctx = r.Context();
  std::string folder = cleanUploadFolder(folderField);
  if (folder.empty()) folder = defaultDir;
  std::string prefix;
  for (const auto& seg : base::Split(folder, "/")) {
    if (seg.empty()) continue;
    prefix = prefix.empty() ? std::string(seg) : prefix + "/" + std::string(seg);
    auto made = ops->Mkdir(ctx, prefix);
    if (!made && !storage::IsDestinationTaken(made.error()) && !base::Is(made.error(), storage::ErrKindMismatch)) {
      return scopedops::WriteAIError(w, made.error());
    }
  }
  std::string path = folder + "/" + uploadFilename(filename);
  auto body = base::File::Open(form.file->Path);
  if (!body) return scopedops::WriteAIError(w, body.error());
  auto wrote = ops->WriteStreamOn(ctx, 0, path, **body, size);
  (void)(*body)->Close();
  if (!wrote) return scopedops::WriteAIError(w, wrote.error());
  auto link = ops->CreateShare(ctx, path, false, 0, 0);
  if (!link) return scopedops::WriteAIError(w, link.error());
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"url", inlineURL(link->url)}});
}

}  // namespace tavmo::handlers::uploads
