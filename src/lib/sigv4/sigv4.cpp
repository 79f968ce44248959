#include "lib/sigv4/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/secret.h"

namespace tavmo::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct canonical {
  std::string request;
  std::string signedHeaders;
};

canonical canonicalRequest(const Request& r, const Pairs& headers, const Pairs& query, std::string_view payload) {
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(headers.size() + 1);
  h.emplace_back("host", r.Host);
  for (const auto& [k, v] : headers) {
    std::string name = lower(k);
    if (name == "host") continue;
    h.emplace_back(std::move(name), FoldSpaces(v));
  }
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  canonical c;
  std::string lines;
  for (size_t i = 0; i < h.size(); ++i) {
    if (i > 0 && h[i].first == h[i - 1].first) {
      lines.back() = ',';
      lines += h[i].second + "\n";
      continue;
    }
    lines += h[i].first + ":" + h[i].second + "\n";
    if (!c.signedHeaders.empty()) c.signedHeaders += ';';
    c.signedHeaders += h[i].first;
  }
  c.request = r.Method + "\n" + (r.Path.empty() ? "/" : r.Path) + "\n" + CanonicalQuery(query) + "\n" + lines + "\n" +
              c.signedHeaders + "\n" + std::string(payload);
  return c;
}

std::string signature(const Credentials& c, const Scope& s, const std::string& amz_date, const std::string& request) {
  std::string day = amz_date.substr(0, 8);
  std::string scope = day + "/" + s.Region + "/" + s.Service + "/aws4_request";
  std::string toSign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" + crypto::Sha256Hex(request);
  std::string key = SigningKey(c.SecretAccessKey, day, s.Region, s.Service);
  std::string sig = base::HexEncode(crypto::HmacSha256(key, toSign));
  crypto::Cleanse(key);
  return sig;
}

std::string credentialOf(const Credentials& c, const Scope& s, const std::string& amz_date) {
  return c.AccessKeyID + "/" + amz_date.substr(0, 8) + "/" + s.Region + "/" + s.Service + "/aws4_request";
}

std::string urlOf(const Request& r, const Pairs& query) {
  std::string url = r.Scheme + "://" + r.Host + (r.Path.empty() ? "/" : r.Path);
  std::string q = CanonicalQuery(query);
  if (!q.empty()) url += "?" + q;
  return url;
}

}  // namespace

std::string AmzDate(base::Time t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string URIEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  size_t from = 0;
  for (;;) {
    size_t slash = path.find('/', from);
    out += URIEncode(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    out += '/';
    from = slash + 1;
  }
  return out;
}

std::string FoldSpaces(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string CanonicalQuery(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(URIEncode(k), URIEncode(v));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string first = "AWS4";
  first += secret;
  std::string k = crypto::HmacSha256(first, date);
  crypto::Cleanse(first);
  k = crypto::HmacSha256(k, region);
  k = crypto::HmacSha256(k, service);
  return crypto::HmacSha256(k, "aws4_request");
}

Signed Sign(const Request& r, const Credentials& c, const Scope& s, base::Time now) {
  std::string date = AmzDate(now);
  std::string payload = r.PayloadHash.empty() ? std::string(kEmptySHA256) : r.PayloadHash;
  Signed out;
  out.Headers = r.Headers;
  out.Headers.emplace_back("x-amz-date", date);
  out.Headers.emplace_back("x-amz-content-sha256", payload);
  if (!c.SessionToken.empty()) out.Headers.emplace_back("x-amz-security-token", c.SessionToken);
  canonical cr = canonicalRequest(r, out.Headers, r.Query, payload);
  out.Headers.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + credentialOf(c, s, date) +
                                                ", SignedHeaders=" + cr.signedHeaders +
                                                ", Signature=" + signature(c, s, date, cr.request));
  out.URL = urlOf(r, r.Query);
  return out;
}

std::string Presign(const Request& r, const Credentials& c, const Scope& s, base::Duration expires, base::Time now) {
  std::string date = AmzDate(now);
  int64_t secs = std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(expires).count(), 1, 604800);
  Pairs query = r.Query;
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", credentialOf(c, s, date));
  query.emplace_back("X-Amz-Date", date);
  query.emplace_back("X-Amz-Expires", std::to_string(secs));
  if (!c.SessionToken.empty()) query.emplace_back("X-Amz-Security-Token", c.SessionToken);
  // The signed header names go into the query before the signature is made.
  std::vector<std::string> n{"host"};
  for (const auto& [k, v] : r.Headers) n.push_back(lower(k));
  std::sort(n.begin(), n.end());
  n.erase(std::unique(n.begin(), n.end()), n.end());
  std::string names;
  for (const auto& x : n) names += (names.empty() ? "" : ";") + x;
  query.emplace_back("X-Amz-SignedHeaders", names);
  canonical cr = canonicalRequest(r, r.Headers, query, kUnsignedPayload);
  // The signature goes last, as the published signers place it.
  return urlOf(r, query) + "&X-Amz-Signature=" + signature(c, s, date, cr.request);
}

}  // namespace tavmo::sigv4
