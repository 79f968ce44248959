#include "content/update/service.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/update/release_key.h"
#include "lib/http/client.h"

namespace tavmo::update {
namespace {

base::Logger updateLog() { return base::DefaultLogger(); }

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

update::Decision early(std::string reason) {
  update::Decision d;
  d.Reason = std::move(reason);
  return d;
}

}  // namespace

std::string_view BuiltInReleaseKey() { return kBuiltInReleaseKey; }

base::Result<std::vector<plugsig::PublicKey>> ReleaseKeys(std::string_view setting) {
  std::string_view text = base::TrimSpace(setting);
  if (text.empty()) text = base::TrimSpace(BuiltInReleaseKey());
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(text, ",")) {
    if (!base::TrimSpace(p).empty()) parts.push_back(p);
  }
  if (parts.empty()) return base::Fail(kErrNoReleaseKey);
  auto keys = plugsig::ParsePublicKeys(parts);
  if (!keys) return base::Fail(base::Wrap(keys.error(), "update.public_key"));
  return keys;
}

Service::Service(Config cfg) : cfg_(std::move(cfg)), keys_(ReleaseKeys(cfg_.PublicKey)) {}
Service::~Service() = default;

std::shared_ptr<Service> Service::New(Config cfg) {
  if (cfg.Interval <= base::Duration::zero()) cfg.Interval = std::chrono::hours(24);
  if (cfg.Interval < std::chrono::hours(1)) cfg.Interval = std::chrono::hours(1);
  std::shared_ptr<Service> s(new Service(std::move(cfg)));
  s->install_ = s->cfg_.Install ? *s->cfg_.Install : DetectInstall();
  http::ClientOptions o;
  o.timeout = base::seconds(15);
  o.https_only = true;
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') o.ca_file = roots;
  s->client_ = std::make_unique<http::Client>(std::move(o));
  if (!s->cfg_.StateDir.empty()) {
    auto text = base::ReadFile(std::filesystem::path(s->cfg_.StateDir) / kStateFile);
    if (text) {
      if (auto st = DecodeState(*text)) s->state_ = std::move(*st);
    }
  }
  return s;
}

Effective Service::Effective() const {
  auto v = ParseVersion(cfg_.CurrentVersion);
  return EffectiveOf(cfg_.Policy, cfg_.Enabled, install_.Mode, v ? *v : Version{});
}

std::pair<Decision, base::Status> Service::Check(const base::Context& ctx) {
  if (!cfg_.Enabled || cfg_.Policy == Policy::kOff) return {early("update checking is disabled"), base::Ok()};
  auto current = ParseVersion(cfg_.CurrentVersion);
  if (!current) {
    recordError("current version is not semantic: " + cfg_.CurrentVersion);
    return {early("current version is not semantic"), base::Ok()};
  }
  base::Result<Manifest> m = keys_ ? Fetch(ctx, client_.get(), cfg_.ManifestURL, cfg_.CurrentVersion, *keys_)
                                   : base::Result<Manifest>(base::Fail(keys_.error()));
  if (!m) {
    recordError(m.error().message());
    updateLog().Debug("update check failed", {{"err", m.error()}});
    return {early("update check failed"), base::Fail(m.error())};
  }
  DecideInput in{*current, &*m, cfg_.Policy, install_.Mode, install_.Manager};
  update::Decision d = Decide(in);
  bool announce = false;
  update::State copy;
  {
    std::unique_lock lock(mu_);
    state_.LastCheck = base::Now();
    state_.LastError.clear();
    state_.LatestSeen = d.Target.Version;
    cached_ = d;
    fresh_ = true;
    if (d.Action != Action::kNone && d.Target.Version != state_.NotifiedFor) {
      state_.NotifiedFor = d.Target.Version;
      announce = true;
    }
    copy = state_;
  }
  saveState(copy);
  if (announce && onNewRelease_) onNewRelease_(d);
  return {d, base::Ok()};
}

std::pair<Decision, bool> Service::Decision() const {
  std::shared_lock lock(mu_);
  return {cached_, fresh_};
}

State Service::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Service::recordError(const std::string& message) {
  update::State copy;
  {
    std::unique_lock lock(mu_);
    state_.LastCheck = base::Now();
    state_.LastError = message;
    copy = state_;
  }
  saveState(copy);
}

void Service::recordApplyError(const std::string& message) {
  update::State copy;
  {
    std::unique_lock lock(mu_);
    state_.LastApplyError = message;
    copy = state_;
  }
  saveState(copy);
}

void Service::saveState(const update::State& copy) {
  if (cfg_.StateDir.empty()) return;
  std::lock_guard lock(saveMu_);
  // A failure leaves the state in memory authoritative.
  (void)base::WriteFileAtomic(std::filesystem::path(cfg_.StateDir) / kStateFile, EncodeState(copy), 0600);
}

void Service::Run(const base::Context& ctx) {
  if (!cfg_.Enabled || cfg_.Policy == Policy::kOff) return;
  if (!base::Sleep(ctx, kFirstCheckDelay)) return;
  do {
    auto [d, st] = Check(ctx);
    if (st) maybeAutoApply(ctx);
  } while (base::Sleep(ctx, cfg_.Interval));
}

void Service::maybeAutoApply(const base::Context& ctx) {
  auto [d, fresh] = Decision();
  if (!fresh || d.Action != Action::kAuto) return;
  // An installation waiting for its restart is not installed again.
  if (State().LastApplied == d.Target.Version) return;
  if (!cfg_.Window.Allows(localNow())) {
    updateLog().Info("update deferred to maintenance window",
                     {{"target", d.Target.Version}, {"window", cfg_.Window.String()}});
    return;
  }
  updateLog().Info("applying update automatically", {{"target", d.Target.Version}, {"reason", d.Reason}});
  if (auto st = Apply(ctx, d.Target); !st) {
    updateLog().Error("automatic update failed", {{"target", d.Target.Version}, {"err", st.error()}});
  }
}

}  // namespace tavmo::update
