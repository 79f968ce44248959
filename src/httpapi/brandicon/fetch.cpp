#include <set>

#include "base/strings.h"
#include "httpapi/brandicon/brandicon.h"
#include "edge/outbound/outbound.h"

namespace tavmo::brandicon {

namespace {

base::Error logoError(const std::string& what) {
  return base::Error(std::string(kErrBrandingLogo.message()) + ": " + what).WithSentinel(kErrBrandingLogo);
}

}  // namespace

FetchFunc GuardedFetch(outbound::Policy policy) {
  std::shared_ptr<http::Client> client = policy.DownloadClient(base::seconds(10));
  return [client](const base::Context& ctx, const std::string& url) -> base::Result<std::pair<std::string, std::string>> {
    static const std::set<std::string, std::less<>> accepted = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                                "image/svg+xml"};
    http::ClientRequest req;
    req.url = url;
    req.headers.Set("Accept", "image/png,image/webp,image/jpeg,image/gif,image/svg+xml;q=0.9");
    auto resp = client->Do(ctx, std::move(req));
    if (!resp) return base::Fail(logoError(resp.error().message()));
    if (resp->status() != 200) return base::Fail(logoError(fmt::format("the address answered {}", resp->status())));
    std::string ct = resp->headers().Get("Content-Type");
    std::string media = base::ToLower(base::TrimSpace(std::string_view(ct).substr(0, ct.find(';'))));
    if (!accepted.count(media))
      return base::Fail(logoError(fmt::format("the address answered {}, not a picture", base::Quote(media))));
    auto tooLarge = [] { return logoError(fmt::format("the picture is larger than {} bytes", kMaxLogoBytes)); };
    if (resp->content_length() > kMaxLogoBytes) return base::Fail(tooLarge());
    // One byte past the cap tells a picture that is too large.
    std::string body;
    char buf[16384];
    for (;;) {
      auto n = resp->body().Read(buf, sizeof buf);
      if (!n) return base::Fail(logoError(n.error().message()));
      if (*n == 0) break;
      body.append(buf, *n);
      if (body.size() > static_cast<size_t>(kMaxLogoBytes)) return base::Fail(tooLarge());
    }
    return std::pair{media, std::move(body)};
  };
}

}  // namespace tavmo::brandicon
