// The rules for realms: the short lower-case name of a tenant that users
// type before their login name ("acme/jdoe") and that forms the tenant's
// platform subdomain. Checking, suggesting a realm from a display name,
// offering free candidates and splitting a typed login.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::tenant {

inline const base::Sentinel kErrRealmEmpty{"tenant: the realm is empty"};
inline const base::Sentinel kErrRealmMalformed{
    "tenant: a realm is lower-case letters, digits and dashes, at most 63 characters, and starts and ends with a "
    "letter or a digit"};
inline const base::Sentinel kErrRealmReserved{"tenant: this realm is reserved"};

// No error, or one of the three realm errors, for the normalised text.
base::Status CheckRealm(std::string_view realm);
// A realm-shaped text made from a display name, possibly empty; the
// reserved names are not consulted.
std::string SuggestRealm(std::string_view display_name);
// The suggestion, then the suggestion with "-2" up to "-<count>".
std::vector<std::string> RealmCandidates(std::string_view display_name, int count);

struct SplitLoginResult {
  std::string realm;
  std::string login;
  bool found = false;
};
// "realm/login" when the part before the first "/" holds neither "@" nor
// "\"; otherwise the trimmed text as login.
SplitLoginResult SplitLogin(std::string_view typed);

}  // namespace tavmo::tenant
