// Login names: resolving them to accounts, globally or within a tenant,
// the e-mail token of derived addresses, operating-system logins and
// display-name proposals.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/identity/identity.h"

namespace tavmo::identity {
namespace {

constexpr std::array<std::string_view, 41> kForbiddenOSAccounts = {
    "administrator", "guest",      "defaultaccount", "wdagutilityaccount", "krbtgt",   "system",
    "localservice",  "networkservice", "trustedinstaller", "local.service", "network.service", "root",
    "daemon",        "bin",        "sys",            "sync",               "games",    "man",
    "lp",            "mail",       "news",           "uucp",               "proxy",    "www-data",
    "backup",        "list",       "irc",            "gnats",              "nobody",   "nogroup",
    "sshd",          "messagebus", "syslog",         "polkitd",            "postgres", "mysql",
    "redis",         "nginx",      "apache",         "docker",             "tavmo"};

bool hasAt(std::string_view s) { return s.find('@') != std::string_view::npos; }

// A username lookup is worth making: the name is valid or only reserved.
bool lookupWorthy(std::string_view name) {
  auto p = Check(name);
  return !p || p->Kind == "reserved";
}

bool notFound(const base::Error& e) { return db::IsNotFound(e); }

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimUnicodeSpace(s)); }

}  // namespace

bool Tenant::Owns(const model::User* account) const {
  if (account == nullptr) return false;
  int64_t tid = account->ProviderID.value_or(0);
  if (tid == 0) return Main;
  return ProviderID != 0 && tid == ProviderID;
}

base::Result<model::User> Resolve(const base::Context& ctx, Lookup& store, std::string_view login) {
  std::string name = Normalize(login);
  if (name.empty()) return base::Fail(kErrNoSuchAccount);
  base::Result<model::User> found = base::Fail(kErrNoSuchAccount);
  if (hasAt(name)) {
    found = store.GetUserByEmail(ctx, name);
  } else {
    if (!lookupWorthy(name)) return base::Fail(kErrNoSuchAccount);
    found = store.GetUserByUsername(ctx, name);
  }
  if (!found) {
    if (notFound(found.error()) || base::Is(found.error(), kErrNoSuchAccount)) return base::Fail(kErrNoSuchAccount);
    return base::Fail(found.error());
  }
  if (found->ID == 0) return base::Fail(kErrNoSuchAccount);
  return found;
}

base::Result<model::User> ResolveIn(const base::Context& ctx, Lookup& store, const Tenant* tenant,
                                    std::string_view login) {
  if (tenant == nullptr) return Resolve(ctx, store, login);
  std::string name = Normalize(login);
  if (name.empty()) return base::Fail(kErrNoSuchAccount);
  if (hasAt(name)) {
    auto u = store.GetUserByEmail(ctx, name);
    if (!u) {
      if (notFound(u.error())) return base::Fail(kErrNoSuchAccount);
      return base::Fail(u.error());
    }
    if (tenant->Owns(&*u)) return u;
    return base::Fail(kErrNoSuchAccount);
  }
  std::string derived = DeriveEmail(name, "", tenant->Realm, tenant->Token);
  auto byAddr = store.GetUserByEmail(ctx, derived);
  if (!byAddr && !notFound(byAddr.error())) return base::Fail(byAddr.error());
  if (byAddr && tenant->Owns(&*byAddr)) return byAddr;
  if (!lookupWorthy(name)) return base::Fail(kErrNoSuchAccount);
  auto byName = store.GetUserByUsername(ctx, name);
  if (!byName) {
    // The store's "not found" is folded into the one answer for names
    // that name nobody, so callers cannot tell the cases apart.
    if (notFound(byName.error())) return base::Fail(kErrNoSuchAccount);
    return base::Fail(byName.error());
  }
  if (tenant->Owns(&*byName)) return byName;
  return base::Fail(kErrNoSuchAccount);
}

bool Names(const model::User* account, std::string_view login) {
  if (account == nullptr) return false;
  std::string name = Normalize(login);
  if (name.empty()) return false;
  if (name == Normalize(account->Email)) return true;
  return !account->Username.empty() && name == Normalize(account->Username);
}

bool NamesIn(const model::User* account, std::string_view login, std::string_view realm, std::string_view token) {
  if (Names(account, login)) return true;
  std::string name = Normalize(login);
  if (name.empty() || hasAt(name)) return false;
  return DeriveEmail(name, "", realm, token) == Normalize(account->Email);
}

base::Result<std::string> EmailToken(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string tok = lowerTrim(t);
  if (tok.empty()) return std::string("local");
  bool ok = tok.front() != '.' && tok.front() != '-' && tok.back() != '.' && tok.back() != '-' &&
            tok.find("..") == std::string::npos;
  for (char c : tok)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) ok = false;
  if (!ok) {
    return base::Fail(
        base::Errorf("{}: {}", kErrEmailToken.message(), base::Quote(text)).WithSentinel(kErrEmailToken));
  }
  return tok;
}

std::string TokenDomain(std::string_view realm, std::string_view token) {
  std::string tok = lowerTrim(token);
  if (tok.empty()) tok = "local";
  std::string r = lowerTrim(realm);
  if (r.empty()) return tok;
  return r + "." + tok;
}

std::string DeriveEmail(std::string_view login, std::string_view domain, std::string_view realm,
                        std::string_view token) {
  std::string name = Normalize(login);
  if (name.empty() || hasAt(name)) return name;
  std::string_view d = base::TrimUnicodeSpace(domain);
  if (!d.empty() && d.front() == '@') d.remove_prefix(1);
  std::string dom = base::ToLower(d);
  if (dom.empty()) dom = TokenDomain(realm, token);
  return name + "@" + dom;
}

std::optional<std::string> LoginNameOf(std::string_view address, std::string_view realm, std::string_view token) {
  std::string a = Normalize(address);
  size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || a.find('@', at + 1) != std::string::npos) return std::nullopt;
  if (a.substr(at + 1) != TokenDomain(realm, token)) return std::nullopt;
  return a.substr(0, at);
}

bool ForbiddenAccount(std::string_view name) {
  std::string n = Normalize(name);
  if (n.empty()) return false;
  for (std::string_view f : kForbiddenOSAccounts)
    if (f == n) return true;
  return Reserved(n) || n.starts_with("systemd-") || n.starts_with("_");
}

OSLoginCheck CheckOSLogin(const base::Context& ctx, std::string_view login, SystemAccountChecker* checker) {
  std::string name = Normalize(login);
  if (ForbiddenAccount(name)) return {name, "forbidden_account"};
  if (Check(name)) return {name, "invalid_name"};
  if (checker != nullptr) {
    auto sys = checker->IsSystemAccount(ctx, name);
    if (!sys || *sys) return {name, "forbidden_account"};
  }
  return {name, ""};
}

std::string SuggestName(std::string_view email, std::string_view language) {
  std::string_view local = base::TrimUnicodeSpace(email);
  if (auto at = local.rfind('@'); at != std::string_view::npos) local = local.substr(0, at);
  if (auto plus = local.find('+'); plus != std::string_view::npos) local = local.substr(0, plus);

  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(std::string(language), status);
  if (U_FAILURE(status) || loc.isBogus()) loc = icu::Locale::getRoot();

  std::vector<std::string> words = base::FieldsAny(local, ".-_+");
  for (std::string& w : words) {
    base::DecodedRune d = base::DecodeRune(w, 0);
    if (base::InvalidRune(d)) continue;
    icu::UnicodeString first = icu::UnicodeString(static_cast<UChar32>(d.rune));
    first.toUpper(loc);
    std::string head;
    first.toUTF8String(head);
    w = head + w.substr(d.width);
  }
  return base::Join(words, " ");
}

}  // namespace tavmo::identity
