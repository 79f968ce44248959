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
#include "model/accounts.h"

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

// The three store operations EnsureUsername needs; the catalogue store
// satisfies them.
class Claimer {
 public:
  virtual ~Claimer() = default;
  virtual base::Result<model::User> GetUserByEmail(const base::Context& ctx, std::string_view email) = 0;
  // The no-rows error of the database layer when nobody holds the name.
  virtual base::Result<model::User> GetUserByUsername(const base::Context& ctx, std::string_view username) = 0;
  virtual base::Status SetUserUsername(const base::Context& ctx, int64_t user_id, std::string_view username) = 0;
};

// Gives the account a username unless it has one: the first free valid
// candidate derived from its e-mail address, written through claimer and
// set on the record. A null account fails with kErrNoSuchAccount.
base::Result<std::string> EnsureUsername(const base::Context& ctx, Claimer& claimer, model::User* account);

}  // namespace tavmo::identity
