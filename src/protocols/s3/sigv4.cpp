#include "protocols/s3/sigv4.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/http/date.h"

namespace tavmo::s3 {

namespace {

constexpr std::string_view kScopeEnd = "aws4_request";

base::Error malformed() { return base::Error(ErrMalformedAuth); }

// Fills the credential fields from "id/date/region/service/aws4_request".
base::Status parseCredential(std::string_view value, Request& out) {
  if (std::count(value.begin(), value.end(), '/') != 4) return base::Fail(malformed());
  std::vector<std::string> parts = base::Split(value, "/");
  if (parts.size() != 5 || parts[4] != kScopeEnd) return base::Fail(malformed());
  out.AccessKeyID = parts[0];
  out.Date = parts[1];
  out.Region = parts[2];
  out.Service = parts[3];
  return base::Ok();
}

// More signed header fields than any client signs is no signature.
constexpr size_t kMaxSignedHeaders = 64;

std::vector<std::string> splitSignedHeaders(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty() && out.size() <= kMaxSignedHeaders) {
    size_t semi = v.find(';');
    if (std::string_view h = v.substr(0, semi); !h.empty()) out.emplace_back(h);
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
  return out;
}

// The checks every parsed signature passes: the scope's day is the
// request's, and the host is signed.
base::Status checkScope(const Request& out) {
  if (out.AccessKeyID.empty() || out.Signature.empty() || out.SignedHeaders.empty() ||
      out.SignedHeaders.size() > kMaxSignedHeaders) {
    return base::Fail(malformed());
  }
  if (out.Date != AmzDate(out.Timestamp).substr(0, 8)) return base::Fail(malformed());
  bool host = std::any_of(out.SignedHeaders.begin(), out.SignedHeaders.end(),
                          [](const std::string& h) { return base::ToLower(base::TrimSpace(h)) == "host"; });
  if (!host) return base::Fail(malformed());
  return base::Ok();
}

base::Result<Request> parseHeader(const http::Request& r, std::string_view auth) {
  Request out;
  if (auth.size() < kAlgorithm.size() + 1 || auth.substr(0, kAlgorithm.size()) != kAlgorithm ||
      auth[kAlgorithm.size()] != ' ') {
    return base::Fail(malformed());
  }
  out.PayloadHashSent = r.header.Has("X-Amz-Content-Sha256");
  out.PayloadHash = out.PayloadHashSent ? r.header.Get("X-Amz-Content-Sha256") : std::string(kEmptySHA256);
  // Walked in place: a header of many commas costs no more than its bytes.
  std::string_view rest = auth.substr(kAlgorithm.size() + 1);
  for (bool more = true; more;) {
    size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    std::string_view part = base::TrimSpace(rest.substr(0, comma));
    if (more) rest.remove_prefix(comma + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return base::Fail(malformed());
    std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    if (name == "Credential") {
      TRY(parseCredential(value, out));
    } else if (name == "SignedHeaders") {
      out.SignedHeaders = splitSignedHeaders(value);
    } else if (name == "Signature") {
      out.Signature = value;
    }
  }
  if (out.AccessKeyID.empty() || out.Signature.empty() || out.SignedHeaders.empty()) return base::Fail(malformed());
  std::string when = r.header.Has("X-Amz-Date") ? r.header.Get("X-Amz-Date") : r.header.Get("Date");
  auto t = ParseRequestTime(when);
  if (!t) return base::Fail(malformed());
  out.Timestamp = *t;
  TRY(checkScope(out));
  return out;
}

base::Result<Request> parsePresigned(const http::Request& r, const base::Values& q) {
  Request out;
  if (q.Get("X-Amz-Algorithm") != kAlgorithm) return base::Fail(malformed());
  out.Presigned = true;
  out.PayloadHashSent = r.header.Has("X-Amz-Content-Sha256");
  out.PayloadHash = out.PayloadHashSent ? r.header.Get("X-Amz-Content-Sha256") : std::string(kUnsignedPayload);
  TRY(parseCredential(q.Get("X-Amz-Credential"), out));
  out.SignedHeaders = splitSignedHeaders(q.Get("X-Amz-SignedHeaders"));
  out.Signature = q.Get("X-Amz-Signature");
  auto t = ParseRequestTime(q.Get("X-Amz-Date"));
  if (!t) return base::Fail(malformed());
  out.Timestamp = *t;
  std::string exp = q.Get("X-Amz-Expires");
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), secs);
  if (exp.empty() || ec != std::errc() || end != exp.data() + exp.size() || secs <= 0 ||
      base::seconds(secs) > kMaxPresignedExpiry) {
    return base::Fail(malformed());
  }
  out.Expires = base::seconds(secs);
  TRY(checkScope(out));
  return out;
}

base::Time checkedTime(const std::tm& tm, long offset) {
  std::tm copy = tm;
  time_t secs = ::timegm(&copy) - offset;
  return base::FromUnixSeconds(static_cast<int64_t>(secs));
}

// strptime in full: s must be used up.
bool parseLayout(const std::string& s, const char* layout, std::tm& tm) {
  tm = {};
  const char* end = ::strptime(s.c_str(), layout, &tm);
  return end != nullptr && *end == '\0';
}

}  // namespace

std::string Request::Scope() const { return Date + "/" + Region + "/" + Service + "/" + std::string(kScopeEnd); }

base::Result<base::Time> ParseRequestTime(std::string_view s) {
  std::string text(base::TrimSpace(s));
  std::tm tm{};
  if (text.size() == 16 && parseLayout(text, "%Y%m%dT%H%M%SZ", tm)) return checkedTime(tm, 0);
  // RFC 1123 with a numeric zone, then an HTTP date (in UTC).
  if (parseLayout(text, "%a, %d %b %Y %H:%M:%S %z", tm)) return checkedTime(tm, tm.tm_gmtoff);
  if (auto t = http::ParseHTTPDate(text)) return *t;
  return base::Fail(malformed());
}

base::Result<Request> Parse(const http::Request& r) {
  base::Values q = r.url.Query();
  if (!q.Get("X-Amz-Algorithm").empty()) return parsePresigned(r, q);
  std::string auth = r.header.Get("Authorization");
  // Version 2: "AWS id:signature", or a query with the id, the expiry and
  // the signature.
  if (auth.starts_with("AWS ") || (q.Has("AWSAccessKeyId") && q.Has("Signature"))) {
    return base::Fail(ErrSignatureV2);
  }
  if (!auth.empty()) return parseHeader(r, auth);
  return base::Fail(ErrNotSigned);
}

}  // namespace tavmo::s3
