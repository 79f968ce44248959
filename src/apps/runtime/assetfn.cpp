// asset_fetch: a file from the internet an app names by address and pins
// by its SHA-256 digest, downloaded once per app and digest into the
// registry's "assets" folder, checked before it takes its name, and handed
// to the call as a file ref. One download per asset at a time, shared by
// every call that asks meanwhile; a failure answered again for a minute;
// each app's cache trimmed to 256 MiB, least recently used first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/netfn.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/scope.h"
#include "base/strings.h"
#include "base/url.h"
#include "edge/outbound/outbound.h"
#include "kit/version/version.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::runtime {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxAssetBytes = int64_t{32} << 20;
constexpr int64_t kAssetCacheBytes = int64_t{256} << 20;
constexpr base::Duration kDownloadLimit = base::seconds(120);
constexpr base::Duration kFailureBackoff = base::seconds(60);
constexpr base::Duration kWaitMargin = base::seconds(3);
constexpr std::string_view kAssetTimeout = "timeout";
constexpr std::string_view kAssetIntegrity = "integrity";

base::Error assetInvalid(std::string_view m) { return HostErr(kInvalid, m); }

bool assetHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string assetCut(std::string_view s, size_t n) { return s.size() <= n ? std::string(s) : CutBytes(s, n); }

// Writes everything, retrying short writes.
bool assetWriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string AssetCacheDir(std::string_view registry_dir, std::string_view app) {
  return (fs::path(registry_dir) / "assets" / std::string(app)).string();
}

void TrimAssets(const std::string& folder, const std::string& keep, int64_t bound) {
  struct item {
    std::string path;
    int64_t size = 0;
    fs::file_time_type mtime;
  };
  std::vector<item> items;
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    std::error_code st;
    if (!assetHex64(name) || !e.is_regular_file(st)) continue;
    item it{e.path().string(), static_cast<int64_t>(e.file_size(st)), e.last_write_time(st)};
    if (st) continue;
    sum += it.size;
    items.push_back(std::move(it));
  }
  if (ec) return;
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.mtime < b.mtime; });
  for (const item& it : items) {
    if (sum <= bound) break;
    if (it.path == keep) continue;
    std::error_code rm;
    if (fs::remove(it.path, rm)) sum -= it.size;
  }
}

std::optional<base::Error> Registry::recentAssetFailure(const std::string& key) const {
  std::lock_guard lock(assetMu_);
  auto it = assetFails_.find(key);
  if (it == assetFails_.end() || base::Now() - it->second.at >= kFailureBackoff) return std::nullopt;
  return it->second.err;
}

base::Result<int64_t> Registry::downloadAsset(const base::Context& parent, const std::string& app,
                                              const std::string& url, const std::string& digest, int64_t limit,
                                              const std::string& path) const {
  auto [ctx, cancel] = base::WithTimeout(parent, kDownloadLimit);
  struct cancelling {
    base::CancelFunc& f;
    ~cancelling() { f(); }
  } ending{cancel};

  const appmanifest::Grants grants = [&] {
    auto a = ByName(app);
    return a ? (*a)->Grants : appmanifest::Grants{};
  }();
  http::ClientOptions o = AppTransport(Outbound(), grants, true, kDownloadLimit);
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", "tavmo-app/" + app + " (" + std::string(version::Version()) + ")");
  http::Client client(std::move(o));
  auto timedOut = [&] { return HostErr(kAssetTimeout, "the download exceeded its time budget"); };
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (ctx.Done() || base::Is(resp.error(), http::kErrClientTimeout)) return base::Fail(timedOut());
    return base::Fail(HostErr(kUnavailable, assetCut(resp.error().message(), 300)));
  }
  if (resp->status() != 200) return base::Fail(HostErr(kUnavailable, fmt::format("the server answered {}", resp->status())));
  if (auto declared = resp->headers().Get("Content-Length"); !declared.empty()) {
    int64_t n = 0;
    auto [end, err] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (err == std::errc() && end == declared.data() + declared.size() && n > limit)
      return base::Fail(HostErr(kTooLarge, "the asset is larger than max_bytes"));
  }

  auto suffix = crypto::RandomBytes(6);
  if (!suffix) return base::Fail(HostErr(kUnavailable, "asset cache: " + suffix.error().message()));
  const std::string part =
      (fs::path(path).parent_path() / ("." + digest.substr(0, 12) + ".part-" + base::HexEncode(*suffix))).string();
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(HostErr(kUnavailable, "asset cache: " + std::string(std::strerror(errno))));
  bool renamed = false;
  struct removing {
    int& fd;
    const std::string& part;
    bool& renamed;
    ~removing() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(part.c_str());
    }
  } cleanup{fd, part, renamed};

  crypto::Hasher sum = crypto::Hasher::Sha256();
  int64_t total = 0;
  std::string buf(64 << 10, '\0');
  base::Reader& body = resp->body();
  auto copyFailed = [&](std::string_view what) {
    if (ctx.Done()) return timedOut();
    return HostErr(kUnavailable, "download: " + assetCut(what, 300));
  };
  for (;;) {
    // Never more than the limit and one byte.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    auto n = body.Read(buf.data(), want);
    if (!n) return base::Fail(copyFailed(n.error().message()));
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > limit) return base::Fail(HostErr(kTooLarge, "the asset is larger than max_bytes"));
    (void)sum.Write(std::string_view(buf.data(), *n));
    if (!assetWriteAll(fd, buf.data(), *n)) return base::Fail(copyFailed(std::strerror(errno)));
  }
  // The name says the content is checked: it must be on disk before it
  // takes it, or a crash could leave a short file under the digest.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    return base::Fail(copyFailed(std::strerror(errno)));
  }
  fd = -1;
  std::string got = base::HexEncode(sum.Sum());
  if (got != digest)
    return base::Fail(HostErr(kAssetIntegrity, "the downloaded file does not match its pinned sha256 (got " +
                                              got.substr(0, 16) + "…)"));
  if (::rename(part.c_str(), path.c_str()) != 0)
    return base::Fail(HostErr(kUnavailable, "asset cache: " + std::string(std::strerror(errno))));
  renamed = true;
  return total;
}

std::shared_ptr<AssetFlight> Registry::assetFlight(const std::string& app, const std::string& url,
                                                   const std::string& digest, int64_t limit, const std::string& path) {
  const std::string key = app + "/" + digest;
  std::lock_guard lock(assetMu_);
  if (auto it = assetFlights_.find(key); it != assetFlights_.end()) return it->second;
  auto flight = std::make_shared<AssetFlight>();
  assetFlights_.emplace(key, flight);
  assetTasks_++;
  std::thread([this, flight, key, app, url, digest, limit, path] {
    auto got = downloadAsset(assetRoot_, app, url, digest, limit, path);
    bool failedBefore = false;
    {
      std::lock_guard l(assetMu_);
      failedBefore = assetFails_.contains(key);
      if (got) assetFails_.erase(key);
      else assetFails_.insert_or_assign(key, AssetFail{got.error(), base::Now()});
    }
    auto installed = ByName(app);
    auto log = [&](std::string_view level, std::string_view text) {
      if (installed) (*installed)->Log(level, text);
    };
    if (got) {
      log("info", fmt::format("asset fetched: {} ({} bytes, sha256 verified)", url, *got));
      TrimAssets(fs::path(path).parent_path().string(), path, kAssetCacheBytes);
    } else if (!failedBefore) {
      HostError he = AsHostError(got.error());
      if (he.Code == kAssetIntegrity) {
        log("warn", "asset refused: " + url + " does not match its pinned sha256");
      } else {
        log("info", "asset could not be fetched: " + url + " (" + assetCut(he.Code + ": " + he.Message, 200) +
                        "); asked again after 1m0s, and not logged again until it arrives");
      }
    }
    {
      std::lock_guard f(flight->mu);
      flight->done = true;
      if (got) flight->size = *got;
      else flight->err = got.error();
    }
    flight->cv.notify_all();
    std::lock_guard l(assetMu_);
    assetFlights_.erase(key);
    if (--assetTasks_ == 0) assetsIdle_.notify_all();
  }).detach();
  return flight;
}

void Registry::endAssetDownloads() {
  assetCancel_();
  std::unique_lock lock(assetMu_);
  assetsIdle_.wait(lock, [this] { return assetTasks_ == 0; });
}

JSONHandler AssetFetch(Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string raw = std::string(base::TrimSpace(TRY(TextField(in, "url"))));
    std::string digest = base::ToLower(base::TrimSpace(TRY(TextField(in, "sha256"))));
    int64_t limit = TRY(IntField(in, "max_bytes"));
    if (!assetHex64(digest)) return base::Fail(assetInvalid("sha256 must be 64 hex characters: an asset is always pinned"));
    if (limit < 1 || limit > kMaxAssetBytes)
      return base::Fail(assetInvalid(fmt::format("max_bytes must be 1..{}", kMaxAssetBytes)));
    auto u = base::ParseURL(raw);
    if (!u || u->scheme != "https" || u->Hostname().empty()) return base::Fail(assetInvalid("url must be https://host/…"));
    const std::string host = base::ToLower(u->Hostname());
    if (!scope.App().Grants.HasHost(host))
      return base::Fail(HostErr(kPermissionDenied, "plugin was not granted http:" + host));
    if (auto ip = outbound::ParseIP(host); ip && outbound::Refused(ip))
      return base::Fail(HostErr(kPermissionDenied, "private and local addresses are refused"));

    const std::string& app = scope.App().Name;
    const std::string folder = AssetCacheDir(reg->Dir(), app);
    const std::string path = (fs::path(folder) / digest).string();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      // A use keeps the asset from being the next one trimmed.
      std::error_code touch;
      fs::last_write_time(path, fs::file_time_type::clock::now(), touch);
      int64_t size = static_cast<int64_t>(fs::file_size(path, ec));
      std::string ref = scope.AddAsset(digest, path, size);
      return appclock::Value{nlohmann::json{{"ref", ref}, {"size", size}, {"cached", true}}};
    }
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) return base::Fail(HostErr(kUnavailable, "asset cache: " + made.message()));
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec, made);
    if (auto failed = reg->recentAssetFailure(app + "/" + digest)) return base::Fail(*failed);
    scope.NoteSent(host);

    auto flight = reg->assetFlight(app, raw, digest, limit, path);
    base::Duration budget = kDownloadLimit;
    if (auto dl = ctx.Deadline()) budget = *dl - base::Now() - kWaitMargin;
    if (budget <= base::Duration::zero())
      return base::Fail(HostErr(kAssetTimeout, "still downloading; no time left in this call to wait for it"));
    auto wake = ctx.OnCancel([flight] {
      std::lock_guard l(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock l(flight->mu);
    const auto until = std::chrono::steady_clock::now() + budget;
    while (!flight->done && !ctx.Done()) {
      if (flight->cv.wait_until(l, until) == std::cv_status::timeout) break;
    }
    if (!flight->done) return base::Fail(HostErr(kAssetTimeout, "still downloading; ask again in a moment"));
    if (flight->err) return base::Fail(*flight->err);
    std::string ref = scope.AddAsset(digest, path, flight->size);
    return appclock::Value{nlohmann::json{{"ref", ref}, {"size", flight->size}, {"cached", false}}};
  };
}

}  // namespace tavmo::runtime
