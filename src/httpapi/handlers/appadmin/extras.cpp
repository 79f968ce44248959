// Files an administrator adds to an installed app for its interface (such
// as spell-check dictionaries): listing them, uploading and deleting one,
// the app release's catalogue of ready-made items and installing one.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appmanifest/extras.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/appadmin/words.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::appadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The audit row of a change to an app's extras: the app as its target.
void extrasAuditTarget(const http::Request& r, const runtime::Installed& app) {
  audit::SetAuditTarget(r.Context(), std::to_string(app.Row.ID), app.Row.Name);
}

std::string joinedExtras(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

void writeExtraFailure(http::ResponseWriter& w, const http::Request& r, std::string_view path,
                       const base::Error& err) {
  const std::string lang = kit::RequestLang(r);
  const std::string shown = "extra/" + std::string(path);
  if (base::Is(err, runtime::kErrExtraKindNotTaken)) {
    return kit::WriteErrorSaid(w, r, 409, "extras_unused", "extras_unused");
  }
  if (base::Is(err, runtime::kErrNoExtraCatalog) || base::Is(err, runtime::kErrExtraCatalogNoAddress)) {
    return kit::WriteErrorSaid(w, r, 404, "extras_no_catalog", "extras_no_catalog");
  }
  if (base::Is(err, runtime::kErrNoSuchExtraItem)) {
    return kit::WriteErrorSaid(w, r, 404, "not_found", "extra_missing", {{"path", shown}});
  }
  if (const runtime::ExtraCatalogError* c = runtime::AsExtraCatalogError(err)) {
    return kit::WriteErrorSaid(w, r, 502, "extras_catalog", "extras_catalog", {{"why", c->Text()}}, {"why", c->Text()});
  }
  if (base::Is(err, runtime::kErrExtraPath)) {
    json kinds = json::array();
    for (const appmanifest::ExtraKind& k : appmanifest::ExtraKinds()) kinds.push_back(std::string(k.Name));
    return kit::WriteErrorSaid(w, r, 400, "extra_path", "extra_path", {{"path", shown}}, {"kinds", kinds});
  }
  if (base::Is(err, runtime::kErrExtrasNotRead)) {
    return kit::WriteErrorSaid(w, r, 409, "extras_unused", "extras_unused");
  }
  if (base::Is(err, runtime::kErrExtraTooLarge)) {
    const std::string max = srvtext::Bytes(lang, runtime::kExtraMaxFileBytes);
    return kit::WriteErrorSaid(w, r, 413, "too_large", "extra_too_large", {{"max", max}},
                               {"max_bytes", runtime::kExtraMaxFileBytes});
  }
  if (base::Is(err, runtime::kErrExtrasCeiling)) {
    const std::string max = srvtext::Bytes(lang, runtime::kExtrasMaxBytes);
    return kit::WriteErrorSaid(w, r, 507, "extras_full", "extras_full", {{"max", max}},
                               {"max_bytes", runtime::kExtrasMaxBytes});
  }
  if (base::Is(err, runtime::kErrExtraNotText)) {
    return kit::WriteErrorSaid(w, r, 422, "extra_not_text", "extra_not_text", {{"path", shown}});
  }
  if (base::Is(err, runtime::kErrNoSuchExtra)) {
    return kit::WriteErrorSaid(w, r, 404, "not_found", "extra_missing", {{"path", shown}});
  }
  writeAppFailure(w, r, lang, err);
}

void AppPluginsAdmin::Extras(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto got = Registry->Extras(r.Context(), (*app)->Row.ID);
  if (!got) return fail(w, r, got.error());
  kit::WriteJSON(w, 200, runtime::ToJSON(*got));
}

void AppPluginsAdmin::PutExtra(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "adding a file to an app")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const std::string path = r.PathValue("*");
  // A declared length past one file's ceiling is refused before any of the
  // body is read; an undeclared one is held to it while it streams.
  if (r.content_length > runtime::kExtraMaxFileBytes) {
    w.Header().Set("Connection", "close");
    return writeExtraFailure(w, r, path, base::Error(runtime::kErrExtraTooLarge));
  }
  auto stored = Registry->PutExtra(base::WithoutCancel(r.Context()), (*app)->Row.ID, path, r.Body());
  if (!stored) return writeExtraFailure(w, r, path, stored.error());
  const base::Context& ctx = r.Context();
  extrasAuditTarget(r, **app);
  audit::AddAuditDetail(ctx, "path", "extra/" + stored->Path);
  audit::AddAuditDetail(ctx, "size", stored->Size);
  audit::AddAuditDetail(ctx, "sha256", stored->SHA256);
  kit::WriteJSON(w, 200, runtime::ToJSON(*stored));
}

void AppPluginsAdmin::DeleteExtra(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "removing a file added to an app")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const std::string path = r.PathValue("*");
  if (auto st = Registry->DeleteExtra(base::WithoutCancel(r.Context()), (*app)->Row.ID, path); !st) {
    return writeExtraFailure(w, r, path, st.error());
  }
  extrasAuditTarget(r, **app);
  audit::AddAuditDetail(r.Context(), "path", "extra/" + path);
  w.WriteHeader(204);
}

void AppPluginsAdmin::ExtraCatalog(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  const std::string kind = r.PathValue("kind");
  auto got = Registry->ExtraCatalog(r.Context(), (*app)->Row.ID, kind);
  if (!got) return writeExtraFailure(w, r, kind, got.error());
  kit::WriteJSON(w, 200, runtime::ToJSON(*got));
}

void AppPluginsAdmin::InstallExtraItem(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "adding a file to an app")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const std::string kind = r.PathValue("kind");
  const std::string item = r.PathValue("item");
  auto [stored, st] = Registry->InstallExtraItem(base::WithoutCancel(r.Context()), (*app)->Row.ID, kind, item);
  if (!st) return writeExtraFailure(w, r, kind + "/" + item, st.error());
  const base::Context& ctx = r.Context();
  std::vector<std::string> paths, sums;
  ordered files = ordered::array();
  for (const runtime::ExtraFile& f : stored) {
    paths.push_back("extra/" + f.Path);
    sums.push_back(f.SHA256);
    files.push_back(runtime::ToJSON(f));
  }
  extrasAuditTarget(r, **app);
  audit::AddAuditDetail(ctx, "catalog", kind + "/" + item);
  audit::AddAuditDetail(ctx, "path", joinedExtras(paths));
  audit::AddAuditDetail(ctx, "sha256", joinedExtras(sums));
  kit::WriteJSON(w, 200, ordered{{"files", std::move(files)}});
}

}  // namespace tavmo::handlers::appadmin
