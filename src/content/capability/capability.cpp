#include "content/capability/capability.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/antivirus/antivirus.h"
#include "content/enginebin/enginebin.h"
#include "content/external/external.h"
#include "edge/dbsetting/dbsetting.h"
#include "lib/http/client.h"

namespace tavmo::capability {
namespace {

constexpr auto kRebuildDeadline = std::chrono::seconds(30);
constexpr int kRedirectRequests = 10;

bool needsSecret(std::string_view name) { return name == "onlyoffice"; }

std::string_view healthPath(std::string_view name) {
  if (name == "onlyoffice") return "/healthcheck";
  if (name == "convert") return "/healthz";
  return "";
}

std::string_view internalAddressVariable(std::string_view name) {
  if (name == "onlyoffice") return "TAVMO_ONLYOFFICE_INTERNAL_URL";
  if (name == "drawio") return "TAVMO_DRAWIO_INTERNAL_URL";
  return "";
}

std::string probeURLOf(std::string_view name, const std::string& address) {
  std::string_view path = healthPath(name);
  if (path.empty()) return address;
  return std::string(base::TrimRight(address, "/")) + std::string(path);
}

std::string trimAddress(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

// The innermost cause's text: the client's own prefixes say nothing an
// administrator needs.
std::string probeErrorText(const base::Error& err) {
  const base::Error* e = &err;
  while (e->cause() != nullptr) e = e->cause();
  return e->message();
}

bool isTimeout(const base::Error& err) {
  if (base::Is(err, http::kErrClientTimeout) || base::Is(err, http::kErrNoAnswer)) return true;
  const auto* tf = base::As<http::TransportFailure>(err);
  return tf != nullptr && tf->timeout;
}

struct attempt {
  bool reachable = false, stop = false;
  std::string detail;
};

attempt probeOnce(const std::string& url, base::Duration left, base::Duration budget) {
  auto hops = std::make_shared<std::vector<std::string>>();
  http::ClientOptions o;
  // The administrator configured these addresses: a plain client, no
  // outbound guard, and nothing sent but the GET itself.
  o.redirects = http::RedirectMode::kCheck;
  o.max_redirects = kRedirectRequests;
  o.redirect_check = [hops](const http::RedirectHop& h) -> base::Status {
    if (h.requests >= kRedirectRequests) return base::Fail(base::Errorf("stopped after {} redirects", kRedirectRequests));
    hops->push_back(h.to);
    return base::Ok();
  };
  o.timeout = left;
  o.connect_timeout = left;
  o.max_idle_connections = 1;
  http::Client client(o);
  auto r = client.Get(base::Background(), url);
  std::string label = "GET " + http::RedactURL(url);
  if (!hops->empty()) label += " (redirected to " + http::RedactURL(hops->back()) + ")";
  if (!r) {
    if (isTimeout(r.error())) {
      return {false, true, fmt::format("{}: no answer within {}", label, base::FormatDuration(budget))};
    }
    return {false, false, fmt::format("{}: {}", label, probeErrorText(r.error()))};
  }
  int status = r->status();
  // The answer's body is left unread; the response closes it.
  if (status >= 200 && status < 300) return {true, false, ""};
  return {false, false, fmt::format("{} returned HTTP {}", label, status)};
}

model::ExternalServiceState externalState(std::string_view name, bool enabled, const std::string& url,
                                          const std::string& probeAddress, std::string_view secret) {
  model::ExternalServiceState st;
  st.Enabled = enabled;
  st.URL = url;
  st.LastCheck = base::Now();
  if (!enabled) {
    st.State = "disabled";
  } else if (url.empty() || (needsSecret(name) && secret.empty())) {
    st.State = "unconfigured";
  } else {
    ProbeResult p = ProbeHTTP(probeURLOf(name, probeAddress));
    if (p.Reachable) {
      st.State = "ok";
    } else {
      st.State = "unreachable";
      st.Detail = p.Detail + ProbeHint(name, p.Detail);
    }
  }
  return st;
}

}  // namespace

HostEngines ProbeHost() {
  const enginebin::Set& set = enginebin::Probe();
  HostEngines h;
  h.ImageMagick = !set.Path("imagemagick").empty();
  h.HEIC = h.ImageMagick && enginebin::HEIC().first;
  h.FFmpeg = !set.Path("ffmpeg").empty();
  h.PDF = !set.Path("ghostscript").empty() || !set.Path("poppler").empty();
  const char* bin = std::getenv("TAVMO_TESSERACT_BIN");
  h.OCR = !enginebin::OnPath(bin != nullptr && *bin != '\0' ? std::string_view(bin) : "tesseract").empty();
  return h;
}

ProbeResult ProbeHTTP(const std::string& url, base::Duration budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  int made = 0;
  std::string last;
  for (int i = 0; i < kProbeAttempts; ++i) {
    auto left = std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
    if (left <= base::Duration::zero()) break;
    ++made;
    attempt a = probeOnce(url, left, budget);
    if (a.reachable) return {true, ""};
    last = a.detail;
    if (a.stop) break;
  }
  if (made > 1) last = fmt::format("{} ({} attempts)", last, made);
  return {false, last};
}

std::string ProbeHint(std::string_view name, const std::string& detail) {
  static const std::regex gateway(R"( returned HTTP (502|503|504)( \(\d+ attempts\))?$)");
  if (name == "onlyoffice" && std::regex_search(detail, gateway)) {
    return " - the document server's web server answered, but its docservice did not: run `supervisorctl status` "
           "in that container";
  }
  std::string_view var = internalAddressVariable(name);
  if (!var.empty() && detail.find(" (redirected to ") != std::string::npos) {
    return fmt::format(
        " - if tavmo reaches this service at another address than the browser does (a reverse proxy that ends TLS, "
        "a container name), put that address in the card's Internal address (or {})",
        var);
  }
  return "";
}

Service::Service(std::shared_ptr<db::Store> store, base::Duration okTTL, base::Duration failTTL)
    : store_(std::move(store)), okTTL_(okTTL), failTTL_(failTTL) {}

void Service::SetStaticInventory(StaticInventory s) {
  std::unique_lock lock(mu_);
  static_ = std::move(s);
  cached_.reset();
  ++gen_;
}

void Service::SetAuthDrivers(std::vector<std::string> names) {
  std::unique_lock lock(mu_);
  static_.AuthDrivers = std::move(names);
  cached_.reset();
  ++gen_;
}

void Service::SetRecoveryLogin(bool on) {
  std::unique_lock lock(mu_);
  recoveryLogin_ = on;
  cached_.reset();
  ++gen_;
}

void Service::SetAppPlugins(bool enabled, std::map<std::string, bool> engines) {
  std::unique_lock lock(mu_);
  appPlugins_.Enabled = enabled;
  appPlugins_.Engines = std::move(engines);
  cached_.reset();
  ++gen_;
}

void Service::SetAppPluginEngines(EngineReport report) {
  std::unique_lock lock(mu_);
  appPluginEngines_ = std::move(report);
  cached_.reset();
  ++gen_;
}

void Service::AttachStorageResolver(StorageResolver resolver) {
  std::unique_lock lock(mu_);
  resolver_ = std::move(resolver);
  cached_.reset();
  ++gen_;
}

void Service::SetHostEngines(std::function<HostEngines()> probe) {
  std::unique_lock lock(mu_);
  host_ = std::move(probe);
  cached_.reset();
  ++gen_;
}

void Service::Invalidate() {
  std::unique_lock lock(mu_);
  cached_.reset();
  ++gen_;
}

int64_t Service::Rebuilds() const {
  std::shared_lock lock(mu_);
  return rebuilds_;
}

base::Result<model::Capabilities> Service::Get(const base::Context& ctx) {
  return *TRY(Shared(ctx));
}

base::Result<std::shared_ptr<const model::Capabilities>> Service::Shared(const base::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (cached_ && std::chrono::steady_clock::now() < until_) return cached_;
  }
  return refresh(ctx);
}

std::shared_ptr<const model::Capabilities> Service::refresh(const base::Context& ctx) {
  // One rebuild at a time; who waited for it takes its answer when it is
  // still fresh.
  std::lock_guard rebuild(rebuildMu_);
  {
    std::shared_lock lock(mu_);
    if (cached_ && std::chrono::steady_clock::now() < until_) return cached_;
  }
  uint64_t gen = 0;
  return build(ctx, gen);
}

std::shared_ptr<const model::Capabilities> Service::build(const base::Context& parent, uint64_t& gen) {
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), kRebuildDeadline);
  model::Capabilities c;
  c.Upload = c.Move = c.Copy = c.Delete = c.Mkdir = c.Search = c.Versions = true;
  c.Thumbs.Image = c.Thumbs.SVG = true;
  c.Presign = false;
  c.MaxUploadSize = int64_t{5} << 30;
  c.ChunkSize = int64_t{8} << 20;
  c.External.emplace();

  EngineReport report;
  std::function<HostEngines()> host;
  StorageResolver resolver;
  std::map<std::string, ConfiguredService> configuredOnly;
  {
    std::shared_lock lock(mu_);
    gen = gen_;
    const StaticInventory& s = static_;
    if (!s.AuthDrivers.empty()) c.AuthDrivers = s.AuthDrivers;
    if (!s.StorageDrivers.empty()) c.StorageDrivers = s.StorageDrivers;
    c.DBDriver = s.DBDriver;
    c.SearchEnabled = s.SearchEnabled;
    c.Version = s.Version;
    c.Build = s.Build;
    c.DemoMode = s.DemoMode;
    c.DemoUser = s.DemoUser;
    // The demo password is shown only while the demo is on.
    if (s.DemoMode) c.DemoPass = s.DemoPass;
    c.DefaultLocale = s.DefaultLocale;
    c.OIDCAutoRedirect = s.OIDCAutoRedirect;
    configuredOnly = s.ConfiguredOnly;
    c.AuthRecoveryLogin = recoveryLogin_;
    c.AppPlugins = appPlugins_;
    report = appPluginEngines_;
    host = host_;
    resolver = resolver_;
  }
  if (report && c.AppPlugins.Enabled) c.AppPlugins.Engines = report(ctx);

  HostEngines h = host ? host() : ProbeHost();
  c.Thumbs.ImageMagick = h.ImageMagick;
  c.Thumbs.HEIC = h.ImageMagick && h.HEIC;
  c.Thumbs.Video = c.Thumbs.Audio = h.FFmpeg;
  c.Thumbs.PDF = h.PDF;
  c.OCR = h.OCR;

  bool failed = false;
  if (store_) {
    dbsetting::StoreOf<db::SettingsStore> settings(*store_);
    antivirus::Resolution av = antivirus::Resolve(ctx, &settings);
    if (av.Available()) {
      c.Antivirus = true;
      c.AntivirusMode = av.Mode;
    }

    auto rows = store_->ListExternalServices(ctx);
    if (!rows) {
      base::DefaultLogger().Warn("capability: list external services", {{"err", rows.error().message()}});
      failed = true;
    } else {
      for (const auto& row : *rows) {
        // The configuration's settings are the ones used (below).
        if (configuredOnly.contains(row.Name)) continue;
        model::ExternalServiceState st;
        st.Enabled = row.Enabled;
        st.URL = row.URL;
        st.LastCheck = row.LastCheck;
        bool hasURL = !row.URL.empty();
        if (row.Enabled && hasURL && needsSecret(row.Name) && row.SecretEnc.empty()) {
          st.State = "unconfigured";
          (void)store_->UpdateExternalServiceState(ctx, row.Name, base::Now(), st.State);
        } else if (row.Enabled && hasURL) {
          ProbeResult p = ProbeHTTP(probeURLOf(row.Name, external::ServerAddress(row.URL, row.OptionsJSON)));
          st.State = p.Reachable ? "ok" : "unreachable";
          if (!p.Reachable) failed = true;
          (void)store_->UpdateExternalServiceState(ctx, row.Name, base::Now(), st.State);
        } else {
          st.State = "disabled";
        }
        if (row.Name == "onlyoffice") c.Thumbs.Office = row.Enabled && hasURL && !row.SecretEnc.empty();
        (*c.External)[row.Name] = std::move(st);
      }
    }
  }
  // A service whose settings are the configuration's alone is as the
  // configuration says: on where it names an address.
  for (const auto& [name, svc] : configuredOnly) {
    model::ExternalServiceState st =
        ProbeExternalValues(name, !svc.URL.empty(), svc.URL, svc.InternalURL, svc.SecretSet ? "set" : "");
    if (st.State == "unreachable") failed = true;
    // As for a row: the state, not the probe's words (they name the address).
    st.Detail.clear();
    if (name == "onlyoffice") c.Thumbs.Office = st.Enabled && svc.SecretSet;
    (*c.External)[name] = std::move(st);
  }
  if (auto it = c.AppPlugins.Engines.find("office"); it != c.AppPlugins.Engines.end() && it->second) {
    c.Thumbs.Office = true;
  }

  if (resolver && store_) {
    if (auto storages = store_->ListEnabledStorages(ctx)) {
      for (const auto& s : *storages) {
        auto d = resolver(s.ID);
        if (!d || !*d) {
          base::DefaultLogger().Debug("capability: resolve storage",
                                      {{"name", s.Name}, {"err", d ? std::string("no driver") : d.error().message()}});
          continue;
        }
        storage::Capabilities sc = storage::ComputeCapabilities(**d);
        model::StorageCapabilities e;
        e.Read = sc.Read;
        e.Range = sc.Range;
        e.Write = sc.Write;
        e.Move = sc.Move;
        e.Copy = sc.Copy;
        e.Delete = sc.Delete;
        e.Mkdir = sc.Mkdir;
        e.Presign = sc.Presign;
        e.Multipart = storage::As<storage::MultipartUploader>(*d) != nullptr;
        e.Events = sc.Watch;
        if (storage::As<storage::Presigner>(*d) != nullptr) c.Presign = true;
        c.Storage[std::to_string(s.ID)] = e;
      }
    }
  }

  base::Duration ttl = failed ? failTTL_ : okTTL_;
  auto built = std::make_shared<const model::Capabilities>(std::move(c));
  {
    std::unique_lock lock(mu_);
    ++rebuilds_;
    // What changed while this one was built is built again next time.
    if (gen == gen_) {
      cached_ = built;
      until_ = std::chrono::steady_clock::now() + ttl;
    }
  }
  cancel();
  return built;
}

base::Result<model::ExternalServiceState> Service::ProbeExternal(const base::Context& ctx, std::string_view name) {
  if (!store_) return base::Fail(base::Errorf("capability: no catalogue"));
  auto row = store_->GetExternalService(ctx, name);
  if (!row) return base::Fail(row.error());
  model::ExternalServiceState st = externalState(row->Name, row->Enabled, row->URL,
                                                 external::ServerAddress(row->URL, row->OptionsJSON), row->SecretEnc);
  (void)store_->UpdateExternalServiceState(ctx, row->Name, *st.LastCheck, st.State);
  Invalidate();
  return st;
}

model::ExternalServiceState Service::ProbeExternalValues(std::string_view name, bool enabled, std::string_view url,
                                                         std::string_view internal_url, std::string_view secret) {
  std::string internal = trimAddress(internal_url);
  std::string address = internal.empty() ? std::string(url) : internal;
  return externalState(name, enabled, std::string(url), address, secret);
}

}  // namespace tavmo::capability
