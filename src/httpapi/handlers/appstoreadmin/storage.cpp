// The storage plug-in branch of the install-link routes: the link's build
// for this server checked against the feed the store pinned, the installed
// plug-in it meets, the review, and the install or upgrade through the
// storage plug-in manager. Every refusal is worded in the caller's
// language and names the kind "storage".
#include "httpapi/handlers/appstoreadmin/storage.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "base/strings.h"
#include "content/appstore/error.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/semver/semver.h"
#include "lib/http/request.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using ordered = nlohmann::ordered_json;
namespace sp = storageplugin;

constexpr std::string_view kStorageKind = "storage";
// How long an install waits for the new plug-in to come up.
constexpr base::Duration kStorageComeUp = std::chrono::seconds(45);

std::string storageSay(std::string_view lang, std::string_view key, const srvtext::Vars& vars = {}) {
  return srvtext::Text(lang, "server.store_storage." + std::string(key), vars);
}

// A storage refusal: its message already in the caller's language, every
// detail naming the kind.
base::Error storageRefusal(std::string_view code, std::string message, ordered detail = ordered::object()) {
  appstore::Error e;
  e.Code = std::string(code);
  e.Message = std::move(message);
  e.Detail["kind"] = ordered(kStorageKind).dump();
  for (const auto& [k, v] : detail.items()) e.Detail[k] = v.dump();
  return appstore::StoreError(std::move(e));
}

std::string storageNoV(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

ordered storageMismatch(std::string_view field, std::string_view link, std::string_view source) {
  return ordered{{"field", field}, {"link", link}, {"source", source}};
}

std::string storageJoined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::optional<int64_t> storageUser(const http::Request& r) {
  int64_t id = actorUserID(r);
  return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

ordered storageNotice(std::string_view level, std::string text) { return ordered{{"level", level}, {"text", std::move(text)}}; }

std::string storageNumber(const nlohmann::json& run, const char* key) {
  auto it = run.find(key);
  if (it == run.end()) return "0";
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number()) return std::to_string(static_cast<int64_t>(it->get<double>()));
  return it->is_string() ? it->get<std::string>() : "0";
}

std::string storageText(const nlohmann::json& run, const char* key) {
  auto it = run.find(key);
  return it != run.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool AppStore::storageOff(http::ResponseWriter& w, const http::Request& r) const {
  if (Plugins) return false;
  storeFail(w, r, storageRefusal("plugins_disabled", storageSay(kit::RequestLang(r), "plugins_off")));
  return true;
}

base::Result<StorageBuild> AppStore::storageBuild(const base::Context& ctx, std::string_view lang,
                                                  std::string_view origin, const appstore::Intent& link) const {
  const std::string platform = Plugins->Platform();
  std::vector<std::string> offered;
  for (const auto& [key, b] : link.Binaries) offered.push_back(key);
  std::sort(offered.begin(), offered.end());
  auto mine = link.Binaries.find(platform);
  if (mine == link.Binaries.end()) {
    return base::Fail(storageRefusal(
        "intent_no_build",
        storageSay(lang, "no_build",
            {{"store", std::string(origin)}, {"name", link.App}, {"platform", platform}, {"platforms", storageJoined(offered)}}),
        {{"platform", platform}, {"platforms", offered}}));
  }
  const appstore::IntentBuild& ours = mine->second;
  auto feed = Plugins->ReadPinnedFeed(ctx, link.FeedURL, link.ManifestSHA256);
  if (!feed) {
    if (base::Is(feed.error(), sp::ErrFeedNotReviewed)) {
      return base::Fail(storageRefusal(
          "intent_pin_mismatch", storageSay(lang, "feed_changed", {{"store", std::string(origin)}}),
          {{"mismatches", ordered::array({storageMismatch("manifest_sha256", link.ManifestSHA256, feed.error().message())})}}));
    }
    return base::Fail(
        storageRefusal("store_unreachable", storageSay(lang, "feed_unreachable", {{"reason", feed.error().message()}})));
  }
  const std::string sha = base::ToLower(base::TrimSpace(ours.SHA256));
  ordered mismatches = ordered::array();
  std::vector<std::string> fields;
  auto differ = [&](std::string_view field, std::string_view linkSays, std::string_view feedSays) {
    mismatches.push_back(storageMismatch(field, linkSays, feedSays));
    fields.emplace_back(field);
  };
  std::string_view feedName = base::TrimSpace(feed->Name);
  if (feedName.empty() || feedName != link.App) differ("app", link.App, feedName);
  if (storageNoV(feed->Version) != storageNoV(link.Version)) differ("version", link.Version, base::TrimSpace(feed->Version));
  auto fb = feed->Binaries.find(platform);
  if (fb == feed->Binaries.end()) {
    differ("sha256", sha, "");
  } else if (base::ToLower(base::TrimSpace(fb->second.SHA256)) != sha) {
    differ("sha256", sha, fb->second.SHA256);
  }
  if (!fields.empty()) {
    return base::Fail(storageRefusal("intent_pin_mismatch",
                                     storageSay(lang, "pin_mismatch", {{"store", std::string(origin)}, {"fields", storageJoined(fields)}}),
                                     {{"mismatches", mismatches}}));
  }
  sp::RangeVerdict v = Plugins->JudgeRange(ctx, feed->Tavmo);
  if (v.Err || !v.Admitted) {
    ordered detail{{"requires", v.Range}, {"tavmo", v.Host}};
    if (v.Err) {
      return base::Fail(storageRefusal("intent_incompatible",
                                       storageSay(lang, "range_unreadable",
                                           {{"name", link.App},
                                            {"version", link.Version},
                                            {"requires", std::string(base::TrimSpace(feed->Tavmo))}}),
                                       detail));
    }
    return base::Fail(storageRefusal(
        "intent_incompatible",
        storageSay(lang, "incompatible", {{"name", link.App}, {"version", link.Version}, {"requires", v.Range}, {"tavmo", v.Host}}),
        detail));
  }
  StorageBuild out;
  out.Build = sp::FeedBinary{ours.URL, sha, ""};
  out.Candidates = {ours.Sig, fb->second.Signature};
  out.Feed = std::move(*feed);
  out.Size = ours.Size;
  return out;
}

std::string AppStore::storageRepoOf(std::string_view source) const {
  std::string_view t = base::TrimSpace(source);
  std::string web = Plugins ? Plugins->CodeHostWeb() : std::string(sp::kCodeHostWeb);
  std::string prefix = std::string(base::TrimRight(web, "/")) + "/";
  if (t.size() >= prefix.size() && base::ToLower(t.substr(0, prefix.size())) == base::ToLower(prefix)) {
    t.remove_prefix(prefix.size());
    if (t.ends_with('/')) t.remove_suffix(1);
    if (t.ends_with(".git")) t.remove_suffix(4);
  }
  if (std::count(t.begin(), t.end(), '/') != 1 || t.find(':') != std::string_view::npos) return "";
  return std::string(t);
}

std::string AppStore::storageSourceChanged(std::string_view lang, std::string_view origin,
                                           const appstore::Intent& link, std::string_view wasStore,
                                           std::string_view installedRepo, std::string_view,
                                           std::string_view) const {
  srvtext::Vars vars{{"name", link.App},
                     {"repo", link.Repo},
                     {"store", std::string(origin)},
                     {"installed", std::string(installedRepo)},
                     {"was_store", std::string(wasStore)}};
  if (!wasStore.empty() && !installedRepo.empty()) return storageSay(lang, "source_changed_store", vars);
  if (!installedRepo.empty()) return storageSay(lang, "source_changed", vars);
  return storageSay(lang, "source_changed_other", vars);
}

base::Result<StorageInstalled> AppStore::installedStorage(const base::Context& ctx, std::string_view lang,
                                                          std::string_view origin,
                                                          const appstore::Intent& link) const {
  auto found = TRY(Plugins->ByName(ctx, link.App));
  StorageInstalled out;
  if (!found) return out;
  const model::Plugin& row = found->Plugin;
  std::string from;
  if (Svc) {
    if (auto s = Svc->StorageInstalledFrom(ctx, link.App)) from = *s;
  }
  out.Source = installedSource{from, storageRepoOf(row.Source), row.Version, row.Source};
  const installedSource& src = out.Source;
  bool stays = row.Kind == "binary" && !src.Repo.empty() && base::EqualFold(src.Repo, link.Repo) &&
               (src.Store.empty() || src.Store == origin);
  if (!stays) {
    return base::Fail(storageRefusal(
        "store_source_changed",
        storageSourceChanged(lang, origin, link, src.Store, src.Repo, src.Version, src.SourceURL),
        {{"installed", ordered(src)}, {"link", ordered(installedSource{std::string(origin), link.Repo, link.Version, ""})}}));
  }
  auto have = semver::Parse(src.Version);
  auto want = semver::Parse(link.Version);
  if (!have || !want || have->Compare(*want) >= 0) {
    return base::Fail(storageRefusal(
        "intent_version_rollback",
        storageSay(lang, "version_rollback", {{"name", link.App}, {"installed", src.Version}, {"version", link.Version}}),
        {{"installed", src.Version}, {"link", link.Version}}));
  }
  out.Plugin = std::move(*found);
  return out;
}

ordered AppStore::storageReviewOf(const base::Context& ctx, std::string_view lang, std::string_view origin,
                                  const appstore::Intent& link, const StorageBuild& build) const {
  const std::string platform = Plugins->Platform();
  ordered platforms = ordered::array();
  std::vector<std::string> keys;
  for (const auto& [key, b] : link.Binaries) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) platforms.push_back(k);
  ordered review{{"name", link.App},         {"version", link.Version},   {"platform", platform},
                 {"platforms", platforms},   {"sha256", build.Build.SHA256}};
  if (build.Size != 0) review["size"] = build.Size;
  review["url"] = build.Build.URL;
  review["feed_url"] = link.FeedURL;
  if (!build.Feed.Notes.empty()) review["notes"] = build.Feed.Notes;
  review["source"] = link.Repo;

  ordered notices = ordered::array();
  notices.push_back(storageNotice("warning", storageSay(lang, "native", {{"name", link.App}, {"repo", link.Repo}})));
  ordered caps = ordered::array();
  nlohmann::json run = link.Conformance.empty() ? nlohmann::json() : nlohmann::json::parse(link.Conformance, nullptr, false);
  if (run.is_object()) {
    review["conformance"] = ordered::parse(link.Conformance, nullptr, false);
    std::string ranOn = storageText(run, "platform");
    notices.push_back(storageNotice("info", storageSay(lang, "conformance",
                                           {{"store", std::string(origin)},
                                            {"tavmo", storageText(run, "tavmo")},
                                            {"platform", ranOn},
                                            {"passed", storageNumber(run, "passed")},
                                            {"skipped", storageNumber(run, "skipped")}})));
    if (!ranOn.empty() && ranOn != platform) {
      notices.push_back(storageNotice("info", storageSay(lang, "other_platform", {{"platform", platform}, {"checked", ranOn}})));
    }
    std::vector<std::string> listed;
    if (auto it = run.find("capabilities"); it != run.end() && it->is_array()) {
      for (const auto& c : *it) {
        if (c.is_string()) listed.push_back(c.get<std::string>());
      }
    }
    for (std::string_view id : kStorageCapabilities) {
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) continue;
      caps.push_back(ordered{{"id", id}, {"label", storageSay(lang, "cap." + std::string(id))}});
    }
  } else {
    notices.push_back(storageNotice("warning", storageSay(lang, "conformance_none")));
  }
  review["capabilities"] = caps;
  notices.push_back(storageNotice("info", storageSay(lang, "probed_here")));

  const bool storeSigned = !base::TrimSpace(build.Candidates.empty() ? "" : build.Candidates[0]).empty();
  const bool publisherSigned = build.Candidates.size() > 1 && !base::TrimSpace(build.Candidates[1]).empty();
  bool canInstall = true, verifies = false;
  const bool required = Plugins->RequiresSignature();
  if (required) {
    auto [need, why] =
        Plugins->StoreSignature(ctx, link.App, build.Build, sp::StoreLink{std::string(origin), link.Version}, build.Candidates);
    (void)need;
    if (why) {
      verifies = true;
      notices.push_back(storageNotice("info", storageSay(lang, "signature_verified")));
    } else {
      canInstall = false;
      notices.push_back(storageNotice("error", base::Is(why.error(), sp::ErrStoreBuildNotVouched)
                                              ? storageSay(lang, "signature_store_build", {{"name", link.App}, {"version", link.Version}})
                                              : storageSay(lang, "signature_refused")));
    }
  } else if (storeSigned) {
    notices.push_back(storageNotice("info", storageSay(lang, "signature_kept")));
  } else {
    notices.push_back(storageNotice("warning", storageSay(lang, "unsigned")));
  }
  review["signature"] = ordered{
      {"store_signed", storeSigned}, {"publisher_signed", publisherSigned}, {"required", required}, {"verifies", verifies}};
  review["notices"] = std::move(notices);
  review["can_install"] = canInstall;
  return review;
}

void AppStore::storageIntent(http::ResponseWriter& w, http::Request& r, std::string_view origin,
                             std::string_view token, const appstore::Intent& link) const {
  if (storageOff(w, r)) return;
  const base::Context& ctx = r.Context();
  const std::string lang = kit::RequestLang(r);
  auto build = storageBuild(ctx, lang, origin, link);
  if (!build) return storeFail(w, r, build.error());
  auto installed = installedStorage(ctx, lang, origin, link);
  if (!installed) return storeFail(w, r, installed.error());
  int64_t request = Svc->RequestFor(ctx, origin, link.TokenID);
  auto held = Svc->HoldFor(origin, token, link, actorUserID(r), request);
  if (!held) return storeFail(w, r, held.error());
  ordered out{{"handle", held->Handle},
              {"store", origin},
              {"store_trust", Svc->TrustStatus(ctx, origin)},
              {"intent", viewOfIntent(link)},
              {"storage_review", storageReviewOf(ctx, lang, origin, link, *build)}};
  if (request != 0) out["request_id"] = request;
  if (installed->Plugin) {
    const installedSource& s = installed->Source;
    out["upgrade_of"] = ordered{{"id", installed->Plugin->Plugin.ID},
                                {"version", installed->Plugin->Plugin.Version},
                                {"state", installed->Plugin->State},
                                {"store", s.Store},
                                {"repo", s.Repo},
                                {"source_url", s.SourceURL}};
  }
  kit::WriteJSON(w, 200, out);
}

void AppStore::storageInstall(http::ResponseWriter& w, http::Request& r, appstore::Pending p) const {
  // Every way out but a completed install gives the review back, so the
  // administrator may try again.
  struct giveBack {
    const AppStore* h;
    appstore::Pending* p;
    bool keep = true;
    ~giveBack() {
      if (keep && h->Svc) h->Svc->PutBack(*p);
    }
  } back{this, &p};
  if (storageOff(w, r)) return;
  const appstore::Intent& link = p.Intent;
  keylock::Release unlock = Svc->LockApp("storage:" + link.App);
  struct held {
    keylock::Release& release;
    ~held() {
      if (release) release();
    }
  } lock{unlock};
  const base::Context& ctx = r.Context();
  const std::string lang = kit::RequestLang(r);
  auto build = storageBuild(ctx, lang, p.Origin, link);
  if (!build) return storeFail(w, r, build.error());
  const sp::StoreLink from{p.Origin, link.Version};
  if (Plugins->RequiresSignature()) {
    auto [need, why] = Plugins->StoreSignature(ctx, link.App, build->Build, from, build->Candidates);
    (void)need;
    if (!why) {
      return storeFail(w, r,
                       storageRefusal("intent_signature_required",
                                      base::Is(why.error(), sp::ErrStoreBuildNotVouched)
                                          ? storageSay(lang, "signature_store_build", {{"name", link.App}, {"version", link.Version}})
                                          : storageSay(lang, "signature_refused")));
    }
  }
  auto installed = installedStorage(ctx, lang, p.Origin, link);
  if (!installed) return storeFail(w, r, installed.error());

  // A started install finishes and is recorded even when the client left.
  const base::Context keep = base::WithoutCancel(ctx);
  std::optional<sp::Status> status;
  base::Status done = base::Ok();
  if (installed->Plugin) {
    auto [st, err] = Plugins->UpgradeBuild(keep, installed->Plugin->Plugin.ID, build->Build, from, build->Candidates);
    status = std::move(st);
    done = std::move(err);
  } else {
    auto made = Plugins->InstallBuild(keep, link.App, link.Repo, build->Build, build->Candidates, from);
    if (made) {
      // The answer tells whether the new plug-in came up.
      if (auto up = Plugins->AwaitStart(keep, made->Plugin.ID, kStorageComeUp)) *made = std::move(*up);
      status = std::move(*made);
    } else {
      done = base::Fail(made.error());
    }
  }
  if (!done) {
    int code = Admin ? Admin->InstallStatus(done.error()) : 500;
    ordered body{{"error", "plugin_install_failed"},
                 {"message", storageSay(lang, "install_failed",
                                 {{"name", link.App}, {"version", link.Version}, {"reason", done.error().message()}})}};
    if (status) body["plugin"] = ordered(*status);
    kit::WriteJSON(w, code, body);
    return;
  }
  back.keep = false;
  if (status) p.LegacySignature = status->LegacySignature;
  Svc->Finish(keep, p, appstore::kResultInstalled, storageUser(r));
  if (auto now = Plugins->ByName(keep, link.App); now && *now) status = std::move(**now);
  ordered out{{"kind", kStorageKind}, {"plugin", status ? ordered(*status) : ordered()}};
  if (p.RequestID != 0 && Requests && Admin) {
    auto completed = Requests->CompleteStore(keep, p.RequestID, Admin->ActorOf(r),
                                             nlohmann::json::parse(out["plugin"].dump(), nullptr, false));
    if (completed && completed->Changed && completed->Request) {
      out["request"] = Admin->RequestView(*completed->Request, lang);
    }
  }
  kit::WriteJSON(w, 201, out);
}

}  // namespace tavmo::handlers::appstoreadmin
