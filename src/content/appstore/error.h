// The app store client's coded error: a stable lower-case code, an English
// message and, for trust refusals, details an administrator compares. Every
// failure of a store conversation reaches its caller as a base::Error that
// carries one of these as its payload (read it with base::As<Error>); the
// API answers it with the code's status and the message in the caller's
// language.
//
// Plain values; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::appstore {

// The codes of the store client.
inline constexpr std::string_view kStoreInvalid = "store_invalid";
inline constexpr std::string_view kStoreUnreachable = "store_unreachable";
inline constexpr std::string_view kStoreBadAnswer = "store_bad_answer";
inline constexpr std::string_view kStoreIndexInvalid = "store_index_invalid";
inline constexpr std::string_view kStoreMediaInvalid = "store_media_invalid";
inline constexpr std::string_view kStoreTrustRequired = "store_trust_required";
inline constexpr std::string_view kStoreKeyChanged = "store_key_changed";
inline constexpr std::string_view kStoreKeyNotConfigured = "store_key_not_configured";
inline constexpr std::string_view kStoreNotAllowed = "store_not_allowed";
inline constexpr std::string_view kStoreSignatureInvalid = "store_signature_invalid";
inline constexpr std::string_view kIntentInvalid = "intent_invalid";
inline constexpr std::string_view kIntentUnknown = "intent_unknown";
inline constexpr std::string_view kIntentGone = "intent_gone";

struct Error {
  std::string Code;     // JSON "error"
  std::string Message;  // JSON "message"
  // JSON "detail", left out when empty: each name with the JSON text of
  // its value.
  std::map<std::string, std::string> Detail;

  // "<code>: <message>".
  std::string Text() const { return Code + ": " + Message; }
};

// A base::Error whose message is the store error's text and whose payload
// is the store error.
base::Error StoreError(std::string_view code, std::string message);
base::Error StoreError(Error e);

// The store error an error carries, or nullptr.
inline const Error* AsStoreError(const base::Error& err) { return base::As<Error>(err); }

}  // namespace tavmo::appstore
