#include "httpapi/handlers/panelsearch/panelsearch.h"

#include <algorithm>
#include <charconv>

#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "base/io.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/route_guards.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "catalogue/model/json.h"
#include "kit/namefold/namefold.h"

namespace tavmo::handlers::panelsearch {

namespace {

constexpr size_t kPanelMaxQuery = 200;  // code points
constexpr int kPanelDefaultLimit = 8;
constexpr int kPanelMaxLimit = 50;
constexpr int64_t kPanelRecentKeep = 20;
constexpr size_t kPanelRememberBody = 65536;
constexpr std::string_view kPanelSurface = "admin";
// The administration keys that open the panel search, in the order tried.
constexpr std::string_view kPanelKeys[] = {"admin.users", "admin.grants", "admin.shares", "admin.audit",
                                           "admin.monitor"};

// A whole decimal integer, nullopt otherwise.
std::optional<int64_t> panelInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t panelCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

std::vector<std::string> panelWords(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string panelStr(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return "";
}

void panelTerm(panelHit& h, std::string_view t) {
  std::string s(base::TrimSpace(t));
  if (!s.empty()) h.terms.push_back(std::move(s));
}

// The array under key of an object answer; an error when there is none.
base::Result<const nlohmann::json*> panelList(const nlohmann::json& body, std::string_view key) {
  if (key.empty()) {
    if (!body.is_array()) return base::Fail(base::Errorf("panel search: the answer is not a list"));
    return &body;
  }
  if (!body.is_object()) return base::Fail(base::Errorf("panel search: the answer is not an object"));
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    static const nlohmann::json empty = nlohmann::json::array();
    return &empty;
  }
  if (!it->is_array()) return base::Fail(base::Errorf("panel search: {} is not a list", key));
  return &*it;
}

std::map<std::string, std::string> panelTexts(const nlohmann::json& texts) {
  std::map<std::string, std::string> out;
  if (texts.is_object()) {
    for (auto it = texts.begin(); it != texts.end(); ++it)
      if (it.value().is_string() && !it.value().get<std::string>().empty()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

void panelJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) { kit::WriteJSON(w, status, v); }

}  // namespace

nlohmann::ordered_json panelHitJSON(const panelHit& h) {
  nlohmann::ordered_json j{{"kind", h.kind}, {"id", h.id}, {"label", h.label}};
  if (!h.detail.empty()) j["detail"] = h.detail;
  if (!h.labels.empty()) j["labels"] = h.labels;
  if (!h.app.empty()) j["app"] = h.app;
  if (!h.terms.empty()) j["terms"] = h.terms;
  return j;
}

std::string panelText(const nlohmann::json& texts, std::string_view lang) {
  if (texts.is_string()) return texts.get<std::string>();
  auto m = panelTexts(texts);
  if (m.empty()) return "";
  std::string l(lang);
  if (auto it = m.find(l); it != m.end()) return it->second;
  if (auto dash = l.find('-'); dash != std::string::npos) {
    if (auto it = m.find(l.substr(0, dash)); it != m.end()) return it->second;
  }
  if (auto it = m.find("en"); it != m.end()) return it->second;
  return m.begin()->second;
}

base::Result<std::vector<panelHit>> panelUsers(const nlohmann::json& body, std::string_view) {
  auto list = TRY(panelList(body, ""));
  std::vector<panelHit> out;
  for (const auto& u : *list) {
    panelHit h{.kind = "user", .id = panelStr(u, "id")};
    std::string name(base::TrimSpace(panelStr(u, "display_name")));
    h.detail = panelStr(u, "email");
    h.label = name.empty() ? h.detail : name;
    panelTerm(h, panelStr(u, "username"));
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::vector<panelHit>> panelGroups(const nlohmann::json& body, std::string_view) {
  auto list = TRY(panelList(body, "groups"));
  std::vector<panelHit> out;
  for (const auto& g : *list) {
    panelHit h{.kind = "group", .id = panelStr(g, "id"), .label = panelStr(g, "name"),
               .detail = panelStr(g, "description")};
    panelTerm(h, panelStr(g, "directory_name"));
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::vector<panelHit>> panelShares(const nlohmann::json& body, std::string_view) {
  auto list = TRY(panelList(body, "items"));
  std::vector<panelHit> out;
  for (const auto& it : *list) {
    if (!it.is_object() || !it.contains("share") || !it["share"].is_object()) continue;
    std::string path = panelStr(it, "node_path");
    std::string storage = panelStr(it, "storage_name");
    std::string rel = path.starts_with("/") ? path.substr(1) : path;
    std::string label = rel;
    if (auto slash = rel.rfind('/'); slash != std::string::npos) label = rel.substr(slash + 1);
    if (label.empty() || label == "/" || label == ".") label = storage;
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string detail = trimmed.empty() ? storage : storage + "/" + trimmed;
    panelHit h{.kind = "share", .id = panelStr(it["share"], "id"), .label = label, .detail = detail};
    panelTerm(h, panelStr(it, "creator_name"));
    panelTerm(h, panelStr(it, "plugin_name"));
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::vector<panelHit>> panelApps(const nlohmann::json& body, std::string_view lang) {
  auto list = TRY(panelList(body, "plugins"));
  std::vector<panelHit> out;
  for (const auto& p : *list) {
    std::string name = panelStr(p, "name");
    const nlohmann::json label = p.is_object() && p.contains("label") ? p["label"] : nlohmann::json();
    const nlohmann::json desc = p.is_object() && p.contains("description") ? p["description"] : nlohmann::json();
    panelHit h{.kind = "app", .id = name};
    h.label = panelText(label, lang);
    if (h.label.empty()) h.label = name;
    h.detail = panelText(desc, lang);
    h.labels = panelTexts(label);
    h.app = name;
    panelTerm(h, name);
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::vector<panelHit>> panelAppActions(const nlohmann::json& body, std::string_view lang) {
  auto list = TRY(panelList(body, "actions"));
  std::vector<panelHit> out;
  for (const auto& a : *list) {
    std::string plugin = panelStr(a, "plugin");
    std::string id = panelStr(a, "id");
    const nlohmann::json label = a.is_object() && a.contains("label") ? a["label"] : nlohmann::json();
    panelHit h{.kind = "app", .id = plugin + "/" + id};
    h.label = panelText(label, lang);
    if (h.label.empty()) h.label = id;
    h.detail = plugin;
    h.labels = panelTexts(label);
    h.app = plugin;
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::vector<panelHit>> panelStorages(const nlohmann::json& body, std::string_view) {
  auto list = TRY(panelList(body, ""));
  std::vector<panelHit> out;
  for (const auto& s : *list)
    out.push_back({.kind = "storage", .id = panelStr(s, "id"), .label = panelStr(s, "name"),
                   .detail = panelStr(s, "driver")});
  return out;
}

base::Result<std::vector<panelHit>> panelKeys(const nlohmann::json& body, std::string_view) {
  auto list = TRY(panelList(body, "tokens"));
  std::vector<panelHit> out;
  for (const auto& t : *list) {
    std::string users = panelStr(t, "usernames");
    out.push_back({.kind = "key", .id = panelStr(t, "id"), .label = panelStr(t, "label"),
                   .detail = base::ReplaceAll(users, ",", ", ")});
  }
  return out;
}

std::vector<panelHit> panelMatch(const std::vector<panelHit>& hits, const std::vector<std::string>& words, int limit) {
  std::vector<std::pair<int, size_t>> scored;
  for (size_t i = 0; i < hits.size(); i++) {
    const panelHit& h = hits[i];
    std::string label = namefold::Loose(h.label);
    std::string hay = label + "\n" + namefold::Loose(h.detail);
    for (const auto& t : h.terms) hay += "\n" + namefold::Loose(t);
    for (const auto& [lang, text] : h.labels) hay += "\n" + namefold::Loose(text);
    int score = 0;
    bool rejected = false;
    for (const auto& word : words) {
      if (label.starts_with(word)) score += 3;
      else if (label.find(word) != std::string::npos) score += 2;
      else if (hay.find(word) == std::string::npos) {
        rejected = true;
        break;
      } else score += 1;
    }
    if (!rejected && score > 0) scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<panelHit> out;
  for (const auto& [score, i] : scored) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(hits[i]);
  }
  return out;
}

// ---- PanelSearch ----------------------------------------------------------------

std::shared_ptr<PanelSearch> NewPanelSearch(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl) {
  auto p = std::make_shared<PanelSearch>();
  p->Store = std::move(store);
  p->ACL = std::move(acl);
  return p;
}

void PanelSearch::AddUsers(http::Handler list) {
  sources_.push_back({"user", kit::RequireAdminPermission(ACL, "admin.users")(std::move(list)), {}, panelUsers, nullptr});
}

void PanelSearch::AddGroups(http::Handler list) {
  sources_.push_back({"group", kit::RequireAdminPermission(ACL, "admin.users")(std::move(list)), {}, panelGroups, nullptr});
}

void PanelSearch::AddShares(http::Handler list) {
  base::Values q;
  q.Set("limit", "500");
  sources_.push_back({"share", kit::RequireAdminPermission(ACL, "admin.shares")(std::move(list)), q, panelShares, nullptr});
}

void PanelSearch::AddApps(http::Handler list, http::Handler actions) {
  std::shared_ptr<panelSource> then;
  if (actions) then = std::make_shared<panelSource>(panelSource{"app", auth::RequireAdmin(std::move(actions)), {}, panelAppActions, nullptr});
  sources_.push_back({"app", auth::RequireAdmin(std::move(list)), {}, panelApps, std::move(then)});
}

void PanelSearch::AddStorages(http::Handler list) {
  base::Values q;
  q.Set("stats", "none");
  sources_.push_back({"storage", auth::RequireAdmin(std::move(list)), q, panelStorages, nullptr});
}

void PanelSearch::AddKeys(http::Handler list) {
  sources_.push_back({"key", auth::RequireAdmin(std::move(list)), {}, panelKeys, nullptr});
}

http::Middleware PanelSearch::RequirePanel() const {
  std::shared_ptr<kit::ACLResolver> acl = ACL;
  return [acl](http::Handler next) -> http::Handler {
    return [acl, next](http::ResponseWriter& w, http::Request& r) {
      const base::Context& ctx = r.Context();
      if (auth::CallerMayAdminister(ctx)) return next(w, r);
      if (auth::UserFrom(ctx) == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
      if (auth::TokenFrom(ctx) != nullptr || !acl) return kit::WriteErrorText(w, 403, "forbidden");
      for (auto key : kPanelKeys)
        if (kit::CallerCan(ctx, acl.get(), key)) return next(w, r);
      kit::WriteErrorText(w, 403, "forbidden");
    };
  };
}

base::Result<std::vector<panelHit>> PanelSearch::read(const panelSource& s, const http::Request& r,
                                                      std::string_view lang) const {
  http::Request inner = r.WithContext(r.Context());
  inner.method = "GET";
  inner.SetBody(std::make_shared<base::StringReader>(std::string()));
  inner.content_length = 0;
  inner.url.raw_query = s.query.Encode();
  http::ResponseRecorder rec = http::Serve(s.door, std::move(inner));
  if (rec.code != 200) return base::Fail(base::Errorf("panel search: {} answered {}", s.kind, rec.code));
  auto body = nlohmann::json::parse(rec.body, nullptr, false);
  if (body.is_discarded()) return base::Fail(base::Errorf("panel search: {} answered no JSON", s.kind));
  auto hits = TRY(s.rows(body, lang));
  if (s.then) {
    if (auto more = read(*s.then, r, lang)) hits.insert(hits.end(), more->begin(), more->end());
  }
  return hits;
}

void PanelSearch::Search(http::ResponseWriter& w, http::Request& r) const {
  auto q = r.Query();
  std::string query(base::TrimSpace(q.Get("q")));
  if (panelCodePoints(query) > kPanelMaxQuery) return kit::WriteErrorText(w, 400, "query_too_long");
  int limit = kPanelDefaultLimit;
  if (auto n = panelInt(q.Get("limit")); n && *n > 0) limit = static_cast<int>(std::min<int64_t>(*n, kPanelMaxLimit));
  std::vector<std::string> kinds;
  for (const auto& k : base::Split(q.Get("kinds"), ",")) {
    std::string t(base::TrimSpace(k));
    if (!t.empty()) kinds.push_back(std::move(t));
  }
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  nlohmann::ordered_json searched = nlohmann::ordered_json::array();
  std::vector<std::string> words = panelWords(namefold::Loose(query));
  if (words.empty()) return panelJSON(w, 200, {{"results", results}, {"searched", searched}});
  std::string lang = kit::RequestLang(r);
  for (const auto& s : sources_) {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) continue;
    auto hits = read(s, r, lang);
    if (!hits) continue;
    searched.push_back(s.kind);
    for (const auto& h : panelMatch(*hits, words, limit)) results.push_back(panelHitJSON(h));
  }
  panelJSON(w, 200, {{"results", results}, {"searched", searched}});
}

void PanelSearch::Recent(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  auto list = Store->ListRecentSearches(r.Context(), u->ID, kPanelSurface, kPanelRecentKeep);
  if (!list) return kit::WriteErrorText(w, 500, list.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *list) out.push_back(s);
  panelJSON(w, 200, {{"searches", out}});
}

void PanelSearch::Remember(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  auto raw = http::ReadBody(r, static_cast<int64_t>(kPanelRememberBody));
  nlohmann::json body;
  if (raw) body = nlohmann::json::parse(*raw, nullptr, false);
  if (!raw || body.is_discarded() || !body.is_object() ||
      (body.contains("query") && !body["query"].is_string() && !body["query"].is_null())) {
    return kit::WriteError(w, r, 400, "bad_json");
  }
  std::string query = base::Join(panelWords(panelStr(body, "query")), " ");
  if (query.empty()) return kit::WriteErrorText(w, 400, "query_required");
  if (panelCodePoints(query) > kPanelMaxQuery) return kit::WriteErrorText(w, 400, "query_too_long");
  auto rec = Store->AddRecentSearch(r.Context(), u->ID, kPanelSurface, query, kPanelRecentKeep);
  if (!rec) return kit::WriteErrorText(w, 500, rec.error().message());
  nlohmann::ordered_json out = *rec;
  panelJSON(w, 201, out);
}

void PanelSearch::Clear(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  if (auto st = Store->ClearRecentSearches(r.Context(), u->ID, kPanelSurface); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  panelJSON(w, 200, {{"ok", true}});
}

void PanelSearch::Forget(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) return kit::WriteErrorText(w, 401, "unauthorized");
  auto id = panelInt(r.PathValue("id"));
  if (!id || *id <= 0) return kit::WriteErrorText(w, 400, "bad id");
  auto gone = Store->DeleteRecentSearch(r.Context(), u->ID, *id);
  if (!gone) return kit::WriteErrorText(w, 500, gone.error().message());
  if (!*gone) return kit::WriteErrorText(w, 404, "not_found");
  panelJSON(w, 200, {{"ok", true}});
}

// ---- wiring ---------------------------------------------------------------------

void RegisterPanelSearch(routes::HandlerSet& set, const std::shared_ptr<PanelSearch>& p) {
  auto has = [&](std::string_view action) { return set.Has(action); };
  if (has("Users.List")) p->AddUsers(set.Get("Users.List"));
  if (has("GroupsAdmin.List")) p->AddGroups(set.Get("GroupsAdmin.List"));
  if (has("SharesAdmin.List")) p->AddShares(set.Get("SharesAdmin.List"));
  if (has("AppPluginsAdmin.List")) {
    p->AddApps(set.Get("AppPluginsAdmin.List"), has("AppPlugins.Actions") ? set.Get("AppPlugins.Actions") : nullptr);
  }
  if (has("Storages.List")) p->AddStorages(set.Get("Storages.List"));
  if (has("AITokens.List")) p->AddKeys(set.Get("AITokens.List"));
  using Op = void (PanelSearch::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"PanelSearch.Search", &PanelSearch::Search},
                            {"PanelSearch.Recent", &PanelSearch::Recent},
                            {"PanelSearch.Remember", &PanelSearch::Remember},
                            {"PanelSearch.Clear", &PanelSearch::Clear},
                            {"PanelSearch.Forget", &PanelSearch::Forget}}) {
    set.Set(action, [p, op](http::ResponseWriter& w, http::Request& r) { ((*p).*op)(w, r); });
  }
}

namespace {

class panelGuard final : public routes::ForwardingGuards {
 public:
  panelGuard(std::shared_ptr<routes::Guards> base, std::shared_ptr<const PanelSearch> panel)
      : ForwardingGuards(std::move(base)), panel_(std::move(panel)) {}
  http::Middleware RequirePanel() override {
    if (!panel_) return base_->RequirePanel();
    return panel_->RequirePanel();
  }

 private:
  std::shared_ptr<const PanelSearch> panel_;
};

}  // namespace

std::shared_ptr<routes::Guards> WithPanelGuard(std::shared_ptr<routes::Guards> base, std::shared_ptr<const PanelSearch> p) {
  return std::make_shared<panelGuard>(std::move(base), std::move(p));
}

}  // namespace tavmo::handlers::panelsearch
