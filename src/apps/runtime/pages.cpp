// App links as visitors and administrators reach them (registry.h): page
// loads, exposed copies, page events, the promised links and locks the job
// runner keeps, the sweep of link folders, and the administration of app
// locks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/appsurface/appsurface.h"
#include "apps/runtime/call_impl.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "base/defer.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "kit/pathkey/pathkey.h"
#include "kit/pluginwire/codec.h"
#include "signin/confine/confine.h"

namespace tavmo::runtime {

namespace fs = std::filesystem;

namespace {

// Compact JSON text; bytes that are not UTF-8 replaced.
std::string pagesDump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

constexpr std::string_view kPageExport = "page_event";

base::Error pageCallErr(std::string_view code, std::string message) {
  return CallError{std::string(code), std::string(kPageExport), std::move(message), std::nullopt}.Err();
}

// A link folder's name: the 32 lower-case hex digits of a token.
bool tokenName(std::string_view name) {
  if (name.size() != 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lowerTrimmed(std::string_view token) {
  std::string t(base::TrimSpace(token));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

}  // namespace

std::vector<PageFileRecord> PageFiles(const model::Share& link) {
  std::vector<PageFileRecord> out;
  if (base::TrimSpace(link.FilesJSON).empty()) return out;
  nlohmann::json j = nlohmann::json::parse(link.FilesJSON, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& f : j) {
    if (!f.is_object()) continue;
    PageFileRecord r;
    r.Ref = f.value("ref", "");
    r.Name = f.value("name", "");
    r.File = f.value("file", "");
    if (auto s = f.find("size"); s != f.end() && s->is_number_integer()) r.Size = s->get<int64_t>();
    r.Mime = f.value("mime", "");
    if (r.Ref.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::string PageFilesJSON(const std::vector<PageFileRecord>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const PageFileRecord& f : files) {
    nlohmann::json j = {{"ref", f.Ref}, {"name", f.Name}, {"file", f.File}, {"size", f.Size}};
    if (!f.Mime.empty()) j["mime"] = f.Mime;
    list.push_back(std::move(j));
  }
  return pagesDump(list);
}

void Registry::SetShares(std::shared_ptr<share::Service> shares) { shares_ = std::move(shares); }

void Registry::SetPublicURL(std::string_view address) { publicBase_ = std::string(base::TrimRight(address, "/")); }

void Registry::SetOrigins(std::function<std::string(const base::Context&, int64_t)> origin) {
  originFor_ = std::move(origin);
}

void Registry::SetCatalogueInput(CatalogueFunc fn) { catalogueInput_ = std::move(fn); }

std::optional<model::Node> Registry::CatalogueInput(const base::Context& ctx, const AppHost& app, int64_t storage_id,
                                                    std::string_view path) const {
  if (!catalogueInput_) return std::nullopt;
  auto node = catalogueInput_(ctx, storage_id, path);
  if (!node) {
    if (app.Log) {
      app.Log->Add("warn", "the document " + std::string(path) + " is not in the catalogue and could not be added: " +
                               node.error().message());
    }
    return std::nullopt;
  }
  if (app.Log) {
    app.Log->Add("info", "catalogued " + std::string(path) + ", which the storage had and the catalogue had not seen yet");
  }
  return *node;
}

std::string Registry::LinkURL(const base::Context& ctx, int64_t storage_id, std::string_view token) const {
  std::string origin = originFor_ ? originFor_(ctx, storage_id) : std::string();
  if (origin.empty()) origin = publicBase_;
  return std::string(base::TrimRight(origin, "/")) + "/s/" + std::string(token);
}

std::string Registry::PagesDir(std::string_view app) const {
  return (fs::path(opts_.Dir) / "pages" / std::string(app)).string();
}

std::string Registry::PageDir(std::string_view app, std::string_view token) const {
  return (fs::path(PagesDir(app)) / std::string(token)).string();
}

std::optional<int64_t> Registry::LinkCeiling(const base::Context& ctx, const Installed& app) const {
  if (!shares_ || !app.Host()->Grants.Has("public_pages")) return std::nullopt;
  return shares_->MaxTTLDays(ctx);
}

void Registry::AuditShareCreate(const base::Context& ctx, const Installed& app, const model::Share& row, bool has_pin,
                                std::string_view output_ref) const {
  nlohmann::json meta = {{"plugin", app.Row.Name}, {"page", row.PageID},     {"node", row.NodeID},
                         {"has_pin", has_pin},     {"expires_at", nullptr}};
  if (row.ExpiresAt) meta["expires_at"] = base::FormatRFC3339(*row.ExpiresAt);
  if (!output_ref.empty()) meta["output"] = std::string(output_ref);
  model::AuditEntry a;
  a.UserID = row.CreatedBy;
  a.Action = "app_plugin.share_create";
  a.TargetType = "share";
  a.TargetID = std::to_string(row.ID);
  a.Metadata = model::RawJSON(pagesDump(meta));
  a.CreatedAt = base::Now();
  (void)opts_.Store->InsertAuditEntry(base::WithoutCancel(ctx), a);
}

// ---- promises the job runner keeps ------------------------------------------------------

void Registry::KeepPromisedShares(const base::Context& ctx, Scope& scope, const Installed& app, int64_t storage_id,
                                  std::string_view ref, std::string_view path) const {
  if (!scope.HasPromises()) return;
  const std::string rel(base::Trim(path, "/"));
  std::optional<model::Node> node;
  if (auto found = opts_.Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + rel))) {
    node = std::move(*found);
  } else {
    // The output is on the storage; its catalogue record may have failed
    // after the write (a failed record is not the write's failure).
    node = CatalogueInput(ctx, scope.App(), storage_id, rel);
  }
  std::vector<PromisedShare> kept = scope.TakePromises(ref);
  if (!node) {
    for (size_t i = 0; i < kept.size(); ++i) {
      app.Log("error", "promised link for " + std::string(ref) + " has no file to point at: " + rel +
                           " is not in the catalogue");
      log_.Error("app-plugins: promised share has no node",
                 {{"plugin", app.Row.Name}, {"ref", std::string(ref)}, {"path", rel}});
    }
    return;
  }
  for (PromisedShare& p : kept) {
    base::Defer dropStage{[&] {
      if (p.Stage.empty()) return;
      std::error_code ec;
      fs::remove_all(p.Stage, ec);
    }};
    p.Opts.NodeID = node->ID;
    if (!shares_) {
      app.Log("error", "promised link for " + std::string(ref) + " could not be opened: no share service");
      continue;
    }
    auto row = shares_->Create(ctx, p.Opts);
    if (!row) {
      app.Log("error", "promised link for " + std::string(ref) + " could not be opened: " + row.error().message());
      log_.Error("app-plugins: promised share was not written",
                 {{"plugin", app.Row.Name}, {"ref", std::string(ref)}, {"err", row.error()}});
      continue;
    }
    std::error_code ec;
    fs::rename(p.Stage, PageDir(app.Row.Name, row->Token), ec);
    if (ec) {
      (void)opts_.Store->DeleteShare(base::WithoutCancel(ctx), row->ID);
      app.Log("error", "promised link for " + std::string(ref) + " could not keep its copies: " + ec.message());
      log_.Error("app-plugins: promised share lost its exposed copies",
                 {{"plugin", app.Row.Name}, {"ref", std::string(ref)}, {"err", ec.message()}});
      continue;
    }
    p.Stage.clear();
    app.Log("info", fmt::format("{} promised for {} is open (share {})", p.Label, ref, row->ID));
    AuditShareCreate(ctx, app, *row, p.HasPIN, ref);
  }
}

void Registry::KeepPromisedLock(const base::Context& ctx, Scope& scope, const Installed& app, int64_t storage_id,
                                std::string_view ref, std::string_view path) const {
  std::optional<model::AppPluginLock> lock = scope.TakePromisedLock(ref);
  if (!lock) return;
  lock->Rel = std::string(base::Trim(path, "/"));
  lock->PathHash = pathkey::Hash(storage_id, "/" + lock->Rel);
  lock->StorageID = storage_id;
  const base::Time now = base::Now();
  if (auto current = opts_.Store->GetAppPluginLock(ctx, storage_id, lock->PathHash);
      current && *current && (*current)->Live(now) && (*current)->PluginID != app.Row.ID) {
    app.Log("error", "promised lock for " + std::string(ref) + " was not taken: " + lock->Rel +
                         " is locked by app " + (*current)->PluginName);
    return;
  }
  if (auto put = opts_.Store->PutAppPluginLock(ctx, *lock); !put) {
    app.Log("error", "promised lock for " + std::string(ref) + " could not be taken: " + put.error().message());
    log_.Error("app-plugins: promised lock was not taken",
               {{"plugin", app.Row.Name}, {"ref", std::string(ref)}, {"err", put.error()}});
    return;
  }
  app.Log("info", "locked " + lock->Rel + " " +
                      (lock->Until ? "until " + base::FormatRFC3339(*lock->Until) : std::string("until it is lifted")) +
                      " (promised for " + std::string(ref) + ")");
}

// ---- visitors ---------------------------------------------------------------------------

base::Result<LoadedPage> Registry::LoadPage(const base::Context& ctx, std::string_view token) const {
  const std::string t = lowerTrimmed(token);
  if (t.empty()) return base::Fail(kErrPageNotFound);
  auto row = opts_.Store->GetShareByToken(ctx, t);
  if (!row || row->PluginID <= 0 || row->PageID.empty()) return base::Fail(kErrPageNotFound);
  LoadedPage page{*row, std::nullopt};
  if (row->RevokedAt || row->IsExpired(base::Now())) return base::Fail(kErrPageGone);
  page.App = ByID(row->PluginID);
  if (!page.App || (*page.App)->State().Word != kStateRunning) return base::Fail(kErrPageGone);
  return page;
}

std::optional<pluginwire::Text> Registry::PageTitle(const model::Share& link) const {
  if (link.PluginID <= 0) return std::nullopt;
  auto app = ByID(link.PluginID);
  if (!app) return std::nullopt;
  for (const pluginwire::PublicPage& p : (*app)->Manifest.PublicPages) {
    if (p.ID == link.PageID) return p.Label;
  }
  return std::nullopt;
}

base::Result<OpenedPageFile> Registry::PageFile(const model::Share& link, std::string_view ref) const {
  auto app = ByID(link.PluginID);
  if (!app) return base::Fail(kErrPageNotFound);
  for (const PageFileRecord& f : PageFiles(link)) {
    if (f.Ref != ref) continue;
    if (f.File.empty() || SafeName(f.File) != f.File) return base::Fail(kErrPageNotFound);
    const std::string path = (fs::path(PageDir((*app)->Row.Name, link.Token)) / f.File).string();
    auto body = base::File::Open(path);
    if (!body) return base::Fail(kErrPageNotFound);
    OpenedPageFile out{f, std::move(*body), {}};
    std::error_code ec;
    auto when = fs::last_write_time(path, ec);
    if (!ec) {
      out.ModTime = std::chrono::time_point_cast<base::Time::duration>(
          std::chrono::file_clock::to_sys(when));
    }
    return out;
  }
  return base::Fail(kErrPageNotFound);
}

std::pair<int64_t, std::string> Registry::PageAnchor(const base::Context& ctx, const model::Share& link) const {
  if (link.NodeID <= 0) return {0, ""};
  auto node = opts_.Store->GetNode(ctx, link.NodeID);
  if (!node) return {0, ""};
  return {node->StorageID, std::string(base::TrimLeft(node->Path, "/"))};
}

namespace {

// Holds a scope to the root the link recorded.
void holdToLink(Scope& scope, const model::Share& link, std::string_view storage_name) {
  if (link.AppRoot.empty()) return;
  std::optional<confine::Root> root = confine::parseRoot(link.AppRoot);
  scope.Root = root ? *root : confine::Root{"", "", true};
  scope.RootStorage = std::string(storage_name);
}

}  // namespace

bool Registry::LinkHolds(const base::Context& ctx, const model::Share& link, int64_t storage_id,
                         std::string_view path) const {
  if (link.AppRoot.empty()) return true;
  std::optional<confine::Root> root = confine::parseRoot(link.AppRoot);
  if (!root) return false;
  std::string name = StorageName(ctx, storage_id);
  if (name.empty()) return false;
  return confine::Within(*root, name, base::Trim(path, "/"));
}

base::Result<pluginwire::Surface> Registry::PageEvent(const base::Context& ctx, model::Share& link,
                                                      const InstalledPtr& app, std::string_view visitor_ip,
                                                      pluginwire::ViewEventInput in) const {
  auto running = app->Running();
  if (!running) return base::Fail(running.error());
  auto place = TRY(EnterCall(*app->Host(), ctx));
  running = app->Running();
  if (!running) return base::Fail(running.error());
  CompiledPtr module = *running;

  auto [storageID, anchor] = PageAnchor(ctx, link);
  ScopeOptions so;
  so.App = app->Host();
  so.StorageID = storageID;
  so.Locale = in.Context.Locale;
  so.Writable = false;
  ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
  base::Defer closing{[&] { scope->Close(); }};
  scope->Page = link;
  std::string storageName = storageID > 0 ? StorageName(ctx, storageID) : std::string();
  scope->StorageName = storageName;
  holdToLink(*scope, link, storageName);
  if (!anchor.empty()) {
    int64_t size = 0;
    std::string mime;
    if (auto node = opts_.Store->GetNode(ctx, link.NodeID)) {
      size = node->Size;
      mime = node->Mime;
    }
    scope->AddInput(anchor, size, mime);
  }
  const std::string folder = PageDir(app->Row.Name, link.Token);
  for (const PageFileRecord& f : PageFiles(link)) {
    if (f.File.empty() || SafeName(f.File) != f.File) continue;
    scope->AddPublic(f.Ref, f.Name, f.Size, f.Mime, (fs::path(folder) / f.File).string());
  }
  if (in.Event == "open") {
    if (opts_.Store->IncrementShareVisit(base::WithoutCancel(ctx), link.ID)) {
      link.VisitCount++;
      if (scope->Page) scope->Page->VisitCount = link.VisitCount;
    }
  }
  in.ViewID = link.PageID;
  nlohmann::json state = nlohmann::json::parse(base::TrimSpace(link.StateJSON).empty() ? "{}" : link.StateJSON,
                                               nullptr, false);
  if (!state.is_object()) state = nlohmann::json::object();
  pluginwire::CallContext cc;
  cc.Inputs = scope->Inputs();
  cc.Locale = in.Context.Locale;
  cc.Settings = PublicSettings(ctx, *app);
  cc.Engines = Engines(ctx);
  cc.ShareMaxTTLDays = LinkCeiling(ctx, *app);
  in.Context = std::move(cc);
  if (!in.Data->is_object()) in.Data = nlohmann::json::object();
  in.Data["page"] = {{"subject", link.Subject},
                     {"state", std::move(state)},
                     {"visits", link.VisitCount},
                     {"visitor_ip", std::string(visitor_ip)}};
  auto answer = TRY(module->Call(WithScope(ctx, scope), kPageExport, pluginwire::Encode(in)));
  auto surface = pluginwire::Decode<pluginwire::Surface>(answer, pluginwire::Mode::kLenient);
  if (!surface) return base::Fail(pageCallErr(kPluginError, "page_event returned malformed JSON"));
  appsurface::SanitizeSurface(&*surface);
  surface->Open.reset();
  return std::move(*surface);
}

// ---- the page sweep ---------------------------------------------------------------------

int64_t Registry::SweepPages(const base::Context& ctx) const {
  const fs::path pages = fs::path(opts_.Dir) / "pages";
  const auto cutoff = fs::file_time_type::clock::now() - kStagingKeep;
  const base::Time now = base::Now();
  int64_t removed = 0;
  std::error_code ec;
  for (const auto& appDir : fs::directory_iterator(pages, ec)) {
    std::error_code kind;
    if (!appDir.is_directory(kind)) continue;
    std::error_code listed;
    for (const auto& e : fs::directory_iterator(appDir.path(), listed)) {
      if (ctx.Done()) return removed;
      std::error_code k;
      if (!e.is_directory(k)) continue;
      const std::string name = e.path().filename().string();
      bool drop = false;
      if (tokenName(name)) {
        auto row = opts_.Store->GetShareByToken(ctx, name);
        if (!row) {
          // Only a missing row lets the folder go: a store that cannot be
          // read now keeps it for a later sweep.
          drop = base::Is(row.error(), db::ErrNotFound);
        } else {
          drop = row->RevokedAt.has_value() || row->IsExpired(now);
        }
      } else if (name.starts_with("new-")) {
        std::error_code age;
        auto when = fs::last_write_time(e.path(), age);
        drop = !age && when < cutoff;
      }
      if (!drop) continue;
      std::error_code rm;
      fs::remove_all(e.path(), rm);
      if (!rm) removed++;
    }
  }
  if (removed > 0) log_.Info("app-plugins: swept public link files", {{"removed", removed}});
  return removed;
}

// ---- app locks for administrators -------------------------------------------------------

base::Result<std::vector<model::AppPluginLock>> Registry::Locks(const base::Context& ctx, int64_t storage_id) const {
  auto all = TRY(opts_.Store->ListAppPluginLocks(ctx, storage_id));
  const base::Time now = base::Now();
  std::vector<model::AppPluginLock> live;
  for (model::AppPluginLock& l : all) {
    if (l.Live(now)) live.push_back(std::move(l));
  }
  return live;
}

base::Result<bool> Registry::Unlock(const base::Context& ctx, int64_t storage_id, std::string_view path) const {
  const std::string rel(base::Trim(path, "/"));
  const std::string hash = pathkey::Hash(storage_id, "/" + rel);
  auto current = TRY(opts_.Store->GetAppPluginLock(ctx, storage_id, hash));
  if (!current) return false;
  TRY(opts_.Store->DeleteAppPluginLock(ctx, storage_id, hash));
  if (auto app = ByID(current->PluginID)) (*app)->Log("warn", "lock on " + rel + " lifted by an administrator");
  return true;
}

std::string Registry::StorageName(const base::Context& ctx, int64_t storage_id) const {
  if (storage_id <= 0) return {};
  auto st = opts_.Store->GetStorage(ctx, storage_id);
  return st ? st->Name : std::string();
}

}  // namespace tavmo::runtime
