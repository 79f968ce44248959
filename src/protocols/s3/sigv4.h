// AWS Signature Version 4 as S3 clients sign their requests: in the
// Authorization header or in the query of a presigned address. Parse
// reads the signature's parameters, Verify rebuilds the canonical request
// and compares signatures, Authenticator ties both to the protocol
// credential resolver (the access key's secret and owner).
//
// Beyond the published rules the checks are strict where laxness would
// let a request be replayed or stretched: the credential's date must be
// the request's day, "host" must be signed, a presigned address lives at
// most seven days, and header-signed requests must name their payload's
// hash. Pure functions over a request; the Authenticator is read-only
// after construction and safe from many threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/secret.h"
#include "lib/http/request.h"
#include "lib/sigv4/sigv4.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::s3 {

inline const base::Sentinel ErrNotSigned{"s3api: request is not signed"};
inline const base::Sentinel ErrMalformedAuth{"s3api: malformed authorization"};
inline const base::Sentinel ErrSignatureMismatch{"s3api: signature does not match"};
inline const base::Sentinel ErrExpired{"s3api: request time too skewed"};
// A presigned address past its expiry.
inline const base::Sentinel ErrPresignExpired{"s3api: request has expired"};
// A request signed the Signature Version 2 way (header or query).
inline const base::Sentinel ErrSignatureV2{"s3api: signature version 2 is not supported"};
// An access key id that names no usable key.
inline const base::Sentinel ErrUnknownAccessKey{"s3api: unknown access key id"};
// A good signature of an account that may not use S3.
inline const base::Sentinel ErrNotAdmitted{"s3api: account not admitted"};

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingSigned = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kStreamingSignedTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view kStreamingUnsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// The longest a presigned address may be valid (seven days).
inline constexpr base::Duration kMaxPresignedExpiry = base::seconds(604800);
// How far a header-signed request's time may lie from the server's clock.
inline constexpr base::Duration kMaxSkew = base::seconds(900);

// One parsed signature.
struct Request {
  std::string AccessKeyID;
  std::string Date;  // the credential scope's date, eight digits
  std::string Region;
  std::string Service;
  std::vector<std::string> SignedHeaders;  // as sent
  std::string Signature;                   // hex, as sent
  bool Presigned = false;
  base::Duration Expires{};  // presigned only
  base::Time Timestamp;      // UTC
  std::string PayloadHash;   // the declared payload hash
  bool PayloadHashSent = false;  // the X-Amz-Content-Sha256 header was there

  // "date/region/service/aws4_request".
  std::string Scope() const;
};

// The signature of a request (ErrNotSigned, ErrMalformedAuth,
// ErrSignatureV2).
base::Result<Request> Parse(const http::Request& r);

// The secret of an access key id, or an error.
using SecretLookup = std::function<base::Result<crypto::Secret>(std::string_view access_key_id)>;

// Checks the time, then the signature against the looked-up secret:
// ErrExpired (ErrPresignExpired for a presigned address), the lookup's
// own error for a key it does not know (ErrSignatureMismatch when it
// gives none), ErrSignatureMismatch, or the canonical request's
// ErrMalformedAuth.
base::Status Verify(const http::Request& r, const Request& parsed, const SecretLookup& lookup, base::Time now);

// The canonical request (ErrMalformedAuth when a signed content-length
// is unknown).
base::Result<std::string> CanonicalRequest(const http::Request& r, const Request& parsed);
// The signing key, the request-time form and the encoding are the
// signer's (lib/sigv4).
using sigv4::AmzDate;
using sigv4::SigningKey;
using sigv4::URIEncode;
// The first of the request-time layouts that reads s, in UTC: the basic
// ISO 8601 form of X-Amz-Date, RFC 1123 with a numeric zone, an HTTP date.
base::Result<base::Time> ParseRequestTime(std::string_view s);

// Signs in the caller of an S3 request and admits it for S3, in that
// order: nothing is logged as a refused sign-in for a request whose
// signature was not shown to hold. ErrUnknownAccessKey for a key the
// resolver does not know, ErrNotAdmitted for an account Admit refuses.
class Authenticator {
 public:
  std::shared_ptr<protocolauth::Resolver> Res;
  std::function<base::Time()> Now;  // the system clock when empty

  base::Result<protocolauth::PrincipalPtr> Authenticate(const http::Request& r) const;
  base::Time now() const { return Now ? Now() : base::Now(); }
};

}  // namespace tavmo::s3
