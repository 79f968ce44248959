// The account rules: whether an e-mail address, a username or a new
// password may be given to an account, and the one refusal form in which a
// broken rule is answered. The user administration endpoints, the
// signed-in person's own profile and password change, and the live check
// of a form being filled in all judge with these.
//
// Values reach the checks already normalised by the caller: an e-mail
// address trimmed and lower-cased, a username through identity::Normalize
// (the live check judges a username as typed). The checks write nothing;
// a caller answers the first problem it gets with Write and stops.
//
// Pure functions over their arguments, the store's lookups and the
// immutable message catalogue; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/identity/identity.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::accountrules {

// One broken rule, ready to be answered.
struct AccountProblem {
  int Status = 400;   // 400 for a malformed value, 409 for one another account holds
  std::string Code;   // email_required, email_invalid, email_taken, username_invalid, ...
  std::string Field;  // email, username or password
  std::string Key;    // its message in the catalogue, under "server.account."
  srvtext::Vars Vars;
  std::optional<int64_t> Count;  // the message's plural form for this number

  // The message in a language.
  std::string Message(std::string_view lang) const;
  // {"error": code, "message": the message in the request's language,
  // "field": field} with the problem's status, and nothing else.
  void Write(http::ResponseWriter& w, const http::Request& r) const;
};

// Whether address is one bare RFC 5322 address (RFC 6532 allows UTF-8 in
// it): no blanks or angle brackets, exactly the form parsing gives back
// (no display name, comment or needless quoting), its last "@" neither its
// first nor its last character.
bool ValidEmailAddress(std::string_view address);

// email_required or email_invalid.
std::optional<AccountProblem> EmailFormatProblem(std::string_view address);
// EmailFormatProblem, then email_taken when an account other than own holds
// the address. A failed lookup accepts it: the write that follows meets the
// database's unique index.
std::optional<AccountProblem> EmailProblem(const base::Context& ctx, db::UsersStore& store, std::string_view address,
                                           std::optional<int64_t> own);
// The rules of identity::Check, then username_taken as for e-mail.
std::optional<AccountProblem> UsernameProblem(const base::Context& ctx, db::UsersStore& store,
                                              std::string_view username, std::optional<int64_t> own);
// A problem of identity::Check as a refusal of username.
AccountProblem UsernameRefusal(const identity::Problem& problem, std::string_view username);
// password_too_short for fewer than 8 characters (code points, the local
// sign-in's rule).
std::optional<AccountProblem> PasswordProblem(std::string_view password);
// The refusals of a value the database found taken on write.
AccountProblem EmailTaken(std::string_view address);
AccountProblem UsernameTaken(std::string_view username);

// Whether a store error is a uniqueness failure of any catalogue engine
// (its text names "unique" or "duplicate", in any letter case).
bool IsUniqueViolation(const base::Error& err);

}  // namespace tavmo::handlers::accountrules
