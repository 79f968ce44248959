#include "content/update/manifest.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/client.h"

namespace tavmo::update {
namespace {

// The most of a detached signature that is read.
constexpr size_t kMaxSignatureBytes = 4096;

struct parsedRelease {
  Version v;
  const Release* r;
};

std::vector<parsedRelease> releasesOf(const Manifest& m) {
  std::vector<parsedRelease> out;
  for (const Release& r : m.Releases) {
    auto v = ParseVersion(r.Version);
    if (v && !v->IsPre()) out.push_back({std::move(*v), &r});
  }
  return out;
}

// Up to cap bytes of the answer's body; what lies beyond is not read.
base::Result<std::string> readManifestBody(http::ClientResponse& res, size_t cap) {
  base::LimitReader limited(res.body(), static_cast<int64_t>(cap));
  return base::ReadAll(limited);
}

base::Result<http::ClientResponse> getFeed(const base::Context& ctx, const http::Client& client, const std::string& url,
                                           std::string_view running, std::string_view accept) {
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("User-Agent", "tavmo-updater/" + std::string(running));
  req.headers.Set("Accept", std::string(accept));
  return client.Do(ctx, std::move(req));
}

}  // namespace

std::optional<Asset> Release::AssetFor(std::string_view os, std::string_view arch) const {
  for (const Asset& a : Assets) {
    if (base::EqualFold(a.OS, os) && base::EqualFold(a.Arch, arch)) return a;
  }
  return std::nullopt;
}

bool Release::IsSecurity() const { return base::EqualFold(Severity, "security"); }

std::optional<Release> Manifest::Latest() const {
  auto rs = releasesOf(*this);
  if (rs.empty()) return std::nullopt;
  auto best = std::max_element(rs.begin(), rs.end(),
                               [](const parsedRelease& a, const parsedRelease& b) { return a.v.Compare(b.v) < 0; });
  return *best->r;
}

std::vector<Release> Manifest::Between(const Version& from, const Version& to) const {
  auto rs = releasesOf(*this);
  std::erase_if(rs, [&](const parsedRelease& p) { return p.v.Compare(from) <= 0 || p.v.Compare(to) > 0; });
  std::stable_sort(rs.begin(), rs.end(),
                   [](const parsedRelease& a, const parsedRelease& b) { return a.v.Compare(b.v) < 0; });
  std::vector<Release> out;
  out.reserve(rs.size());
  for (const auto& p : rs) out.push_back(*p.r);
  return out;
}

std::string SignatureURL(std::string_view manifest_url) {
  size_t cut = manifest_url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(manifest_url) + ".sig";
  return std::string(manifest_url.substr(0, cut)) + ".sig" + std::string(manifest_url.substr(cut));
}

base::Status RequireHTTPS(std::string_view what, std::string_view url) {
  auto u = base::ParseURL(url);
  if (u && base::EqualFold(u->scheme, "https") && !u->host.empty()) return base::Ok();
  return base::Fail(base::Wrap(base::Error(kErrNotHTTPS), std::string(what) + " " + http::RedactURL(url)));
}

base::Result<Manifest> Fetch(const base::Context& ctx, const http::Client* client, std::string_view url,
                             std::string_view running, const std::vector<plugsig::PublicKey>& keys) {
  if (keys.empty()) return base::Fail(kErrNoReleaseKey);
  std::string address = url.empty() ? std::string(kDefaultManifestURL) : std::string(url);
  TRY(RequireHTTPS("update manifest", address));
  std::unique_ptr<http::Client> own;
  if (client == nullptr) {
    http::ClientOptions o;
    o.timeout = base::seconds(10);
    o.https_only = true;
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') o.ca_file = roots;
    own = std::make_unique<http::Client>(std::move(o));
    client = own.get();
  }

  std::string text;
  {
    auto res = TRY(getFeed(ctx, *client, address, running, "application/json"));
    if (res.status() != 200) return base::Fail(base::Errorf("update manifest: HTTP {}", res.status()));
    text = TRY(readManifestBody(res, kMaxManifestBytes));
  }
  Manifest m = TRY(DecodeManifest(text));

  // Nothing of the document counts until its signature verifies.
  std::string sig_url = SignatureURL(address);
  auto res = TRY(getFeed(ctx, *client, sig_url, running, "application/octet-stream"));
  if (res.status() != 200) {
    return base::Fail(
        base::Wrap(base::Errorf("{}: HTTP {}", http::RedactURL(sig_url), res.status()), kErrBadSignature.message())
            .WithSentinel(kErrBadSignature));
  }
  std::string sig = TRY(readManifestBody(res, kMaxSignatureBytes));
  auto verdict = plugsig::VerifyDetached(keys, text, sig);
  if (!verdict || *verdict != plugsig::Verdict::kVerified) return base::Fail(kErrBadSignature);
  return m;
}

}  // namespace tavmo::update
