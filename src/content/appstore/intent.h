// Install links: a store's signed promise that this instance may install
// one release of an app, a language pack or a storage plug-in. A link is
// read by its token and validated (the right store and instance, a full pin
// of the release, a life of at most seven days), refused once it was used
// here, held in an in-memory review while an administrator looks at what
// would be installed, compared with what the app's repository serves, and
// ended: marked used ("intent:<origin>/<token id>"), the app's source
// recorded ("source:<app>", "source:storage:<name>"), the store told and
// the act audited.
//
// The operations are methods of Service (service.h); the records and the
// pure checks are here. Reviews live in the service's memory under its
// mutex; everything else is one state row per record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::appstore {

inline constexpr std::string_view kIntentPrefix = "intent:";
inline constexpr std::string_view kSourcePrefix = "source:";

inline constexpr std::string_view kIntentExpired = "intent_expired";
inline constexpr std::string_view kIntentUsed = "intent_used";
inline constexpr std::string_view kIntentSessionUnknown = "intent_session_unknown";
inline constexpr std::string_view kIntentPinMismatch = "intent_pin_mismatch";

inline constexpr std::string_view kKindApp = "app";
inline constexpr std::string_view kKindLanguagePack = "language_pack";
inline constexpr std::string_view kKindStorage = "storage";

inline constexpr std::string_view kResultInstalled = "installed";
inline constexpr std::string_view kResultCancelled = "cancelled";

// A store link lives at most this long.
inline constexpr base::Duration kIntentMaxLife = std::chrono::hours(24 * 7);
// An open review lives at most this long.
inline constexpr base::Duration kReviewLife = std::chrono::hours(1);
// Used-link and request-link records are kept this long after the link's
// expiry.
inline constexpr base::Duration kUsedKeep = std::chrono::hours(24 * 30);

// One storage plug-in build a link names.
struct IntentBuild {
  std::string URL;     // "url"
  std::string SHA256;  // "sha256"
  int64_t Size = 0;    // "size", optional
  std::string Sig;     // "sig"
};

// A signed install link, the payload of the store's envelope.
struct Intent {
  std::string Store;           // "store"
  std::string TokenID;         // "token_id"
  std::string App;             // "app"
  std::string Kind;            // "kind": "app", "language_pack" or "storage"
  std::string Version;         // "version"
  std::string Repo;            // "repo": owner/name
  std::string Ref;             // "ref": the release tag
  std::string Commit;          // "commit"
  std::string ManifestSHA256;  // "manifest_sha256"
  std::string WasmSHA256;      // "wasm_sha256", optional
  std::string UISHA256;        // "ui_sha256", optional
  std::vector<std::string> Permissions;  // "permissions"
  std::string TavmoRange;      // "tavmo_range": carried, not read here
  base::Time ExpiresAt;        // "expires_at"
  std::string TavmoOrigin;     // "tavmo_origin"
  std::string FeedURL;         // "feed_url": storage plug-ins
  std::map<std::string, IntentBuild> Binaries;  // "binaries": by platform key
  // "conformance": storage plug-ins, the record's JSON text; empty when
  // absent.
  std::string Conformance;

  // intent_invalid, intent_wrong_instance or intent_expired, in the order
  // of the checks; none when the link may be used at now.
  base::Status validate(std::string_view store, std::string_view own_origin, base::Time now) const;
  // The feed and builds of a storage link.
  base::Status validateStorage() const;
  bool IsStorage() const { return Kind == kKindStorage; }
};

// A link used here.
struct usedIntent {
  std::string Result;   // "result": "installed" or "cancelled"
  std::string App;      // "app"
  std::string Version;  // "version"
  base::Time At;        // "at"
  base::Time Expires;   // "expires"
};

// Where an installed app came from.
struct installSource {
  std::string Store;    // "store"
  std::string Repo;     // "repo"
  std::string Version;  // "version", left out when empty
  base::Time At;        // "at"
};

// An open review of a link.
struct Pending {
  std::string Handle;  // 32 lower-case hex digits: the only name clients use
  std::string Origin;  // the store
  std::string Token;   // as the administrator gave it
  appstore::Intent Intent;
  int64_t UserID = 0;  // who opened it (0: no user)
  base::Time Created;
  int64_t RequestID = 0;  // the plug-in request the link answers, 0 when none
  bool LegacySignature = false;  // set by the storage install
};

// What an app's repository serves for a link.
struct Source {
  std::string ManifestBytes;  // as fetched
  std::string Name;
  std::string Version;
  std::string Kind;  // "app" or "language_pack"; empty: not compared
  std::vector<std::string> DeclaredPermissions;
  std::string WasmSHA256;
  std::string UISHA256;
};

// One pin that differs.
struct Mismatch {
  std::string Field;   // "field"
  std::string Link;    // "link"
  std::string Source;  // "source"
};

void to_json(nlohmann::json& j, const IntentBuild& v);
void from_json(const nlohmann::json& j, IntentBuild& v);
void to_json(nlohmann::json& j, const Intent& v);
void from_json(const nlohmann::json& j, Intent& v);
void to_json(nlohmann::json& j, const usedIntent& v);
void from_json(const nlohmann::json& j, usedIntent& v);
void to_json(nlohmann::json& j, const installSource& v);
void from_json(const nlohmann::json& j, installSource& v);
void to_json(nlohmann::json& j, const Mismatch& v);

// None when the repository serves what the link pins; else
// intent_pin_mismatch with the list of mismatches.
base::Status ComparePins(const Intent& link, const Source& src);
// Permissions as they are compared: trimmed, "http:" hosts lower-cased,
// empty entries, repeats and the interface-side ones dropped, sorted.
std::vector<std::string> normalizePerms(const std::vector<std::string>& perms);

}  // namespace tavmo::appstore
