#include <set>

#include "access/group/group.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "signin/auth/drivers/ldap/ldap.h"

namespace tavmo::auth::ldap {

std::string Driver::syncFilter() const {
  if (!syncFilterRaw_.empty()) return syncFilterRaw_;
  return base::ReplaceAll(base::ReplaceAll(userFilter_, "%[1]s", "%s"), "%s", "*");
}

base::Result<auth::DirectorySyncReport> Driver::SyncDirectory(const base::Context& ctx) {
  auth::DirectorySyncReport r;
  r.Provider = Directory();
  r.StartedAt = base::Now();
  auto stop = [&r](const base::Error& err) -> base::Result<auth::DirectorySyncReport> {
    r.Error = err.message();
    r.FinishedAt = base::Now();
    return base::Fail(err.WithPayload(r));
  };
  if (!store_) return stop(base::Error("ldap: nil store"));
  auto opened = openDirectory(ctx);
  if (!opened) return stop(opened.error());
  std::unique_ptr<Conn> c = std::move(*opened);
  base::Defer closeAtEnd{[conn = c.get()] { (void)conn->Close(); }};

  if (importGroupsOn_) {
    auto groups = listGroups(ctx, *c);
    if (!groups) {
      r.Problem("groups", base::Wrap(groups.error(), "group search"));
    } else if (auto st = importGroups(ctx, *groups, r); !st) {
      r.Problem("groups", st.error());
    }
  }

  ::tavmo::ldap::SearchRequest req{baseDN_, ::tavmo::ldap::Scope::kWholeSubtree, 0, 0, syncFilter(), personAttrs()};
  auto people = c->SearchWithPaging(ctx, req, 500);
  if (!people) return stop(base::Wrap(people.error(), "ldap: directory search"));

  bool linking = linksGroups() && groupFilter_.find("%u") == std::string::npos;
  syncSeen seen;
  for (const auto& e : people->Entries) {
    if (ctx.Done()) return stop(ctx.Err().error());
    syncPerson(ctx, *c, e, linking, seen, r);
  }
  if (r.Found == 0) {
    return stop(base::Error(
        "ldap: the directory search found nobody with an e-mail; no account was changed - check base_dn and "
        "sync_filter"));
  }
  if (linksGroups() && !linking) {
    r.Problem("groups", base::Error("group_filter names people by their sign-in name (%u), which directory sync does "
                                    "not know; their LDAP-linked groups follow at their sign-in"));
  }
  if (seen.lookupFailures > 0) {
    r.Problem("accounts", base::Errorf("{} listed people could not be looked up; nobody was counted as no longer "
                                       "listed this time",
                                       seen.lookupFailures));
    r.FinishedAt = base::Now();
    return r;
  }
  if (auto st = settleUnlisted(ctx, seen.listed, r); !st) return stop(st.error());
  r.FinishedAt = base::Now();
  return r;
}

void Driver::syncPerson(const base::Context& ctx, Conn& c, const Entry& e, bool linking, syncSeen& seen,
                        auth::DirectorySyncReport& r) const {
  std::string email = identity::Normalize(e.Value(emailAttr_));
  if (email.find('@') == std::string::npos || !domainAllowed(email)) {
    ++r.Skipped;
    if (std::string id = personID(Directory() + ":", e); !id.empty()) {
      if (auto u = store_->GetUserByDirectoryID(ctx, id)) seen.listed.insert(u->ID);
    }
    return;
  }
  ++r.Found;
  std::string off = switchedOff(e);
  std::vector<std::string> groups = groupsOf(e, groupAttr_);
  auto got = account(ctx, e, email, email, groups, off.empty(), &r);
  if (!got) {
    ++r.Skipped;
    if (base::Is(got.error(), kErrNoAccount)) return;
    if (base::Is(got.error(), kErrLookup)) ++seen.lookupFailures;
    r.Problem(email, got.error());
    return;
  }
  model::User u = std::move(got->account);
  seen.listed.insert(u.ID);
  firstlogin::ClaimSource(ctx, *store_, &u, "ldap");
  claimDirectory(ctx, u);
  switchAccount(ctx, u, off, email, r);
  if (linking) {
    auto values = linkGroupsOf(ctx, c, e, email);
    if (!values) {
      r.Problem(email, values.error());
    } else if (auto changed = applyGroups(ctx, u, *values); !changed) {
      r.Problem(email, changed.error());
    } else if (*changed) {
      ++r.Updated;
    }
  }
}

void Driver::switchAccount(const base::Context& ctx, const model::User& u, const std::string& off,
                           const std::string& email, auth::DirectorySyncReport& r) const {
  if (!off.empty() && u.Enabled) {
    if (!thisDirectorys(u)) {
      r.Problem(email, base::Errorf("{}, but the account has a password of its own here: left on", off));
    } else if (u.Role == "admin" && [&] {
                 auto last = group::LastAdmin(ctx, *store_, u);
                 return !last || *last;
               }()) {
      r.Problem(email,
                base::Errorf("{}, but the last administrator: left on - make another administrator, then sync again",
                             off));
    } else if (auto st = store_->SetUserEnabledByDirectory(ctx, u.ID, false); !st) {
      r.Problem(email, st.error());
    } else {
      ++r.Disabled;
    }
  } else if (off.empty() && !u.Enabled && u.DisabledReason == "directory") {
    if (auto st = store_->SetUserEnabledByDirectory(ctx, u.ID, true); !st) {
      r.Problem(email, st.error());
    } else {
      ++r.Enabled;
    }
  }
}

base::Status Driver::settleUnlisted(const base::Context& ctx, const std::set<int64_t>& listed,
                                    auth::DirectorySyncReport& r) const {
  auto all = TRY(store_->ListUsers(ctx));
  for (const auto& u : all) {
    if (!thisDirectorys(u) || listed.contains(u.ID)) continue;
    ++r.Missing;
    if (linksGroups()) {
      if (auto st = applyGroups(ctx, u, {}); !st) r.Problem(u.Email, st.error());
    }
    if (syncDisableMissing_ && u.Enabled && u.Role != "admin") {
      if (auto st = store_->SetUserEnabledByDirectory(ctx, u.ID, false); !st) {
        r.Problem(u.Email, st.error());
      } else {
        ++r.Disabled;
      }
    }
  }
  return base::Ok();
}

}  // namespace tavmo::auth::ldap
