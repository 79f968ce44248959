// Update sources of binary plug-ins: the feed a source publishes
// (tavmo-storage.json), how a release is judged against the installed
// plug-in, the state kept in its row, the check over every plug-in, the
// builds a source or an update resolves to, installs and upgrades from a
// source with an optional digest pin, and the daily check.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "backends/dailycheck/dailycheck.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "kit/semver/semver.h"

namespace tavmo::storageplugin {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kFeedLimit = int64_t{1} << 20;
constexpr size_t kNotesLimit = 8192;
constexpr std::string_view kCheckedKey = "plugins.updates_checked_at";
constexpr base::Duration kDefaultFeedTimeout = 60s;

const std::string kFile(kFeedFile);

std::string dropV(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A text member of a feed object: absent or null reads as empty; any other
// type is a decoding error.
base::Result<std::string> textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("{}: not a string", key));
  return it->get<std::string>();
}

// The settings store as the daily beat reads it.
class beatSettings final : public dailycheck::SettingGetter {
 public:
  explicit beatSettings(std::shared_ptr<db::SettingsStore> s) : s_(std::move(s)) {}
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    if (!s_) return base::Fail(base::Error("no settings"));
    return s_->GetSetting(ctx, key);
  }

 private:
  std::shared_ptr<db::SettingsStore> s_;
};

// "<first 12>…" (whole when shorter).
std::string cut12(std::string_view s) { return shortDigest(s); }

}  // namespace

// ---- records ----

base::Result<Feed> ParseFeed(std::string_view doc) {
  auto j = nlohmann::json::parse(doc, nullptr, false);
  auto invalid = [&](std::string_view why) {
    return base::Fail(base::Errorf("{} is not valid JSON: {}", kFile, why));
  };
  if (j.is_discarded()) return invalid("syntax error");
  if (!j.is_object()) return invalid("not an object");
  Feed f;
  auto name = textMember(j, "name");
  auto version = textMember(j, "version");
  auto tavmo = textMember(j, "tavmo");
  auto notes = textMember(j, "notes");
  for (const auto* r : {&name, &version, &tavmo, &notes}) {
    if (!*r) return invalid(r->error().message());
  }
  f.Name = *name;
  f.Version = *version;
  f.Tavmo = *tavmo;
  f.Notes = *notes;
  if (auto it = j.find("binaries"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("binaries: not an object");
    for (const auto& [platform, b] : it->items()) {
      if (!b.is_object()) return invalid("binaries." + platform + ": not an object");
      auto url = textMember(b, "url");
      auto sha = textMember(b, "sha256");
      auto sig = textMember(b, "signature");
      for (const auto* r : {&url, &sha, &sig}) {
        if (!*r) return invalid("binaries." + platform + "." + r->error().message());
      }
      f.Binaries[platform] = FeedBinary{*url, *sha, *sig};
    }
  }
  if (base::TrimSpace(f.Version).empty()) return base::Fail(base::Errorf("{} names no version", kFile));
  for (auto& [platform, b] : f.Binaries) {
    std::string sha = base::ToLower(base::TrimSpace(b.SHA256));
    if (!hex64(sha)) {
      return base::Fail(base::Errorf("{}: the {} build has no sha256 (64 hex characters)", kFile, platform));
    }
    b.SHA256 = sha;
  }
  std::string_view n = base::TrimSpace(f.Notes);
  f.Notes = n.size() > kNotesLimit ? std::string(base::Utf8Prefix(n, kNotesLimit)) + "…" : std::string(n);
  return f;
}

bool Newer(std::string_view offered, std::string_view installed) {
  auto off = semver::Parse(offered);
  if (!off || off->IsPre()) return false;
  auto inst = semver::Parse(installed);
  if (inst) return inst->Compare(*off) < 0;
  return dropV(offered) != dropV(installed);
}

void to_json(nlohmann::ordered_json& j, const UpdateInfo& u) {
  j = nlohmann::ordered_json::object();
  if (u.CheckedAt) j["checked_at"] = base::FormatRFC3339(*u.CheckedAt);
  j["status"] = u.Status;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("version", u.Version);
  put("requires", u.Requires);
  put("notes", u.Notes);
  put("sha256", u.SHA256);
  put("platform", u.Platform);
  put("error", u.Error);
  put("announced", u.Announced);
}

std::optional<UpdateInfo> UpdateInfoOf(const model::Plugin& row) {
  if (base::TrimSpace(row.UpdateJSON).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(row.UpdateJSON, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UpdateInfo u;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string at = text("checked_at"); !at.empty()) {
    if (auto t = base::ParseRFC3339(at)) u.CheckedAt = *t;
  }
  u.Status = text("status");
  u.Version = text("version");
  u.Requires = text("requires");
  u.Notes = text("notes");
  u.SHA256 = text("sha256");
  u.Platform = text("platform");
  u.Error = text("error");
  u.Announced = text("announced");
  if ((u.Status == "available" || u.Status == "incompatible") && !Newer(u.Version, row.Version)) {
    // Upgraded since: nothing is offered any more.
    u.Status = "current";
    u.Version.clear();
    u.Notes.clear();
    u.SHA256.clear();
    u.Requires.clear();
  }
  return u;
}

void to_json(nlohmann::ordered_json& j, const UpdateReport& r) {
  j = nlohmann::ordered_json::object();
  j["checked_at"] = base::FormatRFC3339(r.CheckedAt);
  j["checked"] = r.Checked;
  j["available"] = r.Available;
  j["failed"] = r.Failed;
}

base::Result<std::string> FeedURL(std::string_view source, std::string_view web) {
  std::string_view t = base::TrimSpace(source);
  if (t.empty()) return std::string();
  std::string w(base::TrimRight(web, "/"));
  std::string_view repo = t;
  std::string prefix = w + "/";
  if (t.size() > prefix.size() && base::ToLower(t.substr(0, prefix.size())) == base::ToLower(prefix)) {
    repo = t.substr(prefix.size());
    if (repo.ends_with('/')) repo.remove_suffix(1);
    if (repo.ends_with(".git")) repo.remove_suffix(4);
  }
  static const std::regex ownerName("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  std::string r(repo);
  if (std::regex_match(r, ownerName)) return w + "/" + r + "/releases/latest/download/" + kFile;
  auto u = base::ParseURL(t);
  if (u && u->scheme == "https" && !u->Hostname().empty() && !u->has_user && u->opaque.empty()) return u->String();
  return base::Fail(
      Rejected(base::Errorf("a source is owner/name (a GitHub repository) or the https address of a {}", kFile)));
}

// ---- the manager's update operations ----

void Manager::SetUpdateHooks(UpdateHooks hooks) {
  std::lock_guard lock(updMu_);
  hooks_ = std::move(hooks);
}

UpdateHooks Manager::hooks() const {
  std::lock_guard lock(updMu_);
  return hooks_;
}

bool Manager::BackgroundUpdates() const {
  std::lock_guard lock(updMu_);
  return background_;
}

base::Time Manager::LastUpdateCheck(const base::Context& ctx) const {
  beatSettings s(settings_);
  dailycheck::Beat b{&s, std::string(kCheckedKey), 2min, 24h, {}};
  return b.Last(ctx);
}

std::pair<std::optional<Status>, base::Status> Manager::SetSource(const base::Context& ctx, int64_t id,
                                                                  std::string_view source) {
  auto found = entryFor(ctx, id);
  if (!found) return {std::nullopt, base::Fail(found.error())};
  auto e = *found;
  std::string src(base::TrimSpace(source));
  if (auto u = FeedURL(src, web_); !u) return {statusOf(ctx, e), base::Fail(u.error())};
  bool remote = false;
  base::Status put = writeRow(ctx, e, [&](model::Plugin& row) {
    remote = row.Kind != "binary" && !src.empty();
    if (remote) return false;
    row.Source = src;
    row.UpdateJSON.clear();
    return true;
  });
  if (remote) {
    return {statusOf(ctx, e),
            base::Fail(Rejected(base::Error("a remote plugin is upgraded where it runs; it has no source")))};
  }
  return {statusOf(ctx, e), put};
}

base::Result<std::string> Manager::get(const base::Context& ctx, std::string_view address, int64_t limit) const {
  auto resp = TRY(download(ctx, address));
  std::string body;
  std::string buf(64 << 10, '\0');
  for (;;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()),
                                                        limit + 1 - static_cast<int64_t>(body.size())));
    if (want == 0) break;
    auto n = resp.body().Read(buf.data(), want);
    if (!n) return base::Fail(base::Wrap(n.error(), "download"));
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }

  if (static_cast<int64_t>(body.size()) > limit) {
    return base::Fail(base::Errorf("download: larger than {} KiB", limit / 1024));
  }
  return body;
}

base::Result<Feed> Manager::fetchFeed(const base::Context& ctx, std::string_view source) const {
  std::string address = TRY(FeedURL(source, web_));
  if (address.empty()) return base::Fail(Rejected(base::Error("this plugin names no source")));
  auto [fctx, cancel] = base::WithTimeout(ctx, feedTimeout_);
  auto body = get(fctx, address, kFeedLimit);
  cancel();
  if (!body) {
    // A refusal of the guard stays a refusal.
    base::Error err = base::Wrap(body.error(), kFile);
    return base::Fail(std::move(err));
  }
  return ParseFeed(*body);
}

std::pair<UpdateInfo, std::optional<FeedBinary>> Manager::judge(const model::Plugin& row, const Feed& feed) const {
  UpdateInfo u;
  u.Status = "current";
  u.Platform = platform();
  std::string_view name = base::TrimSpace(feed.Name);
  if (!name.empty() && name != row.Name && name != row.Driver) {
    u.Status = "check_failed";
    u.Error = base::Errorf("{} describes {}, not {}", kFile, base::Quote(name), base::Quote(row.Name)).message();
    return {u, std::nullopt};
  }
  if (!Newer(feed.Version, row.Version)) return {u, std::nullopt};
  u.Version = dropV(feed.Version);
  std::string_view range = base::TrimSpace(feed.Tavmo);
  UpdateHooks h = hooks();
  if (!range.empty() && h.Range) {
    RangeVerdict v = h.Range(range);
    if (v.Err) {
      u.Status = "check_failed";
      u.Error = base::Errorf("{}: tavmo: {}", kFile, v.Err->message()).message();
      return {u, std::nullopt};
    }
    if (!v.Admitted) {
      u.Status = "incompatible";
      u.Requires = v.Range;
      return {u, std::nullopt};
    }
  }
  auto b = feed.Binaries.find(u.Platform);
  if (b == feed.Binaries.end()) {
    u.Status = "check_failed";
    u.Error = base::Errorf("{} {} has no build for {}", kFile, feed.Version, u.Platform).message();
    return {u, std::nullopt};
  }
  u.Status = "available";
  u.Notes = feed.Notes;
  u.SHA256 = b->second.SHA256;
  return {u, b->second};
}

void Manager::checkOne(const base::Context& ctx, const std::shared_ptr<entry>& e, base::Time at) {
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  std::optional<UpdateInfo> prev = UpdateInfoOf(row);
  UpdateInfo u;
  if (auto feed = fetchFeed(ctx, row.Source); !feed) {
    u.Status = "check_failed";
    u.Error = feed.error().message();
    u.Platform = platform();
  } else {
    u = judge(row, *feed).first;
  }
  u.CheckedAt = at;
  if (prev) u.Announced = prev->Announced;
  // The bookkeeping finishes even when the caller went away.
  base::Context keep = base::WithoutCancel(ctx);
  if (u.Status == "available" && u.Announced != "available@" + u.Version) {
    if (UpdateHooks h = hooks(); h.Announce) h.Announce(keep, row.Name, u.Version, u.Notes);
    u.Announced = "available@" + u.Version;
  }
  std::string text = nlohmann::ordered_json(u).dump();
  if (auto st = writeRow(keep, e,
                         [&](model::Plugin& now) {
                           // A source set meanwhile was not the one asked.
                           if (now.Source != row.Source) return false;
                           now.UpdateJSON = text;
                           return true;
                         });
      !st) {
    log_.Warn("plugins: could not record an update check", {{"plugin", row.Name}, {"err", st.error()}});
  }
}

base::Result<UpdateReport> Manager::CheckUpdates(const base::Context& ctx) {
  std::lock_guard running(running_);
  const uint64_t from = rowWrites();
  auto rows = TRY(store_->ListPlugins(ctx));
  UpdateReport r;
  r.CheckedAt = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  for (const auto& row : rows) {
    if (row.Kind != "binary" || base::TrimSpace(row.Source).empty()) continue;
    auto e = ensureEntry(row, from);
    checkOne(ctx, e, r.CheckedAt);
    ++r.Checked;
    std::string status;
    {
      std::lock_guard lock(e->mu);
      if (auto u = UpdateInfoOf(e->row)) status = u->Status;
    }
    if (status == "available") r.Available.push_back(row.Name);
    if (status == "check_failed") r.Failed.push_back(row.Name);
  }
  if (settings_) {
    if (auto st = settings_->UpsertSetting(base::WithoutCancel(ctx), kCheckedKey, base::FormatRFC3339(r.CheckedAt));
        !st) {
      log_.Warn("plugins: could not record the update check", {{"err", st.error()}});
    }
  }
  return r;
}

base::Result<SourceBuild> Manager::ResolveSource(const base::Context& ctx, std::string_view source) {
  Feed feed = TRY(fetchFeed(ctx, base::TrimSpace(source)));
  std::string key = platform();
  auto b = feed.Binaries.find(key);
  if (b == feed.Binaries.end()) {
    return base::Fail(Rejected(base::Errorf("{} {} has no build for {}", kFile, feed.Version, key)));
  }
  std::string_view range = base::TrimSpace(feed.Tavmo);
  UpdateHooks h = hooks();
  if (!range.empty() && h.Range) {
    RangeVerdict v = h.Range(range);
    if (v.Err) return base::Fail(Rejected(base::Errorf("{}: tavmo: {}", kFile, v.Err->message())));
    if (!v.Admitted) {
      std::string_view name = base::TrimSpace(feed.Name);
      return base::Fail(Rejected(base::Errorf("{} {} works with tavmo {}; this is {}",
                                              name.empty() ? std::string_view(kFile) : name, feed.Version, v.Range,
                                              v.Host)));
    }
  }
  FeedBinary bin = b->second;
  return SourceBuild{std::move(feed), key, std::move(bin)};
}

base::Result<SourceBuild> Manager::resolveUpdate(const base::Context& ctx, const model::Plugin& row) const {
  if (row.Kind != "binary") return base::Fail(Rejected(base::Error("a remote plugin is upgraded where it runs")));
  Feed feed = TRY(fetchFeed(ctx, row.Source));
  auto [u, bin] = judge(row, feed);
  if (u.Status == "current") {
    return base::Fail(
        Rejected(base::Errorf("{} is up to date: its source has nothing newer than {}", row.Name, row.Version)));
  }
  if (u.Status == "check_failed") return base::Fail(Rejected(base::Error(u.Error)));
  if (u.Status == "incompatible") {
    return base::Fail(
        Rejected(base::Errorf("{} {} works with tavmo {}, not this one", row.Name, u.Version, u.Requires)));
  }
  return SourceBuild{std::move(feed), u.Platform, *bin};
}

base::Result<std::pair<SourceBuild, model::Plugin>> Manager::ResolveUpdate(const base::Context& ctx, int64_t id) {
  auto e = TRY(entryFor(ctx, id));
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  SourceBuild b = TRY(resolveUpdate(ctx, row));
  return std::pair{std::move(b), std::move(row)};
}

namespace {

// The pin check of an approval: empty pins nothing.
base::Status checkPin(std::string_view pin, std::string_view name, std::string_view version, std::string_view sha) {
  std::string p = base::ToLower(base::TrimSpace(pin));
  if (p.empty() || p == sha) return base::Ok();
  return base::Fail(Rejected(base::Errorf("{} ({} {} is {}, the approval named {})", ErrSourceBuildChanged.message(),
                                          name, version, cut12(sha), cut12(p))
                                 .WithSentinel(ErrSourceBuildChanged)));
}

}  // namespace

std::pair<std::optional<Status>, base::Status> Manager::UpgradeFromSourcePinned(const base::Context& ctx, int64_t id,
                                                                                std::string_view pin) {
  auto found = entryFor(ctx, id);
  if (!found) return {std::nullopt, base::Fail(found.error())};
  auto e = *found;
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  auto b = resolveUpdate(ctx, row);
  if (!b) return {statusOf(ctx, e), base::Fail(b.error())};
  if (auto st = checkPin(pin, row.Name, b->Feed.Version, b->Binary.SHA256); !st) return {statusOf(ctx, e), st};
  auto resp = download(ctx, base::TrimSpace(b->Binary.URL));
  if (!resp) return {statusOf(ctx, e), base::Fail(resp.error())};
  auto out = upgrade(ctx, id, resp->body(), b->Binary.Signature, b->Binary.SHA256, b->Feed.Version, "");

  if (out.second) {
    log_.Info("plugins: upgraded from its source",
              {{"plugin", row.Name}, {"from", row.Version}, {"to", dropV(b->Feed.Version)}});
  }
  return out;
}

base::Result<Status> Manager::InstallFromSourcePinned(const base::Context& ctx, std::string_view name,
                                                      std::string_view source, std::string_view pin) {
  if (!validName(name)) return base::Fail(base::Error(std::string(kNameRule)).WithSentinel(ErrBadPluginName));
  std::string src(base::TrimSpace(source));
  SourceBuild b = TRY(ResolveSource(ctx, src));
  TRY(checkPin(pin, name, b.Feed.Version, b.Binary.SHA256));
  Status s = TRY(installFromURL(ctx, name, base::TrimSpace(b.Binary.URL), b.Binary.SHA256, b.Binary.Signature,
                                b.Feed.Version, ""));
  auto [after, st] = SetSource(ctx, s.Plugin.ID, src);
  if (!st) return base::Fail(st.error());
  return after ? *after : s;
}

void Manager::StartUpdater(const base::Context& ctx, bool on) {
  {
    std::lock_guard lock(updMu_);
    background_ = on;
  }
  if (!on) {
    log_.Info("plugins: the daily update check is off");
    return;
  }
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  updaters_.emplace_back([this, ctx] {
    // The beat ends with the caller's context or with the manager.
    auto [both, cancel] = base::WithCancel(ctx);
    base::CancelRegistration reg = ctx_.OnCancel(cancel);
    beatSettings s(settings_);
    dailycheck::Beat b{&s, std::string(kCheckedKey), 2min, 24h, {}};
    b.Run(
        both,
        [this](const base::Context& c) -> base::Status {
          auto r = CheckUpdates(c);
          if (!r) return base::Fail(r.error());
          return base::Ok();
        },
        [this](const base::Error& err) { log_.Warn("plugins: update check failed", {{"err", err}}); });
    reg.Unregister();
    cancel();
  });
}

}  // namespace tavmo::storageplugin
