#include "protocols/s3/body.h"

#include "base/strings.h"
#include "lib/http/content.h"

namespace tavmo::s3 {

namespace {

inline const base::Sentinel kErrNoLength{"Content-Length is required"};
inline const base::Sentinel kErrStreamingVariant{"this streaming payload variant is not supported"};
inline const base::Sentinel kErrNoPayloadHash{"x-amz-content-sha256 is required for a request with a body"};

}  // namespace

// The answer to a failed body: status and code; the message is the error's.
std::pair<int, std::string_view> BodyAnswer(const base::Error& err) {
  if (base::Is(err, kErrNoLength)) return {411, "MissingContentLength"};
  if (base::Is(err, kErrStreamingVariant)) return {501, "NotImplemented"};
  if (base::Is(err, ErrChunkSignature)) return {403, "SignatureDoesNotMatch"};
  if (base::Is(err, ErrDecodedLength) || base::Is(err, base::kErrUnexpectedEOF)) return {400, "IncompleteBody"};
  if (base::Is(err, ErrChecksum) || base::Is(err, ErrTrailerMissing)) return {400, ChecksumCode(err)};
  return {400, "InvalidRequest"};
}

std::string BodyMessage(const base::Error& err) {
  if (base::Is(err, base::kErrUnexpectedEOF)) return "the body is shorter than its Content-Length";
  return err.message();
}

// The body of r: the raw body of known length, or an aws-chunked one
// decoded and held to its declared length.
base::Status RequestBody(const http::Request& r, const Authenticator& auth, UploadBody& out) {
  std::string declared = r.header.Get("X-Amz-Content-Sha256");
  if (declared.starts_with("STREAMING-")) {
    bool verify = declared == kStreamingSigned || declared == kStreamingSignedTrailer;
    if (!verify && declared != kStreamingUnsignedTrailer) {
      return base::Fail(base::Errorf("{}: {}", kErrStreamingVariant.message(), declared).WithSentinel(kErrStreamingVariant));
    }
    int64_t length = TRY(DecodedLength(r.header.Get("X-Amz-Decoded-Content-Length")));
    auto parsed = Parse(r);
    if (!parsed) return base::Fail(ErrMalformedChunked);
    crypto::Secret secret;
    if (verify) {
      if (!auth.Res) return base::Fail(ErrChunkSignature);
      auto key = auth.Res->AccessKey(r.Context(), parsed->AccessKeyID);
      if (!key) return base::Fail(ErrChunkSignature);
      secret = std::move(key->Secret);
    }
    out.chunked = std::make_unique<ChunkedReader>(r.Body(), *parsed, secret.view(), verify);
    out.exact = std::make_unique<ExactBody>(*out.chunked, length);
    out.reader = out.exact.get();
    out.size = length;
    out.signedChunks = verify;
    return base::Ok();
  }
  if (r.content_length < 0) return base::Fail(kErrNoLength);
  // A header-signed request signs its payload's hash; without the header
  // the signature says the body is empty, so a body must name its hash.
  if (r.content_length > 0 && !r.header.Has("X-Amz-Content-Sha256") && r.QueryValue("X-Amz-Algorithm").empty()) {
    return base::Fail(kErrNoPayloadHash);
  }
  out.reader = &r.Body();
  out.size = r.content_length;
  return base::Ok();
}

// The type recorded for a written file.
std::string MimeFor(const http::Request& r, std::string_view key) {
  std::string ct(base::TrimSpace(r.header.Get("Content-Type")));
  if (!ct.empty() && ct != "application/octet-stream") return ct;
  std::string_view leaf = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  if (size_t dot = leaf.rfind('.'); dot != std::string_view::npos) {
    if (std::string t = http::TypeByExtension(leaf.substr(dot)); !t.empty()) return t;
  }
  return "application/octet-stream";
}

CheckedBody CheckedBodyOf(const http::Request& r, UploadBody& body) {
  CheckedBody::EndCheck atEnd;
  CheckedBody::TrailerSource trailers;
  if (body.chunked) {
    atEnd = [exact = body.exact.get()] { return exact->Finish(); };
    trailers = [chunked = body.chunked.get()]() -> const std::optional<std::map<std::string, std::string>>& {
      return chunked->Trailers();
    };
  }
  return CheckedBody(*body.reader, body.size, ChecksumSet::FromHeaders(r.header), atEnd, trailers);
}

}  // namespace tavmo::s3
