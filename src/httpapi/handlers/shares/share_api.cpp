#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "content/notify/event.h"
#include "content/writepath/writepath.h"
#include "content/thumb/pipeline.h"
#include "backends/storage/storage.h"
#include "kit/syspath/syspath.h"
#include "kit/pathkey/pathkey.h"
#include "kit/tenant/tenant.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/comments_handlers.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/kit/access.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/file_events.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::shares {

namespace {

constexpr int64_t kShareBodyLimit = 1 << 20;

nlohmann::json optTime(const std::optional<base::Time>& t) {
  return t ? nlohmann::json(base::FormatRFC3339(*t)) : nlohmann::json(nullptr);
}
nlohmann::json optInt(const std::optional<int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

bool shareOutsideScope(const base::Context& ctx, db::Store* store, const model::Node& n) {
  auto scope = tenant::FromContext(ctx);
  if (scope && !scope->IsSupertenant && !scope->CanAccessStorage(n.StorageID)) return true;
  return !fm::RootAllows(ctx, store, n.StorageID, n.Path);
}

std::string shellQuoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }
std::string powershellQuoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

}  // namespace

void Share::AttachACL(std::shared_ptr<acl::Resolver> access) {
  ACL = std::move(access);
  kitACL = ACL ? kit::NewACLOver(ACL) : nullptr;
}

std::shared_ptr<Share> NewShare(std::shared_ptr<share::Service> svc, std::shared_ptr<db::Store> store,
                                kit::StorageResolverFunc drivers, std::string_view public_url) {
  auto h = std::make_shared<Share>();
  h->Service = std::move(svc);
  h->Store = store;
  h->StorageResolver = std::move(drivers);
  h->PublicURL = std::string(base::TrimRight(public_url, "/"));
  h->Tenants = tenanturl::Resolver(std::make_shared<tenanturl::StoreOver<db::Store>>(store), h->PublicURL, false);
  return h;
}

void RegisterShare(routes::HandlerSet& set, std::shared_ptr<Share> h) {
  auto bind = [&](const char* action, void (Share::*op)(http::ResponseWriter&, http::Request&) const) {
    set.Set(action, [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); });
  };
  bind("Share.HandleCreate", &Share::HandleCreate);
  bind("Share.HandleList", &Share::HandleList);
  bind("Share.HandleDelete", &Share::HandleDelete);
  bind("Share.HandleMetadata", &Share::HandleMetadata);
  bind("Share.HandleDownload", &Share::HandleDownload);
  bind("Share.HandleBrowseFile", &Share::HandleBrowseFile);
  bind("Share.HandleFolderPage", &Share::HandleFolderPage);
}

std::optional<nlohmann::ordered_json> DownloadCommandFor(std::string_view url, std::string_view pin,
                                                        std::string_view name, bool folder) {
  std::string address(base::TrimSpace(url));
  if (address.empty()) return std::nullopt;
  base::Values q;
  if (!pin.empty()) q.Set("pin", std::string(pin));
  if (folder) q.Set("zip", "wait");
  if (std::string enc = q.Encode(); !enc.empty())
    address += (address.find('?') == std::string::npos ? "?" : "&") + enc;
  std::string file(base::TrimSpace(name));
  if (folder && !file.empty()) file += ".zip";
  nlohmann::ordered_json j;
  if (!file.empty()) {
    j["curl"] = "curl -fSL -o " + shellQuoted(file) + " " + shellQuoted(address);
    j["powershell"] =
        "Invoke-WebRequest -UseBasicParsing -Uri " + powershellQuoted(address) + " -OutFile " + powershellQuoted(file);
  } else {
    j["curl"] = "curl -fSL -OJ " + shellQuoted(address);
    j["powershell"] = "Invoke-WebRequest -UseBasicParsing -Uri " + powershellQuoted(address) + " -OutFile " +
                      powershellQuoted("download");
  }
  return j;
}

void writePINLengthRefusal(http::ResponseWriter& w, const http::Request& r) {
  std::string lang = kit::RequestLang(r);
  kit::WriteJSON(w, 400,
            nlohmann::json{{"error", "pin_length"},
                           {"pin_min", share::kPinMin},
                           {"pin_max", share::kPinMax},
                           {"message", srvtext::Text(lang, "server.share.pin_length", {{"min", "4"}, {"max", "12"}})}});
}

std::string Share::linkURL(const http::Request& r, const model::Share& link) const {
  return Tenants.ForAnswer(r) + (link.IsDrop() ? "/d/" : "/s/") + link.Token;
}

base::Result<int64_t> Share::resolveNodeIDFromPath(const base::Context& ctx, std::string_view text) const {
  std::string name;
  std::string path(text);
  bool named = false;
  if (auto at = text.find("://"); at != std::string_view::npos) {
    name = std::string(text.substr(0, at));
    path = std::string(text.substr(at + 3));
    named = true;
  }
  path = std::string(base::Trim(path, "/"));
  auto storages = TRY(callerfs::TenantStorages(ctx, *Store));
  if (storages.empty()) return base::Fail("no storages configured");
  const model::Storage* st = nullptr;
  if (!named) {
    st = &storages.front();
  } else {
    for (const auto& s : storages)
      if (s.Name == name) st = &s;
  }
  if (st == nullptr) return base::Fail(base::Errorf("unknown adapter: {}", name));
  std::string clean = base::CleanPath("/" + path);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean.empty()) return base::Fail("share target path is empty");
  auto n = Store->GetNodeByPath(ctx, st->ID, pathkey::Hash(st->ID, clean));
  if (!n) return base::Fail(base::Errorf("file not found: {}", text));
  return n->ID;
}

std::optional<model::Node> Share::catalogueForShare(const http::Request& r, std::string_view text) const {
  const base::Context& ctx = r.Context();
  auto [name, raw] = fm::SplitAdapterPath(base::ReplaceAll(text, "\\", "/"));
  std::string clean = base::CleanPath("/" + raw);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (name.empty() || clean.empty()) return std::nullopt;
  auto storages = callerfs::TenantStorages(ctx, *Store);
  if (!storages) return std::nullopt;
  const model::Storage* st = nullptr;
  for (const auto& s : *storages)
    if (s.Name == name) st = &s;
  if (st == nullptr || !fm::RootAllowsIn(ctx, st, clean)) return std::nullopt;
  if (kitACL && !fm::ACLAllowID(ctx, kitACL.get(), Store.get(), st->ID, clean, kit::kLevelEditor)) return std::nullopt;
  writepath::Syncer syncer;
  syncer.Store = Store;
  syncer.Index = Index;
  syncer.Thumbs = Thumbs;
  syncer.Origin = "manager";
  syncer.Resolver = StorageResolver;
  auto node = fm::CatalogueOnDemand(ctx, Store.get(), StorageResolver, &syncer, st->ID, clean);
  if (!node) return std::nullopt;
  return *node;
}

void Share::HandleCreate(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto body = http::ReadBody(r, kShareBodyLimit);
  nlohmann::json req = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (!body || req.is_discarded() || !req.is_object()) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto str = [&](const char* k) { return req.contains(k) && req[k].is_string() ? req[k].get<std::string>() : ""; };
  auto num = [&](const char* k) -> int64_t {
    return req.contains(k) && req[k].is_number_integer() ? req[k].get<int64_t>() : 0;
  };
  int64_t nodeID = num("node_id");
  std::string path = str("path");
  std::string kind = str("kind") == "drop" ? "drop" : "download";
  if (nodeID == 0 && !path.empty()) {
    auto id = resolveNodeIDFromPath(ctx, path);
    if (id) {
      nodeID = *id;
    } else if (auto n = catalogueForShare(r, path)) {
      nodeID = n->ID;
    } else {
      kit::WriteErrorText(w, 404, id.error().message());
      return;
    }
  }
  if (nodeID == 0) {
    kit::WriteErrorText(w, 400, "missing path or node_id");
    return;
  }
  auto node = Store->GetNode(ctx, nodeID);
  if (!node || shareOutsideScope(ctx, Store.get(), *node)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  auto st = Store->GetStorage(ctx, node->StorageID);
  if (st && fm::RefuseUnavailableNode(w, r, Store.get(), &*st, &*node)) return;
  if (auto refusal = PublicLinkRefusal(ctx, kitACL.get(), Store.get(), node->StorageID, node->Path,
                                       kind == "drop" ? "share.upload_links" : "share.links");
      !refusal) {
    writeLinkRefusal(w, r, refusal.error());
    return;
  }
  if (kind == "drop" && node->Type != "dir") {
    kit::WriteErrorText(w, 400, "drop links require a folder target");
    return;
  }
  share::CreateOpts o;
  o.NodeID = nodeID;
  o.PIN = str("pin");
  std::string generated;
  if (o.PIN.empty() && req.value("password", false) == true) {
    o.PIN = RandomPIN(8);
    generated = o.PIN;
  }
  if (const auto* u = auth::UserFrom(ctx)) o.CreatedBy = u->ID;
  o.CreatedVia = auth::TokenUserFrom(ctx);
  std::optional<base::Time> requested;
  if (std::string at = str("expires_at"); !at.empty()) {
    auto t = base::ParseRFC3339(at);
    if (!t) {
      kit::WriteErrorText(w, 400, "bad expires_at");
      return;
    }
    requested = *t;
  } else if (int64_t in = num("expires_in"); in > 0) {
    requested = base::Now() + std::chrono::seconds(in);
  }
  o.ExpiresAt = requested;
  if (int64_t m = num("max_downloads"); m > 0) o.MaxDownloads = m;
  if (kind == "drop") {
    o.Kind = "drop";
    if (int64_t m = num("max_uploads"); m > 0) o.MaxUploads = m;
    if (req.contains("drop_settings") && !req["drop_settings"].is_null()) o.DropSettings = req["drop_settings"].dump();
  }
  if (std::string byRole = ApplyLinkPolicy(o, LinkSettings(ctx, ACL.get()), base::Now()); !byRole.empty())
    generated = byRole;
  auto made = Service->Create(ctx, o);
  if (!made) {
    if (base::Is(made.error(), share::ErrPINLength)) {
      writePINLengthRefusal(w, r);
      return;
    }
    kit::WriteErrorText(w, 500, made.error().message());
    return;
  }
  const model::Share& s = *made;
  bool clamped = s.ExpiresAt != requested;
  std::string url = linkURL(r, s);
  nlohmann::json command = nullptr;
  if (!s.IsDrop()) {
    if (auto c = DownloadCommandFor(url, o.PIN, node->Name, node->Type == "dir")) command = *c;
  }

  notify::Event e;
  e.Event = "share.created";
  e.Body = node->Path;
  e.Meta = {{"kind", s.Kind}, {"has_pin", !s.PinHash.empty()}};
  e.Share = {{"token", s.Token}, {"path", node->Path}};
  std::string trimmed(base::TrimSpace(s.Token));
  e.Target = model::NotificationTarget{};
  e.Target->Kind = trimmed.empty() ? "none" : "share";
  e.Target->ID = trimmed;
  e.Node = notify::NodeRef{node->StorageID, node->Path, node->Name, node->Size};
  kit::EmitFileEvent(ctx, std::move(e));

  warmFolderThumbs(*node);
  audit::SetAuditTarget(ctx, std::to_string(s.ID), node->Path);

  nlohmann::ordered_json inner;
  inner["id"] = s.ID;
  inner["uuid"] = s.Token;
  inner["token"] = s.Token;
  inner["url"] = url;
  if (!s.Kind.empty()) inner["kind"] = s.Kind;
  if (!node->Path.empty()) inner["path"] = node->Path;
  if (!node->Name.empty()) inner["filename"] = node->Name;
  inner["has_pin"] = !s.PinHash.empty();
  if (!generated.empty()) inner["password_pin"] = generated;
  if (s.ExpiresAt) inner["expires_at"] = base::FormatRFC3339(*s.ExpiresAt);
  if (clamped) inner["expiry_clamped"] = true;
  if (s.MaxDownloads) inner["max_downloads"] = *s.MaxDownloads;
  if (!s.IsDrop()) inner["download_command"] = command;
  nlohmann::ordered_json out;
  out["share"] = inner;
  out["id"] = s.ID;
  out["token"] = s.Token;
  out["url"] = url;
  out["kind"] = s.Kind;
  out["has_pin"] = !s.PinHash.empty();
  out["expires_at"] = optTime(s.ExpiresAt);
  out["expiry_clamped"] = clamped;
  out["max_downloads"] = optInt(s.MaxDownloads);
  out["download_command"] = command;
  kit::WriteJSON(w, 200, out);
}

void Share::HandleList(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  int64_t nodeID = fm::ParseID(r.QueryValue("node_id")).value_or(0);
  auto empty = [&] { kit::WriteJSON(w, 200, nlohmann::json{{"shares", nlohmann::json::array()}}); };
  if (nodeID == 0) {
    std::string path = r.QueryValue("path");
    if (path.empty()) {
      kit::WriteErrorText(w, 400, "missing path or node_id");
      return;
    }
    auto id = resolveNodeIDFromPath(ctx, path);
    if (!id) return empty();
    nodeID = *id;
  }
  auto node = Store->GetNode(ctx, nodeID);
  if (!node || shareOutsideScope(ctx, Store.get(), *node)) return empty();
  if (kitACL && !fm::ACLAllowID(ctx, kitACL.get(), Store.get(), node->StorageID, node->Path, kit::kLevelEditor)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  auto links = Store->ListSharesByNode(ctx, nodeID);
  if (!links) {
    kit::WriteErrorText(w, 500, links.error().message());
    return;
  }
  const model::User* u = auth::UserFrom(ctx);
  base::Time now = base::Now();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : *links) {
    if (s.ExpiresAt && !(*s.ExpiresAt > now)) continue;
    if (u != nullptr && u->Role != "admin" && (!s.CreatedBy || *s.CreatedBy != u->ID)) continue;
    nlohmann::ordered_json e;
    e["uuid"] = std::to_string(s.ID);
    e["url"] = linkURL(r, s);
    e["kind"] = s.Kind;
    e["expires_at"] = optTime(s.ExpiresAt);
    e["max_downloads"] = optInt(s.MaxDownloads);
    e["downloads"] = s.DownloadCount;
    e["created_at"] = base::FormatRFC3339(s.CreatedAt);
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json out;
  out["shares"] = std::move(list);
  kit::WriteJSON(w, 200, out);
}

base::Status Share::ShareRevokeRefusal(const base::Context& ctx, const model::Share& link) const {
  return handlers::shares::ShareRevokeRefusal(ctx, Store.get(), link);
}

base::Status ShareRevokeRefusal(const base::Context& ctx, db::Store* store, const model::Share& link) {
  const model::User* u = auth::UserFrom(ctx);
  if (u == nullptr) return base::Fail("forbidden: not your share");
  auto scope = tenant::FromContext(ctx);
  bool tenantBound = scope && !scope->IsSupertenant;
  auto root = fm::CallerRoot(ctx);
  if (tenantBound || root) {
    auto n = store->GetNode(ctx, link.NodeID);
    if (!n) return base::Fail("share not found");
    if (tenantBound && !scope->CanAccessStorage(n->StorageID)) return base::Fail("share not found");
    if (root && !root->Within(fm::RootStorageName(ctx, store, n->StorageID), acl::CleanRel(n->Path)))
      return base::Fail("share not found");
  }
  if (u->Role == "admin" || (link.CreatedBy && *link.CreatedBy == u->ID)) return base::Ok();
  return base::Fail("forbidden: not your share");
}

void Share::HandleDelete(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto id = fm::ParseID(PathParam(r, "id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  if (auth::UserFrom(ctx) == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return;
  }
  auto link = Store->GetShareByID(ctx, *id);
  if (!link) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (auto refusal = ShareRevokeRefusal(ctx, *link); !refusal) {
    kit::WriteErrorText(w, refusal.error().message() == "share not found" ? 404 : 403,
                   refusal.error().message() == "share not found" ? "not found" : "forbidden");
    return;
  }
  if (auto st = Store->RevokeShare(ctx, *id); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  appLinkEnded(ctx, *link, "revoked");
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
}

namespace {

constexpr int kWarmThumbLimit = 500;
constexpr int64_t kWarmThumbMaxBytes = 64LL << 20;

// Generates missing thumbnails of the catalogued pictures below dir, depth
// first; false once the walk must stop.
bool warmThumbsBelow(const base::Context& ctx, storage::Driver& drv, db::Store& store, thumb::Pipeline& thumbs,
                     int64_t storage_id, const std::string& dir, int& made) {
  auto entries = drv.List(ctx, dir);
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (made >= kWarmThumbLimit || ctx.Done()) return false;
    if (syspath::IsName(e.Name)) continue;
    std::string path = std::string(base::TrimRight(dir, "/")) + "/" + e.Name;
    if (e.Kind == "dir") {
      if (!warmThumbsBelow(ctx, drv, store, thumbs, storage_id, path, made)) return false;
      continue;
    }
    if (share::ClassifyEntry(e.Name, false) != "image" || e.Size > kWarmThumbMaxBytes) continue;
    std::string p = writepath::NormalizePath(path);
    auto n = store.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, p));
    if (!n || n->Type != "file") continue;
    auto t = store.GetThumbnail(ctx, n->ID);
    if (t && t->State == "ready") continue;
    if (thumbs.GenerateThumb(ctx, *n)) ++made;
  }
  return true;
}

}  // namespace

void Share::warmFolderThumbs(const model::Node& node) const {
  if (!Thumbs || !Store || node.Type != "dir" || !StorageResolver) return;
  auto drv = StorageResolver(node.StorageID);
  if (!drv || !*drv) return;
  std::thread([drv = *drv, store = Store, thumbs = Thumbs, node] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(30));
    int made = 0;
    (void)warmThumbsBelow(ctx, *drv, *store, *thumbs, node.StorageID, node.Path, made);
    cancel();
  }).detach();
}

void Share::appLinkEnded(const base::Context& ctx, const model::Share& link, std::string_view reason) const {
  if (!Apps || link.PluginID <= 0) return;
  Apps->WakeSoon(ctx, link.PluginID,
                 "one of its links (share " + std::to_string(link.ID) + ") was " + std::string(reason) + " from Shares");
}

void Share::HandleMetadata(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  auto link = linkAt(ctx, Store.get(), PathParam(r, "token"), model::ShareDoor);
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
  w.Header().Set("Cache-Control", "no-store");
  if (!link || link->IsApp()) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (link->IsExpired(base::Now())) {
    kit::WriteErrorText(w, 410, "expired");
    return;
  }
  if (!linkCreatorAllows(ctx, ACL.get(), Store.get(), *link, Tenants.MultiTenant)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  nlohmann::ordered_json out;
  out["requires_pin"] = !link->PinHash.empty();
  out["expires_at"] = optTime(link->ExpiresAt);
  out["download_count"] = link->DownloadCount;
  out["max_downloads"] = optInt(link->MaxDownloads);
  if (auto node = Store->GetNode(ctx, link->NodeID)) {
    if (shareUnlocked(Service.get(), r, &*link)) {
      out["filename"] = node->Name;
      out["size"] = node->Size;
      out["mime"] = node->Mime;
      out["is_directory"] = node->Type == "dir";
    }
    if (link->MaxDownloads) out["downloads_remaining"] = std::max<int64_t>(0, *link->MaxDownloads - link->DownloadCount);
  }
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::shares
