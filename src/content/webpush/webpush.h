// The server's side of Web Push: one message encrypted for one browser
// subscription with the "aes128gcm" content coding (RFC 8291 over RFC
// 8188), the server identified to the push service by a VAPID
// authorisation (RFC 8292, an ES256-signed token), the endpoints the
// server is willing to post to, and the POST itself through a client that
// refuses non-public addresses at connect time.
//
// Nothing here keeps state beyond the one shared guarded client, and
// nothing is logged: every failure goes back to the caller. Keys, policies
// and senders are plain values, safe to share between threads once made.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/secret.h"
#include "lib/http/client.h"

namespace tavmo::webpush {

inline const base::Sentinel kErrPayloadTooLarge{"webpush: payload too large"};
inline const base::Sentinel kErrEndpointRefused{"webpush: endpoint refused"};
inline const base::Sentinel kErrKeysUnusable{"webpush: subscription keys unusable"};

// 4096 bytes of record less 86 header bytes, 16 tag bytes and the
// delimiter: the whole body never exceeds 4096 bytes.
inline constexpr size_t kMaxPayload = 3993;
inline constexpr uint32_t kRecordSize = 4096;

// The server's VAPID key pair.
class Key {
 public:
  static base::Result<Key> Generate();
  // From the text MarshalPrivate wrote.
  static base::Result<Key> Parse(std::string_view text);

  // The public point as unpadded URL-safe Base64: 87 characters, the
  // application server key browsers subscribe with.
  const std::string& Public() const { return public_; }
  // Standard padded Base64 of the PKCS#8 DER form.
  base::Result<crypto::Secret> MarshalPrivate() const;
  // The Authorization header value for a push to endpoint:
  // "vapid t=<token>, k=<public key>".
  base::Result<std::string> Authorization(std::string_view endpoint, std::string_view subject,
                                          base::Time expiry) const;

 private:
  static base::Result<Key> from(crypto::P256Key k);
  explicit Key(crypto::P256Key k);
  crypto::P256Key priv_;
  std::string public_;
};

// One browser subscription as its push service handed it out.
struct Subscription {
  std::string Endpoint;
  std::string P256dh;  // Base64 of the user agent's 65-byte point
  std::string Auth;    // Base64 of the 16-byte authentication secret
};

struct Message {
  std::string Payload;  // at most kMaxPayload bytes
  base::Duration TTL{0};
  std::string Urgency;  // "very-low", "low", "normal", "high" or "" for none
};

// The push service's answer.
struct Result {
  int Status = 0;     // 0 when no answer came
  bool Gone = false;  // 404 or 410: the subscription is gone for good
};

// The request body of one message for one subscription.
base::Result<std::string> Encrypt(std::string_view payload, std::string_view p256dh, std::string_view auth);
// Encrypt with the ephemeral key and salt given (known-answer checks).
base::Result<std::string> EncryptWith(std::string_view payload, std::string_view p256dh, std::string_view auth,
                                      const crypto::P256Key& ephemeral, std::string_view salt);
// The subscription keys checked exactly as Encrypt reads them.
base::Status CheckKeys(std::string_view p256dh, std::string_view auth);

// The endpoints the server posts to.
class Policy {
 public:
  // Push-service domains (each also admits its sub-domains); empty means
  // the built-in list.
  std::vector<std::string> Hosts;
  // Any domain name.
  bool AnyHost = false;

  base::Status Check(std::string_view endpoint) const;

 private:
  friend struct PolicyForTests;
  bool insecure_ = false;
};
// Made only in test programs: a policy admitting any http or https
// address, for receivers on loopback.
struct PolicyForTests {
  static Policy Insecure();
};

// The browser vendors' push-service domains.
const std::vector<std::string>& DefaultHosts();

// Whether ip (a numeric address text) is a public one.
bool PublicAddr(std::string_view ip);

// The shared client whose every connection passes the public-address
// check; no proxy, no redirects, 10-second limits.
std::shared_ptr<http::Client> SafeClient();

struct Sender {
  std::shared_ptr<http::Client> Client;  // absent: SafeClient()
  std::string Subject;                   // the VAPID contact ("sub")
  std::function<base::Time()> Now;       // absent: the system clock

  // Encrypts, authorises and posts one message. The status is in the
  // Result whenever an answer came, also when the error reports it.
  std::pair<Result, base::Status> Send(const base::Context& ctx, const Key& key, const Subscription& sub,
                                       const Message& msg) const;
};

// Lower-case hex SHA-256 of the endpoint text as given.
std::string EndpointHash(std::string_view endpoint);
// The endpoint's host name, lower case, without port; "" when it does not
// parse.
std::string ServiceOf(std::string_view endpoint);

}  // namespace tavmo::webpush
