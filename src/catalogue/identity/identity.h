// Usernames: the short login names that file protocols use where an e-mail
// address does not fit. What a valid username is, how one is proposed from
// an e-mail address, and how an account claims a free one.
//
// Pure functions apart from EnsureUsername, which reads and writes accounts
// through the Claimer it is given; all are safe from any thread. Two
// accounts racing for one name are settled by the store's unique index:
// the loser moves on to its next candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"

namespace tavmo::identity {

inline const base::Sentinel kErrNoSuchAccount{"no such account"};
inline const base::Sentinel kErrInvalidUsername{"invalid username"};
inline const base::Sentinel kErrReservedUsername{"reserved username"};

inline constexpr size_t kMinUsername = 3;
inline constexpr size_t kMaxUsername = 32;
// Candidates EnsureUsername tries: the base, then base2 ... base50.
inline constexpr int kUsernameAttempts = 50;

// Why a username is refused.
struct Problem {
  std::string Kind;  // "empty", "at", "short", "long", "upper", "digit", "char", "reserved"
  std::string Char;  // the offending character (kind "char")
  int Limit = 0;     // the length bound ("short", "long")
};

// A login name or e-mail address in the form it is compared in: surrounding
// white space removed, lower-cased.
std::string Normalize(std::string_view s);

// The first rule the name breaks, applied to the name as received; none
// when it is a valid username.
std::optional<Problem> Check(std::string_view name);
// Check as an error wrapping kErrInvalidUsername or kErrReservedUsername.
base::Status Validate(std::string_view name);
// Whether name is one of the reserved usernames.
bool Reserved(std::string_view name);

// A username proposal derived from an e-mail address; it may still break
// the rules (EnsureUsername validates every candidate).
std::string Suggest(std::string_view email);
// The numbered variant n of base, cut so that it fits 32 bytes.
std::string WithSuffix(std::string_view base, int n);

// The two lookups login-name resolution needs; the catalogue store
// satisfies them. "Not found" is the database layer's no-rows error.
class Lookup {
 public:
  virtual ~Lookup() = default;
  virtual base::Result<model::User> GetUserByEmail(const base::Context& ctx, std::string_view email) = 0;
  virtual base::Result<model::User> GetUserByUsername(const base::Context& ctx, std::string_view username) = 0;
};

// The lookups and the write EnsureUsername and ClaimBootstrap need.
class Claimer : public Lookup {
 public:
  virtual base::Status SetUserUsername(const base::Context& ctx, int64_t user_id, std::string_view username) = 0;
};

// Any object with the three account operations of the same signatures
// (the catalogue's users area) as a Claimer. It refers to that object,
// which must outlive it.
template <class S>
class ClaimerOf final : public Claimer {
 public:
  explicit ClaimerOf(S& s) : s_(s) {}
  base::Result<model::User> GetUserByEmail(const base::Context& ctx, std::string_view email) override {
    return s_.GetUserByEmail(ctx, email);
  }
  base::Result<model::User> GetUserByUsername(const base::Context& ctx, std::string_view username) override {
    return s_.GetUserByUsername(ctx, username);
  }
  base::Status SetUserUsername(const base::Context& ctx, int64_t user_id, std::string_view username) override {
    return s_.SetUserUsername(ctx, user_id, username);
  }

 private:
  S& s_;
};

// Gives the account a username unless it has one: the first free valid
// candidate derived from its e-mail address, written through claimer and
// set on the record. A null account fails with kErrNoSuchAccount.
base::Result<std::string> EnsureUsername(const base::Context& ctx, Claimer& claimer, model::User* account);

// Gives the bootstrap administrator the username "admin"; refused with
// kErrReservedUsername when another account holds it.
base::Status ClaimBootstrap(const base::Context& ctx, Claimer& claimer, model::User* account);

// A display-name proposal from an e-mail address: the words of its local
// part, each starting with a capital by the rules of language (a BCP 47
// tag; Turkish capitalises "i" as "İ").
std::string SuggestName(std::string_view email, std::string_view language);

// --- Login names -----------------------------------------------------------

inline const base::Sentinel kErrEmailToken{"identity: the e-mail token must be letters, digits, dots and dashes"};

// The tenant a login name is resolved in.
struct Tenant {
  int64_t ProviderID = 0;
  std::string Realm;  // the tenant's sign-in realm; empty for the main one
  bool Main = false;  // the platform's own tenant
  std::string Token;  // e-mail domain token of derived addresses

  // Whether account belongs to this tenant.
  bool Owns(const model::User* account) const;
};

// The account a login name (an e-mail address or a username) names.
// Every name that names no account, malformed ones included, gives
// kErrNoSuchAccount; other lookup failures are returned as they are.
base::Result<model::User> Resolve(const base::Context& ctx, Lookup& store, std::string_view login);
// Resolve within a tenant: an account outside it is never the answer, and
// a bare name is first tried as the tenant's derived address. Without a
// tenant it is Resolve.
base::Result<model::User> ResolveIn(const base::Context& ctx, Lookup& store, const Tenant* tenant,
                                    std::string_view login);

// Whether login names account (its e-mail address or its username).
bool Names(const model::User* account, std::string_view login);
// Names, or a bare login whose derived address is the account's.
bool NamesIn(const model::User* account, std::string_view login, std::string_view realm, std::string_view token);

// The e-mail domain token: trimmed, lower-case, one leading "@" dropped;
// "local" when empty; refused (kErrEmailToken) unless it reads as a host
// name.
base::Result<std::string> EmailToken(std::string_view text);
// The domain of derived addresses: the token, under the realm when given.
std::string TokenDomain(std::string_view realm, std::string_view token);
// login@domain for a bare login name (domain defaults to TokenDomain);
// a name holding "@" or an empty one is returned normalised, unchanged.
std::string DeriveEmail(std::string_view login, std::string_view domain, std::string_view realm,
                        std::string_view token);
// The login name of an address derived with realm and token.
std::optional<std::string> LoginNameOf(std::string_view address, std::string_view realm, std::string_view token);

// --- Operating-system logins -----------------------------------------------

// Whether a host account of this name answers the question "is it a
// service account of the system"; supplied by the operating-system
// sign-in drivers. Must be thread-safe.
class SystemAccountChecker {
 public:
  virtual ~SystemAccountChecker() = default;
  virtual base::Result<bool> IsSystemAccount(const base::Context& ctx, std::string_view name) = 0;
};

// Whether name is a service account of a host system or reserved here.
bool ForbiddenAccount(std::string_view name);

struct OSLoginCheck {
  std::string Name;     // the normalised login name
  std::string Refusal;  // "", "forbidden_account" or "invalid_name"
};
// Whether an operating-system login may become an account; checker may
// be null.
OSLoginCheck CheckOSLogin(const base::Context& ctx, std::string_view login, SystemAccountChecker* checker);

}  // namespace tavmo::identity
