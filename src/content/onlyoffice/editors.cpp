// Who the editors of a document-server session are: the openers this
// instance saw, the ids the callback names, and whether an editor may
// still change the file or create one beside it as the account stands now.

#include <charconv>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/service.h"
#include "signin/auth/auth.h"

namespace tavmo::onlyoffice {

namespace {

constexpr auto kOpeningWindow = std::chrono::hours(48);
constexpr size_t kOpenersSweepAbove = 4095;

}  // namespace

void Service::noteOpener(std::string_view key, int64_t user_id) {
  if (key.empty() || user_id <= 0) return;
  const base::Time now = base::Now();
  std::lock_guard lk(openersMu_);
  if (openers_.size() > kOpenersSweepAbove) {
    for (auto it = openers_.begin(); it != openers_.end();) {
      std::erase_if(it->second, [&](const auto& e) { return now - e.second > kOpeningWindow; });
      it = it->second.empty() ? openers_.erase(it) : std::next(it);
    }
  }
  auto it = openers_.find(key);
  if (it == openers_.end()) it = openers_.emplace(std::string(key), std::map<int64_t, base::Time>{}).first;
  it->second[user_id] = now;
}

Service::Openers Service::openersOf(std::string_view key) const {
  Openers out;
  const base::Time now = base::Now();
  std::lock_guard lk(openersMu_);
  auto it = openers_.find(key);
  if (it == openers_.end()) return out;
  for (const auto& [user, at] : it->second) {
    if (now - at <= kOpeningWindow) out.Users.insert(user);
  }
  out.Known = !out.Users.empty();
  return out;
}

std::vector<int64_t> editorIDs(const std::vector<std::string>& texts) {
  std::vector<int64_t> out;
  for (const auto& t : texts) {
    std::string_view s = base::TrimSpace(t);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id, 10);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || id <= 0) continue;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::vector<int64_t> Service::sessionEditors(std::string_view key, const std::vector<std::string>& users) const {
  std::vector<int64_t> ids = editorIDs(users);
  Openers known = openersOf(key);
  if (!known.Known) return ids;
  std::erase_if(ids, [&](int64_t id) { return !known.Users.contains(id); });
  return ids;
}

std::shared_ptr<const acl::Resolver> Service::aclResolver() const {
  if (ACL) return ACL;
  std::call_once(aclOnce_, [&] { ownACL_ = std::make_shared<acl::Resolver>(Store, perm::NewLoader(Store)); });
  return ownACL_;
}

bool Service::mayDo(const base::Context& ctx, const model::Node& node, int64_t user_id, std::string_view path,
                    std::string_view permission) const {
  if (!Store) return false;
  auto user = Store->GetUser(ctx, user_id);
  if (!user) return false;
  if (!auth::LoginAllowed(ctx, Store.get(), multiTenant_, &*user)) return false;
  auto storage = Store->GetStorage(ctx, node.StorageID);
  if (!storage) return false;
  if (!db::AccountReaches(ctx, *Store, &*user, storage->ID)) return false;
  auto set = aclResolver()->LoadSet(ctx, &*user, &*storage);
  if (!set) return false;
  return set->Can(path, permission);
}

bool Service::mayCreate(const base::Context& ctx, const model::Node& node, int64_t user_id,
                        std::string_view path) const {
  return mayDo(ctx, node, user_id, path, "files.create");
}

bool Service::editorTokenNames(const base::Context& ctx, std::string_view token, std::string_view key,
                               int64_t user_id) const {
  std::string_view tok = base::TrimSpace(token);
  if (tok.empty()) return false;
  const std::string secret = settings(ctx).Secret;
  if (secret.empty()) return false;
  auto claims = verifyHS256(tok, secret);
  if (!claims) return false;
  auto doc = claims->find("document");
  auto cfg = claims->find("editorConfig");
  if (doc == claims->end() || !doc->is_object() || cfg == claims->end() || !cfg->is_object()) return false;
  auto k = doc->find("key");
  if (k == doc->end() || !k->is_string() || k->get<std::string>() != key) return false;
  auto mode = cfg->find("mode");
  if (mode == cfg->end() || !mode->is_string() || mode->get<std::string>() != "edit") return false;
  auto u = cfg->find("user");
  if (u == cfg->end() || !u->is_object()) return false;
  auto id = u->find("id");
  return id != u->end() && id->is_string() && id->get<std::string>() == std::to_string(user_id);
}

}  // namespace tavmo::onlyoffice
