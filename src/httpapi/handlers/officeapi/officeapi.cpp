// The browser's endpoints of office editing (configuration, diagnosis,
// session answers), the save callback, the frame page and the shared
// checks they use.
#include "httpapi/handlers/officeapi/officeapi.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path_clean.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "catalogue/model/accounts.h"
#include "content/e2e/e2e.h"
#include "content/onlyoffice/config.h"
#include "content/onlyoffice/frame.h"
#include "httpapi/handlers/filekit/content.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers {

namespace {

constexpr size_t kOfficeConfigBodyLimit = 64 << 10;
constexpr size_t kOfficeSessionBodyLimit = 64 << 10;
constexpr size_t kOfficeCSVHead = 64 << 10;

std::optional<int64_t> officeDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string officeText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string OfficeFrameURL(std::string_view frame_origin, std::string_view app_ui_origin, std::string_view base_path) {
  std::string frame(base::TrimRight(base::TrimSpace(frame_origin), "/"));
  if (!frame.empty()) return frame + "/tavmo-frame/editor";
  std::string ui(base::TrimRight(base::TrimSpace(app_ui_origin), "/"));
  if (ui.empty()) return "";
  return ui + std::string(base::TrimRight(base_path, "/")) + "/_appui/_onlyoffice/editor";
}

bool OnlyOffice::enabled(http::ResponseWriter& w, const http::Request& r) const {
  if (Service && Service->EnabledCtx(r.Context())) return true;
  kit::WriteErrorText(w, 503, "onlyoffice not configured");
  return false;
}

base::Result<model::Node> OnlyOffice::resolveNodeByPath(const base::Context& ctx, std::string_view wire) const {
  std::string_view name, path = wire;
  if (size_t sep = wire.find("://"); sep != std::string_view::npos) {
    name = wire.substr(0, sep);
    path = wire.substr(sep + 3);
  }
  std::string cleaned = base::CleanPath("/" + std::string(base::Trim(path, "/")));
  cleaned = std::string(base::TrimLeft(cleaned, "/"));
  if (cleaned.empty()) return base::Fail(kErrEmptyPath);
  if (!Store) return base::Fail(kErrNoStorages);
  auto storages = callerfs::TenantStorages(ctx, *Store);
  if (!storages || storages->empty()) return base::Fail(kErrNoStorages);
  const model::Storage* st = nullptr;
  if (name.empty()) {
    st = &storages->front();
  } else {
    // A name no storage has finds nothing: a mistyped name never opens
    // (or saves into) another storage's file of the same path.
    for (const auto& s : *storages) {
      if (s.Name == name) {
        st = &s;
        break;
      }
    }
    if (st == nullptr) return base::Fail(kErrNodeNotFound);
  }
  const std::string normal = "/" + cleaned;
  auto n = Store->GetNodeByPath(ctx, st->ID, pathkey::Hash(st->ID, normal));
  if (!n || n->DeletedAt) return base::Fail(kErrNodeNotFound);
  return std::move(*n);
}

bool OnlyOffice::nodeVisible(const base::Context& ctx, const model::Node& node) const {
  if (node.DeletedAt) return false;
  if (auto scope = kit::ConfinedScope(ctx); scope && !scope->CanAccessStorage(node.StorageID)) return false;
  if (const model::User* u = auth::UserFrom(ctx); u && syspath::SealedFor(node.Path, u->ID)) return false;
  if (auto root = filekit::CallerRoot(ctx)) {
    if (!Store) return false;
    auto st = Store->GetStorage(ctx, node.StorageID);
    if (!st || !root->Within(st->Name, node.Path)) return false;
  }
  return true;
}

bool OnlyOffice::mayRead(const base::Context& ctx, const model::Node& node) const {
  if (!ACL) return true;
  return filekit::ACLAllowID(ctx, ACL.get(), Store.get(), node.StorageID, kit::CleanRel(node.Path), kit::kLevelViewer);
}

bool OnlyOffice::may(const base::Context& ctx, const model::Node& node, std::string_view permission) const {
  if (!ACL) return true;
  return kit::ACLCanID(ctx, ACL.get(), Store.get(), node.StorageID, kit::CleanRel(node.Path), permission).ok;
}

void OnlyOffice::Config(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!enabled(w, r)) return;
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  std::string lang = r.QueryValue("lang"), mode = r.QueryValue("mode");

  std::optional<model::Node> node;
  if (r.method == "POST") {
    auto body = kit::ReadJSONObject(r, kOfficeConfigBodyLimit);
    if (!body) return kit::WriteBadJSON(w, r);
    int64_t id = 0;
    if (auto it = body->find("node_id"); it != body->end() && it->is_number_integer()) id = it->get<int64_t>();
    if (id > 0) {
      auto n = Store->GetNode(ctx, id);
      if (!n) return kit::WriteErrorText(w, 404, "not found");
      node = std::move(*n);
    } else {
      std::string path = officeText(*body, "path");
      if (path.empty()) return kit::WriteErrorText(w, 400, "missing path or node_id");
      auto n = resolveNodeByPath(ctx, path);
      if (!n) return kit::WriteErrorText(w, 404, n.error().message());
      node = std::move(*n);
    }
    if (std::string m = officeText(*body, "mode"); !m.empty()) mode = m;
    if (std::string l = officeText(*body, "lang"); !l.empty()) lang = l;
  } else {
    auto id = officeDecimal(r.QueryValue("id"));
    if (!id) return kit::WriteErrorText(w, 400, "bad id");
    auto n = Store->GetNode(ctx, *id);
    if (!n) return kit::WriteErrorText(w, 404, "not found");
    node = std::move(*n);
  }
  if (mode.empty()) mode = "edit";
  if (!nodeVisible(ctx, *node)) return kit::WriteErrorText(w, 404, "not found");

  if (auto st = Store->GetStorage(ctx, node->StorageID)) {
    if (filekit::RefuseUnavailableNode(w, r, Store.get(), &*st, &*node)) return;
  }
  if (!mayRead(ctx, *node)) return kit::WriteErrorText(w, 403, "insufficient permission");
  const std::string rel = kit::CleanRel(node->Path);
  if (mode == "edit" && !may(ctx, *node, "files.modify")) mode = "view";
  if (mode == "edit" && !auth::TokenAllows(ctx, "write")) mode = "view";
  if (mode == "edit" && syspath::Refused(syspath::VerbUpload, rel) &&
      syspath::RefusedBy(syspath::VerbDraft, rel, user->ID)) {
    mode = "view";
  }

  std::vector<onlyoffice::ConfigOption> options;
  if (StorageResolver) {
    if (auto d = StorageResolver(node->StorageID); d && *d) {
      std::optional<filebody::Source> src;
      if (Body) {
        auto got = Body->Resolve(ctx, *d, node->StorageID, node->Path, &*node);
        if (!got) return filekit::writeStagingGone(w, got.error());
        src = std::move(*got);
      }
      base::Result<storage::Reader> opened = src ? src->Open(ctx) : (*d)->Read(ctx, node->Path);
      if (opened && *opened) {
        const bool csv = base::ToLower(node->Name).ends_with(".csv");
        std::string head;
        const size_t want = csv ? kOfficeCSVHead : 8;
        head.resize(want);
        size_t got = 0;
        while (got < want) {
          auto k = (*opened)->Read(head.data() + got, want - got);
          if (!k || *k == 0) break;
          got += *k;
        }
        head.resize(got);
        (void)(*opened)->Close();
        if (e2e::HasMagic(head)) return kit::WriteErrorText(w, 415, "file is e2e-encrypted");
        options.push_back(onlyoffice::WithHead(std::move(head)));
      }
    }
  }
  options.push_back(onlyoffice::WithAcceptLanguage(r.header.Get("Accept-Language")));
  if (ACL && !may(ctx, *node, "files.download")) options.push_back(onlyoffice::WithoutDownload());

  auto cfg = Service->BuildConfigForNode(ctx, &*node, user, lang, mode, options);
  if (!cfg) return kit::WriteErrorText(w, 400, cfg.error().message());
  cfg->Frame = FrameURL;
  nlohmann::json out = *cfg;
  kit::WriteJSON(w, 200, out);
}

void OnlyOffice::Diagnose(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!enabled(w, r)) return;
  if (auth::UserFrom(ctx) == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  std::optional<model::Node> node;
  if (std::string path = r.QueryValue("path"); !path.empty()) {
    if (auto n = resolveNodeByPath(ctx, path)) node = std::move(*n);
  } else {
    auto id = officeDecimal(r.QueryValue("id"));
    if (!id) return kit::WriteErrorText(w, 400, "missing path or id");
    if (auto n = Store->GetNode(ctx, *id)) node = std::move(*n);
  }
  if (!node || !nodeVisible(ctx, *node)) return kit::WriteErrorText(w, 404, "not found");
  if (!mayRead(ctx, *node)) return kit::WriteErrorText(w, 403, "insufficient permission");
  nlohmann::json out = Service->Diagnose(node->ID);
  kit::WriteJSON(w, 200, out);
}

void OnlyOffice::Session(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!enabled(w, r)) return;
  const model::User* user = auth::UserFrom(ctx);
  if (user == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  auto body = kit::ReadJSONObject(r, kOfficeSessionBodyLimit);
  if (!body) return kit::WriteBadJSON(w, r);
  const std::string path = officeText(*body, "path");
  const std::string key(base::TrimSpace(officeText(*body, "key")));
  const std::string action = officeText(*body, "action");
  if (path.empty() || key.empty()) return kit::WriteErrorText(w, 400, "missing path or key");
  auto node = resolveNodeByPath(ctx, path);
  if (!node || !nodeVisible(ctx, *node)) return kit::WriteErrorText(w, 404, "not found");
  if (!mayRead(ctx, *node)) return kit::WriteErrorText(w, 403, "insufficient permission");

  if (action == "mine" || action == "theirs") {
    if (!may(ctx, *node, "files.modify")) return kit::WriteErrorText(w, 403, "insufficient permission");
    if (!auth::AllowVerb(w, r, "write")) return;
    if (!Service->MayAnswer(ctx, &*node, key, user->ID, officeText(*body, "token"))) {
      return kit::WriteErrorText(w, 403, "not_your_session");
    }
    if (action == "mine") {
      if (auto st = Service->RebaseSession(ctx, *node, key); !st) {
        base::DefaultLogger().Warn("onlyoffice session: could not read the document now",
                                   {{"storage", node->StorageID}, {"err", st.error()}});
        return kit::WriteErrorText(w, 409, "the document cannot be read now");
      }
    } else if (auto st = Service->DropSession(ctx, *node, key); !st) {
      base::DefaultLogger().Warn("onlyoffice session: could not record the answer",
                                 {{"storage", node->StorageID}, {"err", st.error()}});
      return kit::WriteErrorText(w, 503, "the answer could not be recorded");
    }
    Service->NoteAnswer(ctx, &*node, user->ID, action);
  } else if (!action.empty() && action != "state") {
    return kit::WriteErrorText(w, 400, "unknown action");
  }
  auto state = Service->SessionState(ctx, *node, key);
  kit::WriteJSON(w, 200, nlohmann::json{{"stale", state.Stale}, {"known", state.Known}});
}

void OnlyOffice::Callback(http::ResponseWriter& w, http::Request& r) {
  if (!Service || !Service->EnabledCtx(r.Context())) {
    return kit::WriteJSON(w, 503, nlohmann::json{{"error", 1}, {"message", "onlyoffice not configured"}});
  }
  auto node = officeDecimal(r.QueryValue("node"));
  if (!node) return kit::WriteJSON(w, 400, nlohmann::json{{"error", 1}, {"message", "bad node"}});
  auto answer = Service->HandleCallback(r, *node);
  if (!answer) return kit::WriteJSON(w, 200, nlohmann::json{{"error", 1}, {"message", answer.error().message()}});
  kit::WriteJSON(w, 200, *answer);
}

void OnlyOffice::Frame(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(405);
    (void)w.Write("method not allowed\n");
    return;
  }
  std::optional<onlyoffice::FramePageParts> page;
  if (Service && Service->EnabledCtx(r.Context())) page = onlyoffice::FramePage(Service->LiveTarget(r.Context()).DocumentServerURL);
  if (!page) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  w.Header().Del("Set-Cookie");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Security-Policy", page->Policy);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Length", std::to_string(page->Page.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(page->Page);
}

void RegisterOnlyOffice(routes::HandlerSet& set, std::shared_ptr<OnlyOffice> h) {
  set.Set("OnlyOffice.Config", [h](http::ResponseWriter& w, http::Request& r) { h->Config(w, r); });
  set.Set("OnlyOffice.Diagnose", [h](http::ResponseWriter& w, http::Request& r) { h->Diagnose(w, r); });
  set.Set("OnlyOffice.Session", [h](http::ResponseWriter& w, http::Request& r) { h->Session(w, r); });
  set.Set("OnlyOffice.Fetch", [h](http::ResponseWriter& w, http::Request& r) { h->Fetch(w, r); });
  set.Set("OnlyOffice.Callback", [h](http::ResponseWriter& w, http::Request& r) { h->Callback(w, r); });
  set.Set("OnlyOffice.Frame", [h](http::ResponseWriter& w, http::Request& r) { h->Frame(w, r); });
}

}  // namespace tavmo::handlers
