// Staging an app's interface bundle for an install (registry.h): the
// archive read, held to its pins, checked and indexed; the files the
// manifest names found in it; the mirrored external files taken from
// what is at hand or fetched through the outbound transport.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "apps/runtime/registry.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "kit/version/version.h"
#include "lib/crypto/hash.h"
#include "lib/http/client.h"

namespace tavmo::runtime {

namespace {

constexpr int64_t kStageMiB = int64_t{1} << 20;
constexpr int64_t kMaxMirrorBytes = 32 * kStageMiB;
constexpr int64_t kMaxMirrorsBytes = 128 * kStageMiB;
constexpr int64_t kMaxTemplateBytes = 16 * kStageMiB;
constexpr int kMaxMirrorRedirects = 4;

base::Error refusal(std::string code, std::string message) {
  return InstallError::Of(std::move(code), std::move(message)).Err();
}

// A failed download of a mirrored file.
base::Error fetchRefusal(std::string reason, std::string_view url, std::string message, int status = 0) {
  InstallError e = InstallError::Of("fetch_failed", std::move(message));
  e.Reason = std::move(reason);
  e.Where = std::string(url);
  e.Status = status;
  return e.Err();
}

std::string short12(std::string_view digest) { return std::string(digest.substr(0, 12)) + "…"; }

// A message cut to n bytes (at a character boundary), then "…".
std::string clipMessage(std::string_view s, size_t n = 200) { return base::ClipText(s, n); }

// All of r, at most limit bytes; one more marks it too large (the
// second result).
base::Result<std::pair<std::string, bool>> readCapped(base::Reader& r, int64_t limit) {
  base::LimitReader capped(r, limit + 1);
  std::string bytes = TRY(base::ReadAll(capped));
  bool over = static_cast<int64_t>(bytes.size()) > limit;
  return std::pair{std::move(bytes), over};
}

}  // namespace

base::Result<std::string> Registry::FetchMirror(const base::Context& ctx, std::string_view url,
                                                std::string_view sha256) const {
  const std::string u(url);
  auto parsed = base::ParseURL(u);
  if (!parsed || parsed->host.empty()) {
    return base::Fail(refusal("manifest_invalid", "ui.external: " + u + " is not an address"));
  }
  http::ClientOptions o = outbound_;
  o.https_only = true;
  o.user_agent = "tavmo-app-plugins/" + std::string(version::Version());
  o.redirects = http::RedirectMode::kCheck;
  // The client's own cap stays above ours, so the fifth redirect is ours
  // to refuse.
  o.max_redirects = kMaxMirrorRedirects + 2;
  o.redirect_check = [](const http::RedirectHop& hop) -> base::Status {
    if (hop.requests > kMaxMirrorRedirects) return base::Fail("too many redirects");
    auto to = base::ParseURL(hop.to);
    if (!to || base::ToLower(to->scheme) != "https") return base::Fail("redirect away from https");
    return base::Ok();
  };
  const http::Client client(std::move(o));
  http::ClientRequest req;
  req.url = u;
  req.headers.Set("User-Agent", "tavmo-app-plugins/" + std::string(version::Version()));
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(fetchRefusal("unreachable", u, "mirrored file " + u + ": " + clipMessage(resp.error().message())));
  if (resp->status() != 200) {
    return base::Fail(fetchRefusal("http_status", u, fmt::format("mirrored file {}: http {}", u, resp->status()), resp->status()));
  }
  auto body = readCapped(resp->body(), kMaxMirrorBytes);
  if (!body) return base::Fail(fetchRefusal("unreachable", u, "mirrored file " + u + ": " + clipMessage(body.error().message())));
  if (body->second) {
    return base::Fail(fetchRefusal("too_large", u, fmt::format("mirrored file {} is over {} MiB", u, kMaxMirrorBytes / kStageMiB)));
  }
  std::string got = crypto::Sha256Hex(body->first);
  if (got != sha256) {
    return base::Fail(refusal("sha256_mismatch", "mirrored file " + u + " sha256 " + short12(got) +
                                                     " does not match the manifest's " + short12(sha256)));
  }
  return std::move(body->first);
}

base::Result<StagedUI> Registry::StageUI(const base::Context& ctx, const appmanifest::Manifest& m,
                                         const InstallInput& in) const {
  if (!in.UI) {
    return base::Fail(refusal("manifest_invalid",
                              "the manifest declares an interface (ui) - supply its bundle: the multipart part `ui`, or "
                              "ui.bundle.url for an install from GitHub or an address"));
  }
  const int64_t limit = opts_.MaxUIBytes;
  auto read = readCapped(*in.UI, limit);
  if (!read) return base::Fail(refusal("fetch_failed", "read the interface bundle: " + read.error().message()));
  if (read->second) {
    return base::Fail(refusal("too_large", fmt::format("the interface bundle is larger than {} MiB (TAVMO_APP_PLUGIN_MAX_UI_MB)",
                                                       limit / kStageMiB)));
  }
  StagedUI staged;
  staged.Zip = std::move(read->first);
  const std::string digest = crypto::Sha256Hex(staged.Zip);

  const std::string pin = m.UI ? base::ToLower(base::TrimSpace(m.UI->Bundle.SHA256)) : "";
  const std::string restored = base::ToLower(base::TrimSpace(in.UIPin));
  if (!pin.empty() && digest != pin) {
    return base::Fail(refusal("sha256_mismatch", "interface bundle sha256 " + short12(digest) +
                                                     " does not match the manifest's " + short12(pin)));
  }
  if (!restored.empty() && digest != restored) {
    return base::Fail(refusal("sha256_mismatch",
                              "interface bundle sha256 " + short12(digest) + " is not the one recorded for this version"));
  }
  if (pin.empty() && restored.empty() && RequiresSignature()) {
    return base::Fail(refusal("signature_required",
                              "this instance only runs signed apps: the manifest must pin the interface bundle "
                              "(ui.bundle.sha256), so the signature covers it"));
  }

  auto idx = IndexUIZipBytes(staged.Zip, true);
  if (!idx) return base::Fail(refusal("manifest_invalid", idx.error().message()));
  staged.Idx = std::move(*idx);
  staged.Idx.Sum = digest;

  for (const pluginwire::View& v : m.Views) {
    if (v.UI.empty() || staged.Idx.Files.contains(v.UI)) continue;
    return base::Fail(
        refusal("manifest_invalid", "view " + v.ID + " opens " + v.UI + ", which the interface bundle does not hold"));
  }
  for (const pluginwire::NewDocument& d : m.NewDocuments) {
    if (d.Template.empty()) continue;
    auto f = staged.Idx.Files.find(d.Template);
    if (f == staged.Idx.Files.end()) {
      return base::Fail(refusal("manifest_invalid", "a new ." + d.Ext + " file is made from " + d.Template +
                                                        ", which the interface bundle does not hold"));
    }
    if (f->second.USize > kMaxTemplateBytes) {
      return base::Fail(refusal("manifest_invalid", "the template " + d.Template + " is larger than 16 MiB"));
    }
  }

  int64_t total = 0;
  if (m.UI) {
    for (const pluginwire::UIExternal& x : m.UI->External) {
      if (x.SHA256.empty()) continue;
      const std::string where = MirrorPath(x.URL);
      if (staged.Idx.Files.contains(where)) {
        return base::Fail(refusal("manifest_invalid", "the bundle holds " + where + ", which is where the mirrored " +
                                                          x.URL + " is served - rename one"));
      }
      const std::string want = base::ToLower(x.SHA256);
      std::string bytes;
      if (auto kept = in.Mirrors.find(want); kept != in.Mirrors.end() && crypto::Sha256Hex(kept->second) == want) {
        bytes = kept->second;
      } else {
        bytes = TRY(FetchMirror(ctx, x.URL, want));
      }
      total += static_cast<int64_t>(bytes.size());
      if (total > kMaxMirrorsBytes) {
        return base::Fail(
            refusal("too_large", fmt::format("the mirrored files come to more than {} MiB", kMaxMirrorsBytes / kStageMiB)));
      }
      staged.Mirrors.push_back(StagedMirror{x, std::move(bytes)});
    }
  }
  return staged;
}

}  // namespace tavmo::runtime
