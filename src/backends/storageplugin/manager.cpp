#include "backends/storageplugin/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backends/storageplugin/manager_impl.h"
#include "backends/storageplugin/wire.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/model/json.h"
#include "edge/outbound/outbound.h"

namespace tavmo::storageplugin {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDefaultMaxBinary = int64_t{512} << 20;
// The overall limit of one download.
constexpr base::Duration kDownloadLimit = std::chrono::minutes(10);

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::string shortDigest(std::string_view s) {
  if (s.size() <= 12) return std::string(s);
  return std::string(s.substr(0, 12)) + "…";
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  model::to_json(j, s.Plugin);
  j["state"] = s.State;
  if (!s.StateError.empty()) j["state_error"] = s.StateError;
  j["restarts"] = s.Restarts;
  if (s.Capabilities) j["capabilities"] = nlohmann::ordered_json(wire::Caps(*s.Capabilities));
  if (!s.Label.empty()) j["label"] = s.Label;
  j["field_count"] = s.FieldCount;
  j["in_use"] = s.InUse;
  if (s.Conformance) j["conformance"] = *s.Conformance;
  j["load"] = s.Load;
  if (s.Update) j["update"] = *s.Update;
  if (s.LegacySignature) j["legacy_signature"] = true;
}

// ---- building ----

Manager::Manager(Options opts)
    : store_(std::move(opts.Store)),
      storages_(std::move(opts.Storages)),
      dir_(std::move(opts.Dir)),
      log_(opts.Logger ? *opts.Logger : base::DefaultLogger()),
      maxInFlight_(opts.MaxInFlight),
      metrics_(std::move(opts.Metrics)),
      opMetrics_(std::move(opts.OpMetrics)),
      sleep_(std::move(opts.Sleep)),
      restartSleep_(std::move(opts.RestartSleep)),
      handshakeWait_(opts.HandshakeWait),
      maxB_(opts.MaxBinaryBytes > 0 ? opts.MaxBinaryBytes : kDefaultMaxBinary),
      platform_(std::move(opts.Platform)),
      settings_(std::move(opts.Settings)),
      web_(opts.CodeHostWeb.empty() ? std::string(kCodeHostWeb) : std::string(base::TrimRight(opts.CodeHostWeb, "/"))),
      feedTimeout_(opts.FeedTimeout > base::Duration::zero() ? opts.FeedTimeout : base::Duration(std::chrono::seconds(60))) {
  conf_ = opts.Conformance == "off" || opts.Conformance == "warn" ? opts.Conformance : "enforce";
  afterSwap_ = std::move(opts.AfterUpgradeSwap);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

base::Result<std::shared_ptr<Manager>> Manager::New(Options opts) {
  if (!opts.Store || opts.Dir.empty()) return base::Fail(base::Error("plugin: store and dir are required"));
  secretbox::Box box = TRY(secretbox::Box::New(opts.SecretKey));
  std::error_code ec;
  fs::path abs = fs::absolute(opts.Dir, ec);
  if (!ec) opts.Dir = abs.lexically_normal().string();
  if (opts.Dir.size() > 1 && opts.Dir.ends_with('/')) opts.Dir.pop_back();
  std::vector<plugsig::PublicKey> keys;
  for (const auto& text : opts.TrustedKeys) {
    auto k = plugsig::ParsePublicKey(text);
    if (!k) {
      return base::Fail(base::Wrapf(k.error(), "plugin: trusted key {}", base::Quote(shortDigest(base::TrimSpace(text)))));
    }
    keys.push_back(std::move(*k));
  }
  std::shared_ptr<http::Client> client = opts.HTTPClient;
  std::optional<bool> guard;
  if (!client) {
    outbound::Policy policy;
    policy.Loopback = opts.LoopbackSources;
    // The trusted roots as the server's other TLS clients take them.
    const char* roots = std::getenv("SSL_CERT_FILE");
    client = policy.DownloadClient(kDownloadLimit, roots != nullptr ? roots : "");
    guard = opts.LoopbackSources;
  }
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  m->box_ = std::move(box);
  m->trusted_ = std::move(keys);
  m->http_ = std::move(client);
  m->guardLoopback_ = guard;
  return m;
}

Manager::~Manager() { Shutdown(); }

base::Status Manager::sleep(const base::Context& ctx, base::Duration d) const {
  return sleep_ ? sleep_(ctx, d) : base::Sleep(ctx, d);
}

// ---- start-up and shutdown ----

base::Status Manager::Load(const base::Context& ctx) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return base::Fail(base::Errorf("plugin: mkdir {}: {}", dir_, ec.message()));
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  fs::remove_all(fs::path(dir_) / kVerifiedDir, ec);
  const uint64_t from = rowWrites();
  std::vector<model::Plugin> rows = TRY(store_->ListPlugins(ctx));
  for (const auto& row : rows) {
    auto e = ensureEntry(row, from);
    if (row.Kind == "remote" || !rowError(row)) continue;
    if (fs::exists(binaryPath(row) + ".previous", ec)) {
      std::lock_guard lock(e->mu);
      e->pendingBackup = true;
    }
  }
  std::vector<std::shared_ptr<entry>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) all.push_back(e);
  }
  for (const auto& e : all) {
    bool enabled;
    {
      std::lock_guard lock(e->mu);
      enabled = e->row.Enabled;
    }
    if (!enabled) continue;
    start(e);
    settleLater(e);
  }
  return base::Ok();
}

void Manager::WaitReady(base::Duration d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    bool starting = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : entries_) {
        std::lock_guard el(e->mu);
        if (e->row.Enabled && e->state == kStateStarting) {
          starting = true;
          break;
        }
      }
    }
    if (!starting) return;
    std::this_thread::sleep_for(100ms);
  }
}

void Manager::Shutdown() {
  if (cancel_) cancel_();
  std::vector<std::shared_ptr<entry>> all;
  std::vector<std::jthread> settles;
  std::vector<std::thread> updaters;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    for (const auto& [id, e] : entries_) all.push_back(e);
    settles.swap(settles_);
    updaters.swap(updaters_);
  }
  auto end = [](auto& t) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  };
  for (auto& t : settles) {
    t.request_stop();
    end(t);
  }
  for (auto& t : updaters) end(t);
  for (const auto& e : all) stop(e);
}

void Manager::SetBuildGate(BuildGate gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

// ---- entries ----

std::shared_ptr<entry> Manager::ensureEntry(const model::Plugin& row, uint64_t readFrom) {
  std::shared_ptr<entry> e;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(row.ID); it != entries_.end()) {
      e = it->second;
    } else {
      auto logs = std::make_shared<pluginlog::Log>();
      logs->Mirror(log_, {{"plugin", row.Name}});
      e = std::make_shared<entry>(row, std::make_shared<limiter>(maxInFlight_, row.Name), std::move(logs));
      entries_[row.ID] = e;
      return e;
    }
  }
  // A write of the row that landed after the read began may be missing
  // from it: the row held is then the newer one.
  std::lock_guard turn(e->writes);
  std::lock_guard el(e->mu);
  if (e->written <= readFrom) e->row = row;
  return e;
}

base::Result<std::shared_ptr<entry>> Manager::entryFor(const base::Context& ctx, int64_t id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) return it->second;
  }
  const uint64_t from = rowWrites();
  model::Plugin row = TRY(store_->GetPlugin(ctx, id));
  return ensureEntry(row, from);
}

Status Manager::statusOf(const base::Context& ctx, const std::shared_ptr<entry>& e) const {
  Status s;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(e->mu);
    s.Plugin = e->row;
    s.State = e->state;
    s.StateError = e->stateErr;
    proc = e->proc;
    if (e->desc) {
      s.Capabilities = e->desc->Capabilities;
      s.Label = e->desc->Label;
      s.FieldCount = static_cast<int64_t>(e->desc->Fields.size());
    }
    s.Conformance = e->report;
    s.LegacySignature = e->legacySig;
  }
  if (auto u = UpdateInfoOf(s.Plugin)) s.Update = std::make_shared<const nlohmann::ordered_json>(*u);
  if (proc) s.Restarts = proc->Restarts();
  if (e->lim) s.Load = e->lim->stats();
  if (!s.Plugin.Driver.empty() && storages_) {
    if (auto list = storages_->ListStorages(ctx)) {
      std::string driver = "plugin:" + s.Plugin.Driver;
      s.InUse = std::count_if(list->begin(), list->end(), [&](const model::Storage& st) { return st.Driver == driver; });
    }
  }
  return s;
}

base::Result<pluginlog::Page> Manager::Logs(const base::Context& ctx, int64_t id, int64_t cursor) {
  auto e = TRY(entryFor(ctx, id));
  return e->logs->After(cursor);
}

std::shared_ptr<pluginlog::Log> Manager::LogFor(std::string_view driver) const {
  std::lock_guard lock(mu_);
  auto d = drivers_.find(driver);
  if (d == drivers_.end()) return nullptr;
  auto it = entries_.find(d->second);
  return it == entries_.end() ? nullptr : it->second->logs;
}

// ---- starting and stopping ----

base::Status Manager::rowError(const model::Plugin& row) {
  if (!validName(row.Name)) {
    return base::Fail(base::Errorf("plugin row {} has an invalid name {} - it will not be started; remove it", row.ID,
                                   base::Quote(row.Name)));
  }
  if (row.Kind == "remote") return base::Ok();
  const std::string& b = row.Binary;
  if (b.empty() || b == "." || b == ".." || b.find('/') != std::string::npos || b.find('\\') != std::string::npos) {
    return base::Fail(base::Errorf("plugin {} has an invalid binary name {} - it will not be started; reinstall it",
                                   row.Name, base::Quote(b)));
  }
  if (!isHex64(row.SHA256)) {
    return base::Fail(base::Errorf("plugin {} has an invalid sha256 {} - it will not be started; reinstall it",
                                   row.Name, base::Quote(shortDigest(row.SHA256))));
  }
  return base::Ok();
}

std::string Manager::binaryPath(const model::Plugin& row) const {
  return (fs::path(dir_) / row.Name / row.Binary).string();
}

void Manager::start(const std::shared_ptr<entry>& e) {
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    if (e->stopFn) return;
    row = e->row;
  }
  if (auto st = rowError(row); !st) {
    setFailed(e, kStateRefused, st.error());
    return;
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(e->mu);
    // A start that came in meanwhile owns the run.
    if (e->stopFn) {
      cancel();
      return;
    }
    e->stopFn = cancel;
    e->state = kStateStarting;
    e->stateErr.clear();
    if (row.Kind == "remote") {
      e->remote = std::thread([this, ctx = ctx, e] { runRemote(ctx, e); });
      return;
    }
  }
  runBinary(ctx, e);
}

void Manager::stop(const std::shared_ptr<entry>& e) {
  std::string name;
  {
    std::lock_guard lock(e->mu);
    name = e->row.Name;
  }
  if (metrics_) metrics_->SetUp(name, false);
  base::CancelFunc cancel;
  std::shared_ptr<Process> proc;
  std::shared_ptr<storageplugin::Client> client;
  std::thread remote;
  {
    std::lock_guard lock(e->mu);
    cancel = std::move(e->stopFn);
    e->stopFn = nullptr;
    proc = std::move(e->proc);
    e->proc.reset();
    client = std::move(e->client);
    e->client.reset();
    remote = std::move(e->remote);
  }
  if (cancel) cancel();
  if (proc) proc->Stop();
  // The remote loop is over before the state is set: it sets none after.
  if (remote.joinable()) remote.join();
  if (client) client->Close();
  unregister(e);
  std::lock_guard lock(e->mu);
  e->state = kStateDisabled;
  e->stateErr.clear();
}

void Manager::runBinary(const base::Context& ctx, const std::shared_ptr<entry>& e) {
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  std::string path = binaryPath(row);
  if (auto st = checkBinary(path, row.SHA256); !st) {
    setFailed(e, kStateRefused, st.error());
    return;
  }
  auto legacy = checkStoredSignature(path, row.Name, row.SHA256);
  if (!legacy) {
    setFailed(e, kStateRefused, legacy.error());
    return;
  }
  noteLegacySignature(e, *legacy);
  auto token = mintToken();
  if (!token) {
    setFailed(e, kStateFailed, token.error());
    return;
  }
  auto proc = std::make_shared<Process>();
  proc->Name = row.Name;
  proc->Binary = path;
  proc->Token = std::move(*token);
  proc->SockDir = (fs::path(dir_) / row.Name / "run").string();
  proc->Log = log_;
  proc->Sleep = restartSleep_;
  if (handshakeWait_.count() > 0) proc->HandshakeWait = handshakeWait_;
  // Every spawn runs a private copy checked against the row's digest,
  // never the file in the plug-in's folder.
  proc->Prepare = [this, row]() { return verifiedCopy(row); };
  std::weak_ptr<entry> weak = e;
  proc->OnUp = [this, weak](const base::Context& uctx, const std::shared_ptr<storageplugin::Client>& c) {
    auto en = weak.lock();
    if (!en) return base::Status(base::Fail(base::Error(ErrPluginStopped)));
    return adopt(uctx, en, c);
  };
  proc->OnDown = [this, weak](const base::Error& err) {
    if (auto en = weak.lock()) onExit(en, err);
  };
  {
    std::lock_guard lock(e->mu);
    // Stopped while the checks ran: nothing is started.
    if (!e->stopFn || ctx.Done()) return;
    e->proc = proc;
  }
  proc->Start(ctx);
}

void Manager::onExit(const std::shared_ptr<entry>& e, const base::Error& err) {
  std::string name;
  {
    std::lock_guard lock(e->mu);
    name = e->row.Name;
  }
  bool stopped = base::Is(err, ErrPluginStopped);
  if (metrics_) {
    metrics_->SetUp(name, false);
    if (!stopped) metrics_->AddRestart(name);
  }
  unregister(e);
  {
    std::lock_guard lock(e->mu);
    e->client.reset();
    if (base::Is(err, ErrPluginRefused)) {
      e->state = kStateRefused;
    } else if (stopped) {
      e->state = kStateDisabled;
    } else {
      e->state = kStateFailed;
    }
    e->stateErr = err.message();
  }
  if (!stopped) persistError(e, err);
}

void Manager::setFailed(const std::shared_ptr<entry>& e, std::string_view state, const base::Error& err) {
  std::string name;
  {
    std::lock_guard lock(e->mu);
    e->state = std::string(state);
    e->stateErr = err.message();
    name = e->row.Name;
  }
  log_.Warn("plugin", {{"plugin", name}, {"state", std::string(state)}, {"err", logText(err)}});
  e->logs->Add("error", std::string(state) + ": " + err.message());
  persistError(e, err);
}

void Manager::persistError(const std::shared_ptr<entry>& e, const base::Error& err) {
  std::string text = logText(err);
  saveRow(
      e,
      [&](model::Plugin& row) {
        if (row.LastError == text) return false;
        row.LastError = text;
        return true;
      },
      "plugin: persist error");
}

base::Status Manager::writeRow(const base::Context& ctx, const std::shared_ptr<entry>& e,
                               const std::function<bool(model::Plugin&)>& change) const {
  std::lock_guard turn(e->writes);
  model::Plugin copy;
  {
    std::lock_guard lock(e->mu);
    if (!change(e->row)) return base::Ok();
    copy = e->row;
  }
  TRY(store_->UpdatePlugin(ctx, copy));
  noteWritten(e);
  return base::Ok();
}

void Manager::noteWritten(const std::shared_ptr<entry>& e) const {
  std::lock_guard lock(e->mu);
  e->written = ++rowWrites_;
}

void Manager::saveRow(const std::shared_ptr<entry>& e, const std::function<bool(model::Plugin&)>& change,
                      std::string_view what) const {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s);
  auto st = writeRow(ctx, e, change);
  cancel();
  if (!st) {
    std::string name;
    {
      std::lock_guard lock(e->mu);
      name = e->row.Name;
    }
    log_.Warn(what, {{"plugin", name}, {"err", st.error()}});
  }
}

}  // namespace tavmo::storageplugin
