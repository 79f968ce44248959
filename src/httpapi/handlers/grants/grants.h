// Per-path grants: the file manager's sharing dialog lists, makes, changes
// and removes the grants of one path (/api/files/permissions) and looks up
// accounts and groups to grant to; administrators list and revoke grants
// across the instance (/api/admin/grants). A grant gives one account or one
// group "viewer", "editor" or "owner" on a folder or file of a storage
// whose access control is on; every door judges by the same grants from the
// next request on, since each change moves the holders' permission
// generation.
//
// The record is built once with the router and only read afterwards
// (the lookup limiter builds itself on first use); requests may run on
// many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/db/store_fwd.h"
#include "catalogue/share/share.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/ip_limiter.h"
#include "httpapi/handlers/kit/mail.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::grants {

// A storage path of a request: the storage and the cleaned path inside it.
struct GrantPath {
  model::Storage storage;
  std::string rel;
};

// Whether level is one a grant may carry.
bool grantsLevelValid(std::string_view level);
// The storage path of rel on st ("Name://a/b").
std::string grantsPath(const model::Storage& st, std::string_view rel);

// Announces whose access changed (realtime notices); the default does
// nothing beyond the permission generation every change moves.
using AccessChanged = std::function<void(const base::Context&, const std::vector<int64_t>& account_ids)>;

class Grants {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;  // may be null: only administrators manage grants then
  AccessChanged Announce;                 // may be empty
  // Invitations by e-mail: the link service (none: no link outcome), the
  // mail service and its drawer (none: nothing is mailed) and the base
  // address of the links mailed.
  std::shared_ptr<share::Service> Share;
  std::shared_ptr<kit::Mailer> Mail;
  std::shared_ptr<kit::MailDrawer> Drawer;
  std::optional<tenanturl::Resolver> Tenants;

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void UpdateGroup(http::ResponseWriter& w, http::Request& r);
  void DeleteGroup(http::ResponseWriter& w, http::Request& r);
  void SearchUsers(http::ResponseWriter& w, http::Request& r);
  void SearchGroups(http::ResponseWriter& w, http::Request& r);
  void Resolve(http::ResponseWriter& w, http::Request& r);
  void AdminList(http::ResponseWriter& w, http::Request& r);
  void AdminDelete(http::ResponseWriter& w, http::Request& r);
  void AdminDeleteGroup(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/permissions/invite: grants an account of the tenant
  // with that address, or (administrators asking for it) makes the
  // account, or else mails a share link to the item.
  void Invite(http::ResponseWriter& w, http::Request& r);

  // The storage and cleaned path of a storage path ("Name://a/b"); none
  // after the refusal was written.
  std::optional<GrantPath> resolvePath(http::ResponseWriter& w, const http::Request& r, std::string_view path) const;
  // Whether the caller is an owner (requireOwner) or editor (requireEditor)
  // of rel and, with a key, holds it there; false after the refusal.
  bool requireOwner(http::ResponseWriter& w, const http::Request& r, const model::Storage& st, std::string_view rel,
                    std::string_view key) const;
  bool requireEditor(http::ResponseWriter& w, const http::Request& r, const model::Storage& st, std::string_view rel,
                     std::string_view key) const;
  // Whether the granted entry is a folder (the root, and anything not
  // catalogued, counts as one).
  bool grantIsDir(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;
  // Whether this request may use the group (its tenant's groups only when
  // tenant-confined).
  bool groupForStorage(const base::Context& ctx, const model::Group& g) const;

 private:
  bool requireLevel(http::ResponseWriter& w, const http::Request& r, const model::Storage& st, std::string_view rel,
                    std::string_view key, int level, std::string_view below) const;
  std::optional<model::Storage> authorizeGrant(http::ResponseWriter& w, const http::Request& r,
                                               const model::FileGrant& g) const;
  void changeLevel(http::ResponseWriter& w, http::Request& r, bool group);
  void remove(http::ResponseWriter& w, http::Request& r, bool group, bool admin);
  // The accounts a grant's change reaches, told and their permission
  // results dropped.
  void changed(const base::Context& ctx, const model::FileGrant& g) const;
  kit::IPLimiter& lookups();
  // Whether the mail went out (a failure is logged, never passed on).
  bool tryMail(const base::Context& ctx, std::string_view to, int64_t tenant, std::string_view lang,
               std::string_view tmpl, const nlohmann::json& data) const;
  void inviteLink(http::ResponseWriter& w, http::Request& r, const GrantPath& at, std::string_view email,
                  std::string_view locale);

  std::once_flag lookupsOnce_;
  std::unique_ptr<kit::IPLimiter> lookups_;
};

// Registers every Grants.* action but ShareMail and ShareMessage.
void RegisterGrants(routes::HandlerSet& set, std::shared_ptr<Grants> g);

}  // namespace tavmo::handlers::grants
