// The text patterns of the app store client, compiled once on first use
// and matched whole. Safe from any thread.
#pragma once

#include <string_view>

namespace tavmo::appstore {

// A JSON number's literal in canonical form.
bool matchNumber(std::string_view s);
// An icon's media name: 64 hex digits, a dot and png, jpg, jpeg or webp.
bool matchMediaName(std::string_view s);
// An install-link token: 8 to 512 of A-Z a-z 0-9 . _ ~ -.
bool matchInstallToken(std::string_view s);
// A connection code: "tvc_" and 43 of A-Z a-z 0-9 _ -.
bool matchConnectionCode(std::string_view s);
// A store-assigned instance id: a lower-case UUID.
bool matchStoreInstanceID(std::string_view s);
// A token id: 16 lower-case hex digits.
bool matchTokenID(std::string_view s);
// A repository: owner and name of A-Z a-z 0-9 _ . -, joined by "/".
bool matchRepository(std::string_view s);
// A SHA-256 in lower-case hex.
bool matchSHA256(std::string_view s);
// A commit id: 40 or 64 lower-case hex digits.
bool matchCommit(std::string_view s);
// A key id: 1 to 64 of A-Z a-z 0-9 . _ -.
bool matchKeyID(std::string_view s);

}  // namespace tavmo::appstore
