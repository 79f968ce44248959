#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/sigv4/sigv4.h"
#include "protocols/s3/sigv4.h"

namespace tavmo::s3 {

namespace {

base::Error malformedCanonical() { return base::Error(ErrMalformedAuth); }

std::string canonicalQuery(const http::Request& r, bool presigned) {
  base::Values q = r.url.Query();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, values] : q.map()) {
    if (presigned && name == "X-Amz-Signature") continue;
    for (const std::string& v : values) pairs.emplace_back(URIEncode(name), URIEncode(v));
  }
  // Sorting the encoded forms sorts the names bytewise: the encoding keeps
  // the order of unreserved bytes and escapes the rest in order.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += n;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace

base::Result<std::string> CanonicalRequest(const http::Request& r, const Request& parsed) {
  std::string out = r.method;
  out += '\n';
  std::string path = basepath::From(r.Context()) + r.url.EscapedPath();
  out += path.empty() ? "/" : path;
  out += '\n';
  out += canonicalQuery(r, parsed.Presigned);
  out += '\n';
  for (const std::string& raw : parsed.SignedHeaders) {
    std::string name = base::ToLower(base::TrimSpace(raw));
    out += name;
    out += ':';
    if (name == "host") {
      out += r.host;
    } else if (name == "content-length") {
      if (r.content_length < 0) return base::Fail(malformedCanonical());
      out += std::to_string(r.content_length);
    } else {
      std::vector<std::string> values = r.header.Values(name);
      for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) out += ',';
        out += sigv4::FoldSpaces(values[i]);
      }
    }
    out += '\n';
  }
  out += '\n';
  out += base::Join(parsed.SignedHeaders, ";");
  out += '\n';
  out += parsed.PayloadHash;
  return out;
}

base::Status Verify(const http::Request& r, const Request& parsed, const SecretLookup& lookup, base::Time now) {
  // The time first: an expired request with an unknown key answers as expired.
  if (parsed.Presigned) {
    if (now > parsed.Timestamp + parsed.Expires) return base::Fail(ErrPresignExpired);
    if (parsed.Timestamp - now > kMaxSkew) return base::Fail(ErrExpired);
  } else {
    base::Duration skew = now - parsed.Timestamp;
    if (skew < -kMaxSkew || skew > kMaxSkew) return base::Fail(ErrExpired);
  }
  if (!lookup) return base::Fail(ErrSignatureMismatch);
  auto secret = lookup(parsed.AccessKeyID);
  if (!secret) return base::Fail(secret.error());
  if (secret->empty()) return base::Fail(ErrSignatureMismatch);
  std::string canonical = TRY(CanonicalRequest(r, parsed));
  std::string toSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, AmzDate(parsed.Timestamp), parsed.Scope(),
                                   crypto::Sha256Hex(canonical));
  std::string key = SigningKey(secret->view(), parsed.Date, parsed.Region, parsed.Service);
  std::string want = base::HexEncode(crypto::HmacSha256(key, toSign));
  crypto::Cleanse(key);
  if (!crypto::ConstantTimeEqual(want, parsed.Signature)) return base::Fail(ErrSignatureMismatch);
  return base::Ok();
}

base::Result<protocolauth::PrincipalPtr> Authenticator::Authenticate(const http::Request& r) const {
  if (!Res) return base::Fail(ErrNotSigned);
  Request parsed = TRY(Parse(r));
  protocolauth::PrincipalPtr signer;
  const base::Context& ctx = r.Context();
  SecretLookup lookup = [&](std::string_view id) -> base::Result<crypto::Secret> {
    auto found = Res->AccessKey(ctx, id);
    if (!found && base::Is(found.error(), protocolauth::ErrUnavailable)) return base::Fail(found.error());
    if (!found) return base::Fail(ErrUnknownAccessKey);
    signer = std::move(found->Principal);
    return std::move(found->Secret);
  };
  TRY(Verify(r, parsed, lookup, now()));
  if (!signer) return base::Fail(ErrSignatureMismatch);
  auto admitted = Res->Admit(ctx, signer, protocolauth::kS3);
  if (!admitted) return base::Fail(base::Is(admitted.error(), protocolauth::ErrUnauthorized) ? base::Error(ErrNotAdmitted) : admitted.error());
  return admitted;
}

}  // namespace tavmo::s3
