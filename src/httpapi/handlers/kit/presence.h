// How a socket shows in the presence of a folder or a document: the name,
// avatar and key of its account, or those an API token's client sends in
// the presence headers (cleaned, or refused when they cannot be shown), and
// the short form of token labels. The realtime socket and the co-editing
// relay both show their clients so.
//
// Pure functions over the request and the account; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// What presence shows for a socket.
struct PresenceIdentity {
  std::string Name;
  std::string Avatar;
  std::string Key;
};

// The presence name, avatar and key for a ticket request of user.
PresenceIdentity presenceOf(const http::Request& r, const model::User& user);
// The account's display label, else "user".
std::string wsDisplayName(const model::User& user);
// Header values cleaned, or empty when refused.
std::string sanitizePresenceName(std::string_view v);
std::string sanitizePresenceAvatar(std::string_view v);
std::string sanitizePresenceKey(std::string_view v);
// The short form of a token's label.
std::string wsClientLabel(std::string_view label);
// RFC 2047 encoded words decoded to UTF-8; none on a malformed word or an
// unknown charset.
std::optional<std::string> decodeEncodedWords(std::string_view v);

}  // namespace tavmo::handlers::kit
