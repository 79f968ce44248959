// The administration panel's search box: users, groups, shares, apps,
// storages and API keys found by a few words, through the administration
// list endpoints the caller may already read, and the caller's recent
// searches.
//
// A PanelSearch is filled (sources added) while the router is built and
// only read afterwards; its operations run on many request threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "httpapi/routes/guards.h"
#include "httpapi/routes/handler_set.h"
#include "base/error.h"
#include "base/url.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/kit/access.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::panelsearch {

// One search result.
struct panelHit {
  std::string kind{};
  std::string id{};
  std::string label{};
  std::string detail{};
  std::map<std::string, std::string> labels{};  // language -> text
  std::string app{};
  std::vector<std::string> terms{};  // further words that match, not shown
};
nlohmann::ordered_json panelHitJSON(const panelHit& h);

// Turns a list endpoint's JSON answer into hits, in the reader's language.
using panelRowsFunc = std::function<base::Result<std::vector<panelHit>>(const nlohmann::json& body, std::string_view lang)>;

struct panelSource {
  std::string kind;
  http::Handler door;  // the list endpoint behind its own guard
  base::Values query;  // sent as the door's whole query
  panelRowsFunc rows;
  std::shared_ptr<panelSource> then;  // hits appended to this source's
};

// The rows of each source's list answer.
base::Result<std::vector<panelHit>> panelUsers(const nlohmann::json& body, std::string_view lang);
base::Result<std::vector<panelHit>> panelGroups(const nlohmann::json& body, std::string_view lang);
base::Result<std::vector<panelHit>> panelShares(const nlohmann::json& body, std::string_view lang);
base::Result<std::vector<panelHit>> panelApps(const nlohmann::json& body, std::string_view lang);
base::Result<std::vector<panelHit>> panelAppActions(const nlohmann::json& body, std::string_view lang);
base::Result<std::vector<panelHit>> panelStorages(const nlohmann::json& body, std::string_view lang);
base::Result<std::vector<panelHit>> panelKeys(const nlohmann::json& body, std::string_view lang);

// The hits of one source that hold every word, best first (source order
// among equal scores), at most limit.
std::vector<panelHit> panelMatch(const std::vector<panelHit>& hits, const std::vector<std::string>& words, int limit);

// A text per language in lang: the exact language, its primary part, "en",
// then the first language in sorted order that has a text.
std::string panelText(const nlohmann::json& texts, std::string_view lang);

class PanelSearch {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;

  // The sources, in the order they are added (results come in this order).
  void AddUsers(http::Handler list);
  void AddGroups(http::Handler list);
  void AddShares(http::Handler list);
  // actions may be empty: then apps are searched without their actions.
  void AddApps(http::Handler list, http::Handler actions);
  void AddStorages(http::Handler list);
  void AddKeys(http::Handler list);
  const std::vector<panelSource>& Sources() const { return sources_; }

  // Administrators, and sessions holding any administration key.
  http::Middleware RequirePanel() const;

  // GET /api/admin/panel-search.
  void Search(http::ResponseWriter& w, http::Request& r) const;
  // GET, POST and DELETE /api/admin/panel-search/recent, DELETE .../{id}.
  void Recent(http::ResponseWriter& w, http::Request& r) const;
  void Remember(http::ResponseWriter& w, http::Request& r) const;
  void Clear(http::ResponseWriter& w, http::Request& r) const;
  void Forget(http::ResponseWriter& w, http::Request& r) const;

 private:
  base::Result<std::vector<panelHit>> read(const panelSource& s, const http::Request& r, std::string_view lang) const;

  std::vector<panelSource> sources_;
};

std::shared_ptr<PanelSearch> NewPanelSearch(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl);

// Adds the sources whose list endpoints set holds ("Users.List",
// "GroupsAdmin.List", "SharesAdmin.List", "AppPluginsAdmin.List" with
// "AppPlugins.Actions", "Storages.List", "AITokens.List"), in that order,
// and registers the panel search's own operations.
void RegisterPanelSearch(routes::HandlerSet& set, const std::shared_ptr<PanelSearch>& p);

// The route guards with the panel guard of p; every other guard is base's.
std::shared_ptr<routes::Guards> WithPanelGuard(std::shared_ptr<routes::Guards> base, std::shared_ptr<const PanelSearch> p);

}  // namespace tavmo::handlers::panelsearch
