#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "signin/adopt/adopt.h"
#include "signin/auth/drivers/ldap/ldap.h"

namespace tavmo::auth::ldap {

namespace {

base::Logger peopleLog() { return base::DefaultLogger(); }

bool noRows(const base::Error& err) { return db::IsNotFound(err); }

}  // namespace

base::Error errNotMine(std::string reason) {
  return base::Error(reason).WithPayload(notMineReason{reason});
}

base::Error errLookup(const base::Error& cause) {
  return base::Wrap(cause, kErrLookup.message()).WithSentinel(kErrLookup);
}

std::string personID(std::string_view prefix, const Entry& e) {
  std::string uuid = base::ToLower(base::TrimSpace(e.Value("entryUUID")));
  if (!uuid.empty()) return std::string(prefix) + uuid;
  std::string guid = e.Value("objectGUID");
  if (guid.size() == 16) return std::string(prefix) + base::HexEncode(guid);
  return "";
}

std::string switchedOff(const Entry& e) {
  std::string uac(base::TrimSpace(e.Value("userAccountControl")));
  if (!uac.empty()) {
    try {
      size_t used = 0;
      long long v = std::stoll(uac, &used, 10);
      if (used == uac.size() && (v & 2) != 0) return "disabled in Active Directory";
    } catch (...) {
    }
  }
  if (base::ToLower(base::TrimSpace(e.Value("nsAccountLock"))) == "true") return "locked (nsAccountLock)";
  if (base::TrimSpace(e.Value("pwdAccountLockedTime")) == "000001010000Z") {
    return "locked by the directory's password policy";
  }
  return "";
}

bool Driver::domainAllowed(std::string_view email) const {
  if (emailDomains_.empty()) return true;
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view domain = email.substr(at + 1);
  for (const auto& d : emailDomains_)
    if (d == domain) return true;
  return false;
}

bool Driver::ClaimsEmail(std::string_view address) const {
  if (emailDomains_.empty()) return false;
  return domainAllowed(base::ToLower(base::TrimSpace(address)));
}

namespace {

// The directory an account came from, or "".
std::string directoryOf(const model::User& u) {
  if (!u.AuthDirectory.empty()) return u.AuthDirectory;
  if (u.AuthSource == "ldap") return "ldap";
  return "";
}

}  // namespace

bool Driver::thisDirectorys(const model::User& u) const { return directoryOf(u) == Directory(); }

std::string Driver::notMine(const model::User& u) const {
  std::string dir = directoryOf(u);
  if (dir == Directory()) return "";
  if (!dir.empty()) return "made by the directory " + dir;
  if (u.AuthSource.empty() && u.PasswordHash.empty()) return "";
  if (Directory() == "ldap") return "";
  return "made here, not by a directory";
}

int64_t Driver::syncTenant(const base::Context& ctx) const {
  if (ownerTenant_ != 0) return ownerTenant_;
  if (homing_.MultiTenant && !homing_.Pin.empty()) {
    auto t = store_->GetProviderBySlug(ctx, homing_.Pin);
    if (t && *t) return (*t)->ID;
  }
  return 0;
}

std::string Driver::outOfReach(const base::Context& ctx, const model::User& u,
                               const auth::DirectorySyncReport* r) const {
  if (r == nullptr) {
    if (!auth::LoginRealmAdmits(ctx, &u)) return "the account is in another tenant than the sign-in's realm";
    return "";
  }
  if (!homing_.MultiTenant || thisDirectorys(u)) return "";
  int64_t t = syncTenant(ctx);
  if (t != 0 && u.ProviderID && *u.ProviderID == t) return "";
  return "not this directory's account yet, and directory sync does not reach another tenant's; the person's next "
         "sign-in in their own realm takes it";
}

void Driver::problem(auth::DirectorySyncReport* r, std::string_view subject, const base::Error& err) const {
  if (r != nullptr) {
    r->Problem(subject, err);
    return;
  }
  peopleLog().Warn("ldap: " + err.message(), {{"email", std::string(subject)}, {"directory", Directory()}});
}

void Driver::recordID(const base::Context& ctx, model::User& u, std::string_view id, std::string_view email,
                      auth::DirectorySyncReport* r) const {
  if (id.empty() || u.DirectoryID == id) return;
  if (auto st = store_->SetUserDirectoryID(ctx, u.ID, id); !st) {
    problem(r, email, base::Wrap(st.error(), "record the directory id"));
    return;
  }
  u.DirectoryID = std::string(id);
}

void Driver::followEmail(const base::Context& ctx, model::User& u, std::string_view email,
                         auth::DirectorySyncReport* r) const {
  if (auto other = store_->GetUserByEmail(ctx, email); other && other->ID != u.ID) {
    problem(r, email,
            base::Errorf("the directory changed {}'s e-mail to an address another account has; the account keeps {}",
                         u.Email, u.Email));
    return;
  }
  if (auto st = store_->UpdateUserEmail(ctx, u.ID, email); !st) {
    problem(r, email, base::Wrap(st.error(), "follow the directory's new e-mail"));
    return;
  }
  peopleLog().Info("ldap: the directory changed a person's e-mail; the account follows",
                   {{"user_id", u.ID}, {"from", u.Email}, {"to", std::string(email)}, {"directory", Directory()}});
  u.Email = std::string(email);
  if (r != nullptr) ++r->EmailsChanged;
}

void Driver::claimDirectory(const base::Context& ctx, model::User& u) const {
  if (u.AuthSource != "ldap" || !u.AuthDirectory.empty()) return;
  if (auto st = store_->SetUserAuthDirectory(ctx, u.ID, Directory()); !st) {
    peopleLog().Warn("ldap: could not record which directory made an account", {{"user_id", u.ID}, {"err", st.error()}});
    return;
  }
  u.AuthDirectory = Directory();
}

base::Result<Driver::found> Driver::account(const base::Context& ctx, const Entry& e, std::string_view name,
                                            std::string_view email, const std::vector<std::string>& groups,
                                            bool mayCreate, auth::DirectorySyncReport* report) const {
  std::string id = personID(Directory() + ":", e);
  if (!id.empty()) {
    auto byID = store_->GetUserByDirectoryID(ctx, id);
    if (!byID && !noRows(byID.error())) return base::Fail(errLookup(byID.error()));
    if (byID) {
      model::User u = std::move(*byID);
      if (std::string why = outOfReach(ctx, u, report); !why.empty()) return base::Fail(errNotMine(why));
      if (u.Email != email) followEmail(ctx, u, email, report);
      return found{std::move(u), false};
    }
  }
  auto byEmail = store_->GetUserByEmail(ctx, email);
  if (!byEmail && !noRows(byEmail.error())) return base::Fail(errLookup(byEmail.error()));
  if (!byEmail) {
    if (!mayCreate) return base::Fail(kErrNoAccount);
    auto adopted = TRY(adopt::AdoptAccount(ctx, *store_, "ldap", name, email, homing_.MultiTenant, homing_.Pin));
    if (adopted) {
      model::User u = std::move(*adopted);
      recordID(ctx, u, id, email, report);
      return found{std::move(u), false};
    }
    if (report != nullptr && !firstLogin_.Decide(groups).empty()) return base::Fail(kErrNoAccount);
    firstlogin::FirstLoginRequest req;
    req.Driver = "ldap";
    req.Identifier = std::string(name);
    req.Email = std::string(email);
    req.Role = "user";
    req.Groups = groups;
    req.Policy = firstLogin_;
    req.Homing = homing_;
    auto made = firstlogin::ProvisionFirstLogin(ctx, *store_, req);
    if (!made) {
      if (base::Is(made.error(), auth::ErrFirstLoginRefused)) {
        // The directory took the password: a group that may not sign in
        // here is said as such (never a wrong password, never counted);
        // the other refusals only when the settings say so.
        const auto* why = base::As<auth::FirstLoginRefusal>(made.error());
        bool group = why != nullptr && why->Reason == "group_not_allowed";
        return base::Fail(tellRefusal_ || group ? auth::RefusalToTell(made.error())
                                                : base::Error(auth::ErrUnauthorized));
      }
      return base::Fail(made.error());
    }
    peopleLog().Info("ldap: provisioned a directory account",
                     {{"email", std::string(email)}, {"dn", e.DN}, {"directory", Directory()}});
    if (report != nullptr) ++report->Created;
    model::User u = std::move(*made);
    recordID(ctx, u, id, email, report);
    return found{std::move(u), true};
  }
  model::User u = std::move(*byEmail);
  if (std::string why = notMine(u); !why.empty()) return base::Fail(errNotMine(why));
  if (std::string why = outOfReach(ctx, u, report); !why.empty()) return base::Fail(errNotMine(why));
  if (!id.empty() && u.DirectoryID != id) {
    if (!u.DirectoryID.empty()) {
      return base::Fail(errNotMine(
          "the address now belongs to a different person in the directory; their account is the previous owner's - "
          "rename or delete it to let the new person in"));
    }
    recordID(ctx, u, id, email, report);
  }
  return found{std::move(u), false};
}

}  // namespace tavmo::auth::ldap
