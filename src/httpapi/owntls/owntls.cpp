#include "httpapi/owntls/owntls.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/strings.h"
#include "base/url.h"
#include "lib/json/json.h"

namespace tavmo::owntls {

namespace {

constexpr size_t kMaxInspected = 262144;
constexpr size_t kMaxTable = 1024;
constexpr const char* kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";

std::string normalHost(std::string_view host) {
  std::string h(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

bool jsonAnswer(const acme::Response& res) {
  return res.headers.Get("Content-Type").find("json") != std::string::npos &&
         res.content_length <= static_cast<int64_t>(kMaxInspected);
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> PlatformHosts(const config::Config& cfg) {
  auto u = base::ParseURL(cfg.PublicURL);
  if (!u) return {};
  std::string h = u->Hostname();
  if (h.empty()) return {};
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {h};
}

bool Hosts::Serves(const base::Context& ctx, std::string_view host) const {
  std::string h = normalHost(host);
  if (h.empty()) return false;
  if (std::find(platform.begin(), platform.end(), h) != platform.end()) return true;
  if (tenants && tenants(ctx, h)) return true;
  if (short_links) return short_links->Load()->Serves(h);
  return false;
}

base::Status HostPolicy(const Hosts& hosts, const base::Context& ctx, std::string_view host) {
  if (hosts.Serves(ctx, host)) return base::Ok();
  return base::Fail(base::Errorf("acme: {} is {}", host, kErrNotServed.message()).WithSentinel(kErrNotServed));
}

base::Result<acme::Response> OrderLocation::RoundTrip(const base::Context& ctx, const acme::Request& req) {
  acme::Response res = TRY(base_->RoundTrip(ctx, req));
  if (req.method != "POST") return res;
  const std::string& key = req.url;
  if (res.status == 200 && !res.headers.Has("Location")) {
    std::lock_guard l(mu_);
    if (auto it = orders_.find(key); it != orders_.end()) {
      res.headers.Set("Location", it->second);
      return res;
    }
  }
  if ((res.status == 201 || res.status == 200) && jsonAnswer(res)) {
    std::string order_url = res.status == 200 ? key : res.headers.Get("Location");
    if (order_url.empty()) return res;
    auto body = acme::PeekBody(res, kMaxInspected + 1);
    if (body && body->size() <= kMaxInspected) {
      if (auto j = json::Parse(*body); j && j->is_object()) {
        std::string finalize = text(*j, "finalize");
        if (!finalize.empty()) {
          std::lock_guard l(mu_);
          if (orders_.size() > kMaxTable) orders_.clear();
          orders_[finalize] = order_url;
        }
      }
    }
  }
  return res;
}

base::Result<acme::Response> Problems::RoundTrip(const base::Context& ctx, const acme::Request& req) {
  acme::Response res = TRY(base_->RoundTrip(ctx, req));
  if (res.status != 200 || !jsonAnswer(res)) return res;
  auto body = acme::PeekBody(res, kMaxInspected + 1);
  if (body && body->size() <= kMaxInspected) inspect(req.url, *body);
  return res;
}

void Problems::inspect(std::string_view url, std::string_view body) {
  auto j = json::Parse(body);
  if (!j || !j->is_object() || text(*j, "status") != "invalid") return;
  auto id = j->find("identifier");
  if (id == j->end() || !id->is_object()) return;
  std::string domain = text(*id, "value");
  {
    std::lock_guard l(mu_);
    if (seen_.size() > kMaxTable) seen_.clear();
    if (!seen_.insert(std::string(url)).second) return;
  }
  bool any = false;
  if (auto chs = j->find("challenges"); chs != j->end() && chs->is_array()) {
    for (const auto& c : *chs) {
      if (!c.is_object()) continue;
      auto err = c.find("error");
      if (err == c.end() || !err->is_object()) continue;
      any = true;
      std::string detail = text(*err, "detail");
      log_.Warn("tls: the ACME authority could not validate an address",
                {{"domain", domain}, {"challenge", text(c, "type")}, {"problem", text(*err, "type")}, {"detail", detail}});
      if (on_problem_) on_problem_(domain, detail);
    }
  }
  if (!any)
    log_.Warn("tls: the ACME authority could not validate an address",
              {{"domain", domain}, {"detail", "the authority gave no reason"}});
}

base::Result<std::shared_ptr<const crypto::CertKey>> ChooseCertificate(const TenantCerts& tenants,
                                                                      const CertIssuer& issuer, Status* status,
                                                                      const http::ClientHello& hello, bool may_block) {
  // A validation handshake of the authority wants the challenge's
  // certificate, never a tenant's.
  bool validation = hello.protocols.size() == 1 && hello.protocols[0] == acme::kALPNProto;
  if (tenants && !validation) {
    // A name refused a moment ago is no tenant's either: answered at once,
    // without a catalogue read.
    auto quick = issuer(hello, false);
    if (!quick && (base::Is(quick.error(), kErrNotServed) || base::Is(quick.error(), acme::kErrNotOrderable)))
      return quick;
    // The tenant-domain lookup may read the catalogue.
    if (!may_block) return base::Fail(http::kErrTLSWouldBlock);
    if (auto own = tenants(base::Background(), hello.server_name)) return own;
  }
  auto r = issuer(hello, may_block);
  if (!r && base::Is(r.error(), http::kErrTLSWouldBlock)) return r;
  bool challenge = std::find(hello.protocols.begin(), hello.protocols.end(), acme::kALPNProto) != hello.protocols.end();
  if (status != nullptr && !hello.server_name.empty() && !challenge) {
    if (r && *r) {
      status->Obtained(hello.server_name, (*r)->NotAfter());
    } else if (!r && !base::Is(r.error(), kErrNotServed) && !base::Is(r.error(), acme::kErrNotOrderable)) {
      status->Failed(hello.server_name, r.error());
    }
  }
  return r;
}

Addresses ListenAddresses(const config::Config& cfg) {
  Addresses a;
  a.https = cfg.TLS.Listen.empty() ? ":443" : cfg.TLS.Listen;
  a.challenge = cfg.TLS.HTTPListen.empty() ? ":80" : cfg.TLS.HTTPListen;
  a.challenge_on = a.challenge != "off";
  return a;
}

std::string DirectoryURL(const config::Config& cfg) {
  std::string d(base::TrimSpace(cfg.TLS.ACMEDirectory));
  return d.empty() ? kLetsEncrypt : d;
}

base::Result<std::unique_ptr<OwnTLS>> OwnTLS::Start(const base::Context& root, Options o) {
  const config::Config& cfg = *o.cfg;
  std::string cache = (std::filesystem::path(cfg.DataDir) / "acme").string();
  std::shared_ptr<Status> status = o.status;
  Problems::OnProblem on_problem;
  if (status) on_problem = [status](std::string_view d, std::string_view detail) { status->Problem(d, detail); };
  std::shared_ptr<acme::Transport> base = o.transport ? o.transport : acme::DefaultTransport();
  auto transport = std::make_shared<Problems>(std::make_shared<OrderLocation>(base), on_problem, o.logger);

  acme::ManagerOptions mo;
  mo.directory_url = DirectoryURL(cfg);
  mo.cache_dir = cache;
  mo.email = cfg.TLS.ACMEEmail;
  mo.transport = transport;
  mo.logger = o.logger;
  mo.context = root;  // issuance and renewal end with the server
  mo.host_policy = [hosts = o.hosts](const base::Context& ctx, std::string_view host) {
    return HostPolicy(hosts, ctx, host);
  };
  std::unique_ptr<OwnTLS> t(new OwnTLS());
  t->manager_ = TRY(acme::Manager::New(std::move(mo)));

  auto [listen, challenge, challenge_on] = ListenAddresses(cfg);

  http::ServerOptions hs = std::move(o.https);
  hs.addr = listen;
  hs.read_header_timeout = base::seconds(10);
  hs.tls_cert_file.clear();
  hs.tls_key_file.clear();
  hs.tls_protocols = {"http/1.1", std::string(acme::kALPNProto)};
  hs.tls_handshake_only = {std::string(acme::kALPNProto)};
  {
    std::weak_ptr<acme::Manager> m = t->manager_;
    TenantCerts tenants = o.tenant_certs;
    hs.tls_certificate = [m, tenants, status](const http::ClientHello& hello, bool may_block)
        -> base::Result<std::shared_ptr<const crypto::CertKey>> {
      auto mgr = m.lock();
      if (!mgr) return base::Fail("tls: shutting down");
      CertIssuer issuer = [&mgr](const http::ClientHello& h, bool b) { return mgr->GetCertificate(h, b); };
      return ChooseCertificate(tenants, issuer, status.get(), hello, may_block);
    };
  }
  base::Logger log = o.logger;
  auto https = http::Server::Listen(std::move(hs));
  std::optional<base::Error> https_err, challenge_err;
  if (https) t->https_ = std::move(*https);
  else https_err = https.error();

  if (challenge_on) {
    http::ServerOptions cs;
    cs.addr = challenge;
    cs.handler = t->manager_->HTTPHandler();
    cs.read_header_timeout = base::seconds(10);
    cs.logger = o.logger;
    cs.base_context = base::WithoutCancel(root);
    auto c = http::Server::Listen(std::move(cs));
    if (c) {
      t->challenge_ = std::move(*c);
    } else {
      challenge_err = c.error();
      t->manager_->DropHTTP01();  // the authority could not reach an http-01 answer
    }
  }

  t->tasks_.Go("tls-shutdown", [srv = t.get(), root] {
    root.Wait();
    auto deadline = std::chrono::steady_clock::now() + base::seconds(5);
    auto left = [&] {
      return std::max<base::Duration>(
          std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now()), base::Duration(0));
    };
    if (srv->https_) (void)srv->https_->Shutdown(left());
    if (srv->challenge_) (void)srv->challenge_->Shutdown(left());
  });
  log.Info("tls: tavmo issues its own certificates (TAVMO_TLS_MODE=acme)",
           {{"listen", listen}, {"challenge_listen", challenge}, {"cache", cache}});
  auto serve = o.serve_listener;
  if (challenge_on) {
    t->tasks_.Go("acme-http", [srv = t.get(), root, serve, challenge_err] {
      serve(root, "acme-http", [&]() -> base::Status {
        if (challenge_err) return base::Fail(*challenge_err);
        srv->challenge_->Start();
        root.Wait();
        return base::Ok();
      });
    });
  }
  t->tasks_.Go("https", [srv = t.get(), root, serve, https_err] {
    serve(root, "https", [&]() -> base::Status {
      if (https_err) return base::Fail(*https_err);
      srv->https_->Start();
      root.Wait();
      return base::Ok();
    });
  });
  return t;
}

OwnTLS::~OwnTLS() {
  tasks_.Wait();
  https_.reset();
  challenge_.reset();
  if (manager_) manager_->Wait();
}

int OwnTLS::HTTPSPort() const { return https_ ? https_->Port() : 0; }
int OwnTLS::ChallengePort() const { return challenge_ ? challenge_->Port() : 0; }

}  // namespace tavmo::owntls
