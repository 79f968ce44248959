// The public routes of app page links: page events sent to the plug-in
// (and jobs it asks for, started as the link's creator) and the files a
// page exposes.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "edge/clientip/clientip.h"
#include "edge/httpx/httpx.h"
#include "kit/pluginwire/codec.h"
#include "lib/crypto/random.h"
#include "lib/http/content.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/public_api.h"
#include "httpapi/handlers/shares/publicpage.h"

namespace tavmo::handlers::shares {
namespace {

constexpr int64_t kEventBodyLimit = 1 << 20;
constexpr size_t kJobParamsLimit = 65536;
constexpr std::string_view kCreatorText =
    "this link can no longer be used: the person who sent it can no longer start this step on the document - please "
    "ask them for a new link";
constexpr std::string_view kReservedParams[] = {"__output", "page_token_hash", "share_id", "__root"};

void pageHeaders(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
}

void pageError(http::ResponseWriter& w, int status, std::string_view error, std::string_view message = {}) {
  nlohmann::ordered_json j{{"error", std::string(error)}};
  if (!message.empty()) j["message"] = std::string(message);
  kit::WriteJSON(w, status, j);
}

// 32 lower-case hex digits from 16 random bytes.
base::Result<std::string> newJobID() { return base::HexEncode(TRY(crypto::RandomBytes(16))); }

std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

std::optional<kit::AppPage> PublicAPI::loadApp(http::ResponseWriter& w, const http::Request& r) const {
  if (!Apps) {
    pageError(w, 404, "not_found");
    return std::nullopt;
  }
  auto page = Apps->LoadPage(r.Context(), PathParam(r, "token"));
  if (!page) {
    if (base::Is(page.error(), kit::kErrPageGone)) {
      pageError(w, 410, "gone");
    } else {
      pageError(w, 404, "not_found");
    }
    return std::nullopt;
  }
  if (!linkCreator(r.Context(), Store.get(), &page->Link).second) {
    pageError(w, 410, "gone");
    return std::nullopt;
  }
  return std::move(*page);
}

void PublicAPI::Event(http::ResponseWriter& w, http::Request& r) const {
  pageHeaders(w);
  auto link = loadShare(w, r, false);
  if (!link) return;
  if (!link->IsApp()) return pageError(w, 404, "not_found");
  if (!shareUnlocked(Service.get(), r, &*link)) return pageError(w, 401, "pin_required");
  auto page = loadApp(w, r);
  if (!page) return;

  auto body = http::ReadBody(r, kEventBodyLimit);
  if (!body) return pageError(w, 400, "bad json");
  kit::ViewEventInput in;
  if (!base::TrimSpace(*body).empty()) {
    nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) return pageError(w, 400, "bad json");
    auto field = [&](const char* k, nlohmann::json::value_t type, nlohmann::json& out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (it->type() != type) return false;
      out = *it;
      return true;
    };
    nlohmann::json event, action;
    if (!field("state", nlohmann::json::value_t::object, *in.State) ||
        !field("data", nlohmann::json::value_t::object, *in.Data) ||
        !field("event", nlohmann::json::value_t::string, event) ||
        !field("action_id", nlohmann::json::value_t::string, action)) {
      return pageError(w, 400, "bad json");
    }
    if (event.is_string()) in.Event = event.get<std::string>();
    if (action.is_string()) in.ActionID = action.get<std::string>();
  }
  if (in.Event.empty()) in.Event = "open";
  in.Context.Locale = kit::PublicLocale(&r, DefaultLocale);
  std::string client = clientip::Of(r);

  auto fetch = [&]() -> base::Result<kit::Surface> {
    kit::ViewEventInput change = in;
    change.Event = "change";
    return Apps->PageEvent(r.Context(), *page, client, change);
  };
  // The values a page submits are judged when a judge is wired.
  if (Surfaces) {
    auto go = Surfaces->Gate(w, in.Context.Locale, in.Event, *in.State, *in.Data, fetch);
    if (!go) return kit::WriteAppCallFailure(w, r, go.error());
    if (!*go) return;
  }

  auto surface = Apps->PageEvent(r.Context(), *page, client, in);
  if (!surface) return kit::WriteAppCallFailure(w, r, surface.error());
  if (auto job = kit::SurfaceJob(*surface)) return enqueueAsCreator(w, r, *page, *job);
  if (Surfaces) Surfaces->Mark(in.Event, *surface, *in.Data, in.Context.Locale);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"surface", pluginwire::ToJSON(*surface)}});
}

void PublicAPI::enqueueAsCreator(http::ResponseWriter& w, const http::Request& r, const kit::AppPage& page,
                                 const kit::JobRequest& job) const {
  const base::Context& ctx = r.Context();
  const model::Share& link = page.Link;
  auto anchor = Apps->PageAnchorOf(ctx, link);
  if (!SubmitAction || !link.CreatedBy || *link.CreatedBy <= 0 || !anchor) {
    return pageError(w, 409, "no_job_context", "this link cannot start a job");
  }
  auto [creator, ok] = linkCreator(ctx, Store.get(), &link);
  if (!ok || !creator || !creator->Enabled) return pageError(w, 403, "no_access", kCreatorText);
  if (!Apps->LinkHolds(ctx, link, anchor->StorageID, anchor->Path)) return pageError(w, 403, "no_access", kCreatorText);
  auto resolved = Apps->ResolveAction(ctx, page.Plugin.Name, job.ActionID, creator->Role == "admin");
  if (!resolved) {
    const kit::CallError* ce = base::As<kit::CallError>(resolved.error());
    if (ce != nullptr && ce->Code == "refused") return pageError(w, 403, "permission_denied", kCreatorText);
    return pageError(w, 409, "link_unavailable", kCreatorText);
  }
  std::string mode = resolved->Action.Output.Mode;
  if (job.Output) {
    mode = job.Output->Mode;
    if (mode != "sibling" && mode != "version" && mode != "none" && mode != "folder") {
      return pageError(w, 400, "bad output mode: " + mode);
    }
  }
  if (mode == "folder") return pageError(w, 400, "folder_not_offered", "a page cannot choose where the result goes");
  bool writes = mode == "sibling" || mode == "version" || resolved->Writable;
  auto st = Store->GetStorage(ctx, anchor->StorageID);
  if (!st) return pageError(w, 403, "no_access", kCreatorText);
  if (writes && st->ReadOnly) return kit::WriteError(w, r, 409, "read_only");

  int level = writes ? 2 : 1;
  if (resolved->Action.MinRole == "owner") level = 3;
  if (resolved->Action.MinRole == "editor") level = std::max(level, 2);
  if (!fm::ACLAllowForPluginAs(ctx, kitACL.get(), Store.get(), &*creator, anchor->StorageID, anchor->Path, level,
                           resolved->Plugin.ID)) {
    return pageError(w, 403, "no_access", kCreatorText);
  }
  if (mode == "sibling") {
    base::Context asCreator = auth::WithUser(ctx, *creator);
    auto lift = kit::DownloadLift(asCreator, kitACL.get(), Store.get(), StorageResolver, anchor->StorageID, anchor->Path,
                             anchor->StorageID, parentOf(anchor->Path));
    if (!lift || !lift->allowed) return pageError(w, 403, "no_access", kCreatorText);
  }
  if (encryptedRootOf(ctx, Store.get(), anchor->StorageID, anchor->Path)) {
    return pageError(w, 403, "no_access", kCreatorText);
  }

  nlohmann::json params = job.Params->is_object() ? *job.Params : nlohmann::json::object();
  for (std::string_view k : kReservedParams) params.erase(std::string(k));
  if (job.Output) {
    nlohmann::json out{{"mode", job.Output->Mode}, {"name", job.Output->Name}};
    if (!job.Output->Dir.empty()) out["dir"] = job.Output->Dir;
    params["__output"] = std::move(out);
  }
  params["share_id"] = link.ID;
  if (!link.AppRoot.empty()) params["__root"] = link.AppRoot;
  params["page_token_hash"] = share::TokenHash(link.Token);
  std::string encoded = params.dump();
  if (encoded.size() > kJobParamsLimit) return pageError(w, 413, "params too large");

  auto id = newJobID();
  if (!id) return pageError(w, 500, "job: " + id.error().message());
  model::AppPluginJob row;
  row.ID = *id;
  row.PluginID = resolved->Plugin.ID;
  row.PluginName = resolved->Plugin.Name;
  row.ActionID = resolved->Action.ID.empty() ? job.ActionID : resolved->Action.ID;
  row.StorageID = anchor->StorageID;
  row.PathsJSON = nlohmann::json::array({anchor->Path}).dump();
  row.ParamsJSON = encoded;
  row.ActorID = creator->ID;
  row.Locale = kit::PublicLocale(&r, DefaultLocale);
  row.Label = kit::TextGet(resolved->Action.Label, row.Locale);
  row.Status = "pending";
  row.CreatedAt = base::Now();
  if (auto made = Store->CreateAppPluginJob(ctx, row); !made) return pageError(w, 500, "job: " + made.error().message());
  auto op = SubmitAction(ctx, "plugin-action", anchor->StorageID, anchor->StorageID, {anchor->Path}, row.ID);
  if (!op) return pageError(w, 500, "queue: " + op.error().message());
  (void)Store->SetAppPluginJobOp(ctx, row.ID, *op);

  model::AuditEntry a;
  a.UserID = creator->ID;
  a.Action = "app_plugin.page_job";
  a.TargetType = "app_plugin";
  a.TargetID = resolved->Plugin.Name;
  a.Metadata = model::RawJSON(
      nlohmann::json{{"action", row.ActionID}, {"share", link.ID}, {"job", row.ID}, {"op", *op}}.dump());
  a.IP = clientip::Of(r);
  a.CreatedAt = base::Now();
  (void)Store->InsertAuditEntry(ctx, a);
  kit::WriteJSON(w, 202, nlohmann::ordered_json{{"accepted", true}, {"job_id", row.ID}});
}

void PublicAPI::File(http::ResponseWriter& w, http::Request& r) const {
  pageHeaders(w);
  auto link = loadShare(w, r, false);
  if (!link) return;
  if (!link->IsApp()) return pageError(w, 404, "not_found");
  if (!shareUnlocked(Service.get(), r, &*link)) return pageError(w, 401, "pin_required");
  if (!linkCreator(r.Context(), Store.get(), &*link).second) return pageError(w, 410, "gone");
  serveExposed(w, r, *link, PathParam(r, "ref"));
}

void PublicAPI::serveExposed(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                             std::string_view ref) const {
  const base::Context& ctx = r.Context();
  if (!ref.starts_with("pub:") || !Apps || !appLinkCopiesServed(ctx, ACL.get(), Store.get(), link)) {
    return pageError(w, 404, "not_found");
  }
  auto f = Apps->PageFile(ctx, link, ref);
  if (!f || !f->Body) return pageError(w, 404, "not_found");
  bool download = r.QueryValue("download") == "1";
  httpx::ProtectServedFile(w.Header(), httpx::ServedType(f->Mime, f->Name));
  w.Header().Set("Content-Disposition", httpx::ContentDisposition(download ? "attachment" : "inline", f->Name));
  std::string range = r.header.Get("Range");
  if (r.method == "GET" && download && (range.empty() || range.starts_with("bytes=0-"))) {
    (void)Store->IncrementShareDownload(base::WithoutCancel(ctx), link.ID);
  }
  w.Header().Set("ETag", http::FileETag(f->ModTime, f->Size));
  http::ServeContent(w, r, f->Name, f->ModTime, *f->Body, f->Size);
}

}  // namespace tavmo::handlers::shares
