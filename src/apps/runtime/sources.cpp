// App sources: an app read from a repository on the code host or from the
// addresses of its manifest and module, and the one guarded download every
// read of app files goes through.
#include <regex>
#include <string>

#include <fmt/format.h>

#include "apps/runtime/registry.h"
#include "apps/runtime/uicheck.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "kit/version/version.h"

namespace tavmo::runtime {

namespace {

base::Error fetchErr(std::string reason, std::string msg, int status = 0) {
  return base::Error(std::move(msg)).WithPayload(FetchError{std::move(reason), status});
}

base::Error refuse(std::string code, std::string message) {
  return InstallError::Of(std::move(code), std::move(message)).Err();
}

base::Error refuseFetch(std::string reason, std::string where, std::string message) {
  InstallError e = InstallError::Of("fetch_failed", std::move(message));
  e.Reason = std::move(reason);
  e.Where = std::move(where);
  return e.Err();
}

bool loopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::shared_ptr<base::Reader> readerOf(std::string bytes) {
  return std::make_shared<base::StringReader>(std::move(bytes));
}

// The interface-only rule: a ui block, no module address and no need of
// one.
bool interfaceOnly(const appmanifest::Manifest& m) {
  const bool noWasm = !m.Wasm || base::TrimSpace(m.Wasm->URL).empty();
  return noWasm && m.UI.has_value() && !NeedsModule(m);
}

}  // namespace

std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string NormalizeRepo(std::string_view repo) {
  std::string_view r = repo;
  if (r.starts_with(kGitHubWebBase)) {
    r.remove_prefix(kGitHubWebBase.size());
  } else if (r.starts_with(kGitHubWebHost)) {
    r.remove_prefix(kGitHubWebHost.size());
  }
  r = base::TrimSpace(r);
  if (r.ends_with(".git")) r.remove_suffix(4);
  if (r.ends_with("/")) r.remove_suffix(1);
  return std::string(r);
}

bool RepoNameOK(std::string_view repo) {
  static const std::regex re("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  return std::regex_match(repo.begin(), repo.end(), re);
}

std::string Registry::githubRaw() const {
  std::string b(base::TrimRight(base::TrimSpace(opts_.GitHubRawBase), "/"));
  return b.empty() ? std::string(kGitHubRawDefault) : b;
}

std::string Registry::githubAPI() const {
  std::string b(base::TrimRight(base::TrimSpace(opts_.GitHubAPIBase), "/"));
  return b.empty() ? std::string(kGitHubAPIDefault) : b;
}

base::Result<std::string> Registry::fetch(const base::Context& ctx, std::string_view url, int64_t limit) const {
  const std::string address = trimmed(url);
  auto u = base::ParseURL(address);
  if (!u) return base::Fail(fetchErr("bad_url", "bad url"));
  const std::string host = u->Hostname();
  if (u->scheme == "http") {
    if (!loopbackHost(host)) return base::Fail(fetchErr("bad_url", "plain http is only accepted for loopback addresses"));
  } else if (u->scheme != "https") {
    return base::Fail(fetchErr("bad_url", "unsupported scheme " + base::Quote(u->scheme)));
  }
  if (host.empty()) return base::Fail(fetchErr("bad_url", "bad url"));
  if (fetchGuard_) {
    auto ip = outbound::ParseIP(host);
    if (ip && fetchGuard_->Refused(ip)) {
      return base::Fail(fetchErr("bad_url", host + " " + std::string(outbound::kErrPrivate.message()) +
                                                "; apps are downloaded from public addresses only"));
    }
  }
  http::ClientRequest req;
  req.url = address;
  req.headers.Set("User-Agent", "tavmo-app-plugins/" + std::string(version::Version()));
  auto resp = opts_.HTTP->Do(ctx, std::move(req));
  if (!resp) {
    const base::Error& e = resp.error();
    const bool refused = base::Is(e, outbound::kErrPrivate) || base::Is(e, outbound::kErrDowngrade);
    return base::Fail(fetchErr(refused ? "bad_url" : "unreachable", e.message()));
  }
  if (resp->status() < 200 || resp->status() > 299) {
    return base::Fail(fetchErr("http_status", fmt::format("http {} from {}", resp->status(), u->host), resp->status()));
  }
  base::LimitReader capped(resp->body(), limit + 1);
  auto body = base::ReadAll(capped);
  if (!body) return base::Fail(fetchErr("unreachable", body.error().message()));
  if (static_cast<int64_t>(body->size()) > limit) {
    return base::Fail(fetchErr("too_large", fmt::format("response exceeds {} bytes", limit)));
  }
  return std::move(*body);
}

std::string Registry::repoFile(std::string_view repo, std::string_view tag, std::string_view ref,
                               std::string_view file) const {
  std::string a = base::ReplaceAll(file, "{tag}", tag);
  if (a.find("://") != std::string::npos) return a;
  std::string_view rest = a;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return githubRaw() + "/" + std::string(repo) + "/" + EscapeSegment(ref) + "/" + std::string(rest);
}

base::Result<std::pair<std::string, std::string>> Registry::githubManifest(const base::Context& ctx,
                                                                          std::string_view repo,
                                                                          const std::vector<std::string>& refs) const {
  std::optional<base::Error> last;
  for (const std::string& ref : refs) {
    auto body = fetch(ctx, githubRaw() + "/" + std::string(repo) + "/" + EscapeSegment(ref) + "/" +
                               std::string(kManifestFile),
                      kManifestFetchBytes);
    if (body) return std::pair{std::move(*body), ref};
    last = body.error();
  }
  if (!last) last = fetchErr("bad_url", "no ref to read");
  InstallError e = FetchFailure(*last, "manifest_not_found", repo);
  e.Refs = refs;
  e.Message = "tavmo-app.json not found in " + std::string(repo) + ": " + last->message();
  return base::Fail(e.Err());
}

base::Result<std::string> Registry::GitHubManifest(const base::Context& ctx, std::string_view repo,
                                                   std::string_view ref) const {
  auto got = TRY(githubManifest(ctx, repo, {std::string(ref)}));
  return std::move(got.first);
}

base::Result<std::shared_ptr<base::Reader>> Registry::fetchUIBundle(
    const base::Context& ctx, const appmanifest::Manifest& m, const std::function<std::string(std::string_view)>& resolve,
    bool review) const {
  if (!m.UI) return std::shared_ptr<base::Reader>();
  const std::string url = trimmed(m.UI->Bundle.URL);
  if (url.empty()) {
    return base::Fail(refuse("manifest_invalid",
                             "the manifest has no ui.bundle.url; an install from a repository or an address needs the "
                             "interface bundle's address"));
  }
  if (base::TrimSpace(m.UI->Bundle.SHA256).empty()) {
    return base::Fail(refuse("sha256_required",
                             "the manifest has no ui.bundle.sha256; a downloaded interface must be pinned by hash"));
  }
  if (review) return std::shared_ptr<base::Reader>();
  const std::string address = resolve(url);
  auto body = fetch(ctx, address, opts_.MaxUIBytes);
  if (!body) {
    InstallError e = FetchFailure(body.error(), "module_not_found", address);
    e.Message = "interface bundle: " + body.error().message();
    return base::Fail(e.Err());
  }
  return readerOf(std::move(*body));
}

base::Result<InstallInput> Registry::FetchGitHub(const base::Context& ctx, std::string_view repo_in,
                                                 std::string_view ref_in, std::string_view commit_in,
                                                 bool review) const {
  const std::string repo = NormalizeRepo(repo_in);
  if (!RepoNameOK(repo)) return base::Fail(refuseFetch("bad_repo", repo, "github_repo must be owner/name"));
  const std::string ref = trimmed(ref_in);
  const std::string commit(commit_in);
  std::vector<std::string> refs = ref.empty() ? std::vector<std::string>{"main", "master"} : std::vector{ref};
  if (!commit.empty()) {
    static const std::regex objectID("^[0-9a-f]{40}([0-9a-f]{24})?$");
    if (!std::regex_match(commit, objectID) || ref.empty()) {
      return base::Fail(
          refuseFetch("bad_repo", repo, "a commit is a full lower-case git object id, beside the tag it is for"));
    }
    refs = {commit};
  }
  auto [bytes, found] = TRY(githubManifest(ctx, repo, refs));
  auto m = appmanifest::ParseManifest(bytes);
  if (!m) return base::Fail(refuse("manifest_invalid", m.error().message()));
  const std::string tag = commit.empty() ? found : ref;
  const std::string at = commit.empty() ? found : commit;
  auto resolve = [&](std::string_view file) { return repoFile(repo, tag, at, file); };

  InstallInput in;
  in.Manifest = bytes;
  in.Source = "github";
  in.SourceURL = std::string(kGitHubWebBase) + repo + "@" + tag;
  if (m->IsLanguagePack()) return in;
  in.UI = TRY(fetchUIBundle(ctx, *m, resolve, review));
  in.Engine = TRY(FetchEngine(ctx, *m, resolve, review,
                              [this](const base::Context& c, std::string_view u, int64_t limit) {
                                return fetch(c, u, limit);
                              }));
  if (interfaceOnly(*m)) {
    in.ReviewOnly = review;
    return in;
  }
  if (!m->Wasm || base::TrimSpace(m->Wasm->URL).empty()) {
    return base::Fail(
        refuse("manifest_invalid", "the manifest has no wasm.url; a repository install needs a prebuilt module address"));
  }
  if (base::TrimSpace(m->Wasm->SHA256).empty()) {
    return base::Fail(
        refuse("sha256_required", "the manifest has no wasm.sha256; a downloaded module must be pinned by hash"));
  }
  in.SHA256 = m->Wasm->SHA256;
  if (review) {
    in.ReviewOnly = true;
    in.ReviewModule = true;
    return in;
  }
  const std::string address = resolve(trimmed(m->Wasm->URL));
  auto wasm = fetch(ctx, address, opts_.MaxWasmBytes);
  if (!wasm) {
    InstallError e = FetchFailure(wasm.error(), "module_not_found", address);
    e.Message = "module: " + wasm.error().message();
    return base::Fail(e.Err());
  }
  in.Wasm = readerOf(std::move(*wasm));
  return in;
}

base::Result<InstallInput> Registry::FetchURL(const base::Context& ctx, std::string_view url_in,
                                              std::string_view manifest_url, std::string_view pin_in,
                                              std::string_view signature, bool review) const {
  const std::string mURL = trimmed(manifest_url);
  if (mURL.empty()) {
    return base::Fail(refuseFetch("missing_url", "",
                                  "manifest_url is required (and url, the module's address, unless the manifest is a "
                                  "language pack)"));
  }
  auto bytes = fetch(ctx, mURL, kManifestFetchBytes);
  if (!bytes) {
    InstallError e = FetchFailure(bytes.error(), "manifest_not_found", mURL);
    e.Message = "manifest: " + bytes.error().message();
    return base::Fail(e.Err());
  }
  auto m = appmanifest::ParseManifest(*bytes);
  if (!m) return base::Fail(refuse("manifest_invalid", m.error().message()));
  const std::string url = trimmed(url_in);
  const std::string pin = trimmed(pin_in);

  InstallInput in;
  in.Manifest = *bytes;
  in.SHA256 = pin;
  in.Signature = std::string(signature);
  in.Source = "url";
  in.SourceURL = mURL;
  in.ManifestURL = mURL;
  in.Pinned = !pin.empty();
  if (m->IsLanguagePack()) {
    if (!url.empty()) {
      return base::Fail(refuse("manifest_invalid",
                               "this manifest is a language pack - it has no module, so leave the module address empty"));
    }
    return in;
  }
  auto against = base::ParseURL(mURL);
  auto resolve = [&](std::string_view file) -> std::string {
    auto ref = base::ParseURL(file);
    if (!against || !ref) return std::string(file);
    return against->ResolveReference(*ref).String();
  };
  in.UI = TRY(fetchUIBundle(ctx, *m, resolve, review));
  in.Engine = TRY(FetchEngine(ctx, *m, resolve, review,
                              [this](const base::Context& c, std::string_view u, int64_t limit) {
                                return fetch(c, u, limit);
                              }));
  if (url.empty() && m->UI && !NeedsModule(*m)) {
    in.ReviewOnly = review;
    return in;
  }
  if (url.empty()) {
    return base::Fail(refuseFetch("missing_url", "", "url (the module's address) and manifest_url are required"));
  }
  const std::string modulePin = !pin.empty() ? pin : (m->Wasm ? trimmed(m->Wasm->SHA256) : std::string());
  if (modulePin.empty()) {
    return base::Fail(
        refuse("sha256_required", "a downloaded module must be pinned by sha256 (in the request or in the manifest)"));
  }
  in.SHA256 = modulePin;
  in.SourceURL = url;
  if (review) {
    in.ReviewOnly = true;
    in.ReviewModule = true;
    return in;
  }
  auto wasm = fetch(ctx, url, opts_.MaxWasmBytes);
  if (!wasm) {
    InstallError e = FetchFailure(wasm.error(), "module_not_found", url);
    e.Message = "module: " + wasm.error().message();
    return base::Fail(e.Err());
  }
  in.Wasm = readerOf(std::move(*wasm));
  return in;
}

}  // namespace tavmo::runtime
