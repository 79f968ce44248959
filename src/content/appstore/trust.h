// Store trust: which stores this server takes anything from, and with
// which keys. A store is trusted by the configuration (TAVMO_APP_STORE_URLS
// with TAVMO_APP_STORE_KEYS, which is then also an allow list) or by an
// administrator who compared the fingerprint lines of its keys with what
// the store publishes elsewhere. A record per store is kept under
// "trust:<origin>"; a refresh follows the store's retirements and status
// changes silently and refuses new or changed keys until an administrator
// approves again.
//
// The operations are methods of Service (service.h); the records and the
// helpers are here. Safe from any thread: each record read or write is one
// state-table operation, and of two writers of one record the later wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "content/appstore/error.h"
#include "content/appstore/signed.h"

namespace tavmo::appstore {

// The state key prefix of trust records.
inline constexpr std::string_view kTrustPrefix = "trust:";
inline constexpr std::string_view kSourceConfig = "config";
inline constexpr std::string_view kSourceAdmin = "admin";

// The trust record of one store.
struct Trust {
  std::string Origin;                 // "origin"
  std::vector<Key> Keys;              // "keys": normal key text, sorted by id
  std::string Source;                 // "source": "config" or "admin"
  std::optional<int64_t> ApprovedBy;  // "approved_by", left out when none
  std::string ApprovedByName;         // "approved_by_name", left out when empty
  base::Time ApprovedAt;              // "approved_at"
  base::Time UpdatedAt;               // "updated_at": zero when a refresh never changed the keys
};

// A trusted store as the administration lists it.
struct TrustView {
  std::string Origin;           // "origin"
  std::string Source;           // "source"
  std::vector<KeyView> Keys;    // "keys"
  std::string ApprovedByName;   // "approved_by_name", left out when empty
  base::Time ApprovedAt;        // "approved_at": zero for a configured store
};

void to_json(nlohmann::json& j, const Trust& v);
void from_json(const nlohmann::json& j, Trust& v);
void to_json(nlohmann::json& j, const TrustView& v);

// A time as trust records write it; the zero time is 0001-01-01T00:00:00Z.
std::string trustTime(base::Time t);

// Whether both keys hold the same public key (a key that does not parse
// matches nothing).
bool sameMaterial(const Key& a, const Key& b);

// A trust refusal (store_trust_required or store_key_changed) with the
// store, the keys it now publishes as trusted, their fingerprint lines and,
// when a record exists, the record's keys.
Error trustRequired(std::string_view code, std::string message, std::string_view origin,
                    const std::vector<Key>& keys, const std::vector<Key>* previous);

// Decodes a JSON text after trimming white space.
base::Status unmarshal(std::string_view text, Trust& dest);

}  // namespace tavmo::appstore
