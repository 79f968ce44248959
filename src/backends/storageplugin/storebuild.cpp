// Builds an app store offers: the feed read only under the digest the store
// pinned, the feed's host-version range judged, the signature chosen among
// the ones offered for a build, installs and upgrades from such a build;
// and the settling of an upgrade that a stop of the server interrupted.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "backends/storageplugin/protocol.h"
#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"

namespace tavmo::storageplugin {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pinned feed is read up to this size.
constexpr int64_t kPinnedFeedLimit = int64_t{1} << 20;
// How long a settle waits for the restarted plug-in to decide.
constexpr base::Duration kSettleWait = 45s;

std::string lowerDigest(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

}  // namespace

base::Result<std::string> fileSHA256(const std::string& path) {
  auto f = TRY(base::File::Open(path));
  crypto::Hasher h = crypto::Hasher::Sha256();
  TRY(base::Copy(base::Background(), h, *f));
  return base::HexEncode(h.Sum());
}

// ---- the feed and its range ----

RangeVerdict Manager::JudgeRange(const base::Context&, std::string_view range) const {
  std::string_view r = base::TrimSpace(range);
  UpdateHooks h = hooks();
  if (r.empty() || !h.Range) {
    RangeVerdict v;
    v.Range = std::string(r);
    return v;
  }
  return h.Range(r);
}

base::Result<Feed> Manager::ReadPinnedFeed(const base::Context& ctx, std::string_view address,
                                           std::string_view pin) const {
  std::string_view at = base::TrimSpace(address);
  if (!at.starts_with("https://")) {
    return base::Fail(Rejected(base::Errorf("a feed is read from an https address, not {}", base::Quote(at))));
  }
  auto [fctx, cancel] = base::WithTimeout(ctx, feedTimeout_);
  auto body = get(fctx, at, kPinnedFeedLimit);
  cancel();
  if (!body) return base::Fail(base::Wrap(body.error(), kFeedFile));
  std::string digest = base::HexEncode(crypto::Sha256(*body));
  if (digest == lowerDigest(pin)) return ParseFeed(*body);
  return base::Fail(Rejected(base::Errorf("{} (sha256 {}, pinned {})", ErrFeedNotReviewed.message(),
                                          shortDigest(digest), shortDigest(pin))
                                 .WithSentinel(ErrFeedNotReviewed)));
}

// ---- signatures ----

base::Result<std::string> Manager::pickSignature(const base::Context& ctx, std::string_view name,
                                                 const FeedBinary& build, const StoreLink& link,
                                                 const std::vector<std::string>& candidates) const {
  const std::string plat = platform();
  const std::string sha = lowerDigest(build.SHA256);
  std::string first;
  std::optional<base::Error> failed;
  for (const auto& c : candidates) {
    std::string sig(base::TrimSpace(c));
    if (sig.empty()) continue;
    if (first.empty()) first = sig;
    if (trusted_.empty()) break;
    auto ok = verifyBuild(ctx, name, link.Version, plat, sha, link.Store, sig);
    if (ok) return sig;
    if (!failed) failed = ok.error();
  }
  if (trusted_.empty()) return first;
  if (failed) return base::Fail(*failed);
  // Nothing was offered: the refusal of a missing signature.
  auto none = verifyBuild(ctx, name, link.Version, plat, sha, link.Store, "");
  return base::Fail(none ? signatureRefusal(base::Error(ErrSignatureRequired)) : none.error());
}

std::pair<bool, bool> Manager::SignatureVerifies(const base::Context& ctx, std::string_view name,
                                                 const FeedBinary& build, const StoreLink& link,
                                                 const std::vector<std::string>& candidates) const {
  if (trusted_.empty()) return {false, false};
  return {true, pickSignature(ctx, name, build, link, candidates).has_value()};
}

std::pair<bool, base::Status> Manager::StoreSignature(const base::Context& ctx, std::string_view name,
                                                      const FeedBinary& build, const StoreLink& link,
                                                      const std::vector<std::string>& candidates) const {
  if (trusted_.empty()) return {false, base::Ok()};
  auto sig = pickSignature(ctx, name, build, link, candidates);
  if (!sig) return {true, base::Fail(sig.error())};
  return {true, base::Ok()};
}

// ---- installs and upgrades ----

base::Result<Status> Manager::InstallBuild(const base::Context& ctx, std::string_view name, std::string_view source,
                                           const FeedBinary& build, const std::vector<std::string>& candidates,
                                           const StoreLink& link) {
  if (!validName(name)) return base::Fail(base::Error(std::string(kNameRule)).WithSentinel(ErrBadPluginName));
  std::string sig = TRY(pickSignature(ctx, name, build, link, candidates));
  Status s = TRY(installFromURL(ctx, name, base::TrimSpace(build.URL), build.SHA256, sig, link.Version, link.Store));
  if (base::TrimSpace(source).empty()) return s;
  auto [after, st] = SetSource(ctx, s.Plugin.ID, source);
  if (!st) return base::Fail(st.error());
  return after ? *after : s;
}

std::pair<std::optional<Status>, base::Status> Manager::UpgradeBuild(const base::Context& ctx, int64_t id,
                                                                     const FeedBinary& build, const StoreLink& link,
                                                                     const std::vector<std::string>& candidates) {
  auto found = entryFor(ctx, id);
  if (!found) return {std::nullopt, base::Fail(found.error())};
  auto e = *found;
  std::string name;
  {
    std::lock_guard lock(e->mu);
    name = e->row.Name;
  }
  // The signature is checked here against the advertised digest, and by
  // the upgrade again against the digest of what arrived.
  auto sig = pickSignature(ctx, name, build, link, candidates);
  if (!sig) return {statusOf(ctx, e), base::Fail(sig.error())};
  auto resp = download(ctx, base::TrimSpace(build.URL));
  if (!resp) return {statusOf(ctx, e), base::Fail(resp.error())};
  return upgrade(ctx, id, resp->body(), *sig, lowerDigest(build.SHA256), link.Version, link.Store);
}

base::Result<Status> Manager::AwaitStart(const base::Context& ctx, int64_t id, base::Duration limit) {
  auto e = TRY(entryFor(ctx, id));
  return waitOutOfStarting(e, limit);
}

// ---- settling an interrupted upgrade ----

void Manager::settleLater(const std::shared_ptr<entry>& e) {
  {
    std::lock_guard lock(e->mu);
    if (!e->pendingBackup) return;
  }
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  settles_.emplace_back([this, e](std::stop_token halt) { settleUpgrade(e, halt); });
}

void Manager::settleUpgrade(const std::shared_ptr<entry>& e, std::stop_token halt) {
  Status seen = waitOutOfStarting(e, kSettleWait);
  if (halt.stop_requested() || ctx_.Done()) return;
  // A plug-in that came up had its backup dropped when it was adopted; a
  // disabled or undecided one is left alone.
  if (seen.State == kStateRunning || seen.State == kStateDisabled || seen.State == kStateStarting) return;
  const std::string& state = seen.State;
  const std::string& why = seen.StateError;
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    if (!e->pendingBackup) return;
    row = e->row;
  }
  if (row.ID == 0 || row.Kind == "remote" || !rowError(row)) return;
  const std::string path = binaryPath(row);
  auto sha = fileSHA256(path + ".previous");
  if (!sha) {
    log_.Warn("plugin: the upgraded binary did not come up and the previous one cannot be read",
              {{"plugin", row.Name}, {"err", sha.error()}});
    return;
  }
  log_.Warn("plugin: the upgraded binary did not come up; rolling back to the previous one",
            {{"plugin", row.Name}, {"state", state}, {"err", why}});
  stop(e);
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + ".sig", ec);
  fs::rename(path + ".previous", path, ec);
  if (ec) {
    log_.Warn("plugin: could not put the previous binary back",
              {{"plugin", row.Name}, {"err", base::Errorf("rename {}.previous: {}", path, ec.message())}});
    return;
  }
  fs::rename(path + ".sig.previous", path + ".sig", ec);
  {
    std::lock_guard lock(e->mu);
    e->pendingBackup = false;
  }
  saveRow(
      e,
      [&](model::Plugin& now) {
        now.SHA256 = *sha;
        return true;
      },
      "plugin: roll-back not recorded");
  e->logs->Add("warn", "the upgraded binary did not come up (" + state + ": " + why + ") - the previous one was restored");
  start(e);
}

}  // namespace tavmo::storageplugin
