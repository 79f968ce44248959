// AWS Signature Version 4 for outgoing requests: the Authorization header
// and presigned URLs, over a request given by its parts, plus the pieces a
// verifier shares (the signing key, the encoding, the time form).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace tavmo::sigv4 {

// The hex SHA-256 of an empty body, and the payload word of a body left
// out of the signature.
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // sent as x-amz-security-token when set
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What is signed. Path is the request path as it goes on the wire (each
// segment already escaped, see EscapePath); Query holds unencoded names
// and values; Headers are extra headers to send and sign.
struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Host;  // host or host:port, as in the Host header
  std::string Path = "/";
  Pairs Query;
  Pairs Headers;
  // Hex SHA-256 of the body, kUnsignedPayload, or empty for an empty body.
  std::string PayloadHash;
};

struct Scope {
  std::string Region;
  std::string Service = "s3";
};

// The URL to send to and every header to send with it (the given ones,
// host excepted, plus x-amz-date, x-amz-content-sha256, the session token
// and Authorization).
struct Signed {
  std::string URL;
  Pairs Headers;
};

Signed Sign(const Request& r, const Credentials& c, const Scope& s, base::Time now);
// A presigned URL valid for expires (1 s to 7 days) from now; Headers of r
// are signed and must be sent with it.
std::string Presign(const Request& r, const Credentials& c, const Scope& s, base::Duration expires, base::Time now);

// The signing key of a secret for a credential scope's day ("20060102").
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
// t as the basic ISO 8601 form ("20060102T150405Z").
std::string AmzDate(base::Time t);
// The encoding of one query name or value, or of one path segment.
std::string URIEncode(std::string_view s);
// A path with each segment encoded and the slashes kept.
std::string EscapePath(std::string_view path);
// A header value as signed: outer blanks cut, inner runs of blanks one space.
std::string FoldSpaces(std::string_view v);
// name=value pairs encoded and sorted, joined with "&".
std::string CanonicalQuery(const Pairs& query);

}  // namespace tavmo::sigv4
