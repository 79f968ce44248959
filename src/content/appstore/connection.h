// A store connection: this instance's Ed25519 key for one trusted store,
// made when an administrator connects with a one-time code from the store's
// "My instances" page. The store binds the public key to an instance id of
// its own; the 32-byte seed stays here, sealed by the secret box under
// "conn:<origin>", and signs the requests that need this instance's
// identity (asking for an install link, asking the store to forget the
// key): the hex SHA-256 of an eight-line request text is signed and sent in
// five Tapps- headers. The request links that tie an install link to the
// plug-in request it answers live here too ("reqlink:<origin>/<token id>").
//
// The operations are methods of Service (service.h); the records and the
// signing functions are here. Pure functions and plain values; each record
// is one state row, so of two writers of one store the later wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::appstore {

inline constexpr std::string_view kConnPrefix = "conn:";
inline constexpr std::string_view kReqLinkPrefix = "reqlink:";
// The associated data of a sealed instance key begins with this label; the
// store origin follows.
inline constexpr std::string_view kConnSealLabel = "tavmo-appstore-conn:v1|";
inline constexpr std::string_view kRequestTextMagic = "TAPPS-INSTANCE-REQUEST-1";

inline constexpr std::string_view kStoreConnectCodeInvalid = "store_connect_code_invalid";
inline constexpr std::string_view kStoreNotConnected = "store_not_connected";
inline constexpr std::string_view kStoreConnectionRefused = "store_connection_refused";
inline constexpr std::string_view kStoreRefused = "store_refused";
inline constexpr std::string_view kIntentWrongInstance = "intent_wrong_instance";

// The connection record of one store.
struct connection {
  std::string Store;                    // "store"
  std::string InstanceID;               // "instance_id": the store's lower-case UUID
  std::string KeyFingerprint;           // "key_fingerprint"
  std::string KeySealed;                // "key_sealed": the Base64 seed, sealed
  base::Time ConnectedAt;               // "connected_at"
  std::optional<int64_t> ConnectedBy;   // "connected_by", left out when none
  std::string ConnectedByName;          // "connected_by_name", left out when empty
};

// A store's connection as the administration shows it. ConnectedAt is the
// zero time for a store that is not connected.
struct ConnectionView {
  std::string Store;
  bool Connected = false;
  std::string InstanceID;       // left out when empty
  std::string KeyFingerprint;   // left out when empty
  base::Time ConnectedAt;       // always written
  std::string ConnectedByName;  // left out when empty
};

// An install link a store made on this instance's request.
struct RequestedIntent {
  std::string Store;
  std::string Token;
  std::string TokenID;
  std::string App;
  std::string Version;
  base::Time ExpiresAt;
};

// The plug-in request an install link answers.
struct reqLink {
  int64_t RequestID = 0;  // "request_id"
  base::Time Expires;     // "expires": the install link's expiry
};

void to_json(nlohmann::json& j, const connection& v);
void from_json(const nlohmann::json& j, connection& v);
void to_json(nlohmann::json& j, const ConnectionView& v);
void to_json(nlohmann::json& j, const RequestedIntent& v);
void to_json(nlohmann::json& j, const reqLink& v);
void from_json(const nlohmann::json& j, reqLink& v);

// The eight lines a signed request's signature covers, joined by "\n".
std::string RequestText(std::string_view method, std::string_view path, std::string_view instance_id,
                        std::string_view key_fingerprint, std::string_view timestamp, std::string_view nonce,
                        std::string_view body);

// The five Tapps- headers of a request signed by the 64-byte private key
// (seed and public key) at the time now, with a fresh nonce.
base::Result<std::map<std::string, std::string>> SignRequest(std::string_view private_key, std::string_view method,
                                                             std::string_view path, std::string_view instance_id,
                                                             std::string_view body, base::Time now);

}  // namespace tavmo::appstore
