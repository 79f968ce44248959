// Trust in the document server's callbacks: the token the document server
// signs with the shared secret carries everything a callback says. Where
// the token is found, which claims it must and must not carry, how its
// times are judged and how the callback payload is read from it.
//
// Every function here is pure and safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/http/client.h"

namespace tavmo::onlyoffice {

inline const base::Sentinel kErrNotSigned{"the callback is not signed"};
inline const base::Sentinel kErrTokenTimes{"the token's times are not numbers"};
inline const base::Sentinel kErrTokenExpired{"the token has expired"};
inline const base::Sentinel kErrTokenNotYet{"the token is not valid yet"};
inline const base::Sentinel kErrTokenTooOld{"the token is too old"};
inline const base::Sentinel kErrEditorNotCallback{"an editor configuration is not a callback"};
inline const base::Sentinel kErrNotCallback{"the token is not a document server callback"};

inline const base::Sentinel kErrSavedOffServer{"the saved document is not on the document server's address"};
inline const base::Sentinel kErrTooManyRedirects{"too many redirects"};

// Clock skew allowed on "exp" and "nbf", and the life of a token that has
// only "iat".
inline constexpr int64_t kTokenSkewSeconds = 300;
inline constexpr int64_t kTokenLifeSeconds = 3900;

// What a callback says, read only from its verified token.
struct CallbackPayload {
  std::string Key;
  int64_t Status = 0;
  std::string URL;
  std::string Token;  // always emptied after verification
  std::string ChangesURL;
  std::shared_ptr<const nlohmann::json> History;  // kept as sent (null: none); not used
  std::string FileType;
  std::vector<std::string> Users;
};

// The token of a callback: the body's "token" when not blank, else the
// rest of an "Authorization: Bearer ..." header. A body that is not a JSON
// object, or whose "token" is not a text, fails with "bad json: ...".
base::Result<std::string> callbackToken(std::string_view authorization, std::string_view body);

// The payload of a token signed with secret, judged at now.
base::Result<CallbackPayload> callbackFromToken(std::string_view token, std::string_view secret, base::Time now);

// Nothing, or the first of the time claims' failures.
base::Status checkTokenTimes(const nlohmann::json& claims, base::Time now);

// The claims' "users": numbers in decimal (fraction cut off) and texts as
// they are, in list order; other entries are skipped. The flag tells
// whether the claims carry a list at all.
struct ClaimedUsers {
  std::vector<std::string> Users;
  bool Listed = false;
};
ClaimedUsers claimUsers(const nlohmann::json& claims);

// The client that fetches a saved document: it follows a redirect only
// while fewer than 5 requests were made (the next one ends the fetch with
// kErrTooManyRedirects), and only to the origin of the document server's
// primary base (a redirect elsewhere ends it with kErrSavedOffServer); the
// whole fetch has 60 seconds.
std::shared_ptr<const http::Client> savedClient(std::string_view primaryBase);

}  // namespace tavmo::onlyoffice
