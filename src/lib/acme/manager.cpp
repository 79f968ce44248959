#include "lib/acme/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "base/strings.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::acme {

namespace {

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
constexpr const char* kAccountFile = "acme_account+key";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of "host:port" or "[v6]:port"; the whole text when it does not
// split that way.
std::string withoutPort(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos && (close + 1 == h.size() || h[close + 1] == ':'))
      return std::string(h.substr(1, close - 1));
    return std::string(h);
  }
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || h.find(':') != colon) return std::string(h);
  std::string_view port = h.substr(colon + 1);
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::string(h);
  return std::string(h.substr(0, colon));
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Errorf("acme: open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) break;
  }
  ::close(fd);
  return out;
}

// Written whole or not at all, readable by the owner only.
base::Status writeFile(const std::string& path, std::string_view a, std::string_view b) {
  auto rnd = crypto::RandomToken(8);
  if (!rnd) return base::Fail(rnd.error());
  std::string tmp = path + ".tmp-" + *rnd;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("acme: create {}: {}", tmp, std::strerror(errno)));
  bool ok = true;
  for (std::string_view part : {a, b}) {
    while (ok && !part.empty()) {
      ssize_t n = ::write(fd, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else part.remove_prefix(static_cast<size_t>(n));
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("acme: write {}: {}", path, std::strerror(e)));
  }
  return base::Ok();
}

base::Duration renewWindow(const crypto::CertKey& c) {
  auto life = c.NotAfter() - c.NotBefore();
  return std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(life / 3), base::hours(24 * 30));
}

}  // namespace

bool OrderableHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  if (host.find("..") != std::string_view::npos || host.find('.') == std::string_view::npos) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

// One issuance in flight for a host; later askers wait for its answer.
struct Manager::flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::shared_ptr<const crypto::CertKey>> result{nullptr};
};

class Manager::solver final : public Solver {
 public:
  explicit solver(Manager& m) : m_(m) {}
  base::Status Present(std::string_view type, std::string_view host, std::string_view token,
                       std::string_view key_authorization) override {
    if (type == "http-01") {
      std::lock_guard l(m_.mu_);
      m_.tokens_[std::string(token)] = std::string(key_authorization);
      return base::Ok();
    }
    if (type == "tls-alpn-01") {
      PEMPair pem = TRY(ALPNChallengeCert(host, key_authorization));
      auto ck = TRY(crypto::CertKey::FromPEM(pem.chain, pem.key.view()));
      std::lock_guard l(m_.mu_);
      m_.alpn_[std::string(host)] = std::move(ck);
      return base::Ok();
    }
    return base::Fail(base::Errorf("acme: cannot answer {} challenges", type));
  }
  void CleanUp(std::string_view type, std::string_view host, std::string_view token) override {
    std::lock_guard l(m_.mu_);
    if (type == "http-01") m_.tokens_.erase(std::string(token));
    if (type == "tls-alpn-01") m_.alpn_.erase(std::string(host));
  }

 private:
  Manager& m_;
};

Manager::Manager(ManagerOptions o) : o_(std::move(o)) {}

Manager::~Manager() { tasks_.Wait(); }

void Manager::Wait() { tasks_.Wait(); }

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions o) {
  if (o.cache_dir.empty()) return base::Fail("acme: no cache folder");
  if (!o.transport) o.transport = DefaultTransport();
  std::error_code ec;
  std::filesystem::create_directories(o.cache_dir, ec);
  if (ec) return base::Fail(base::Errorf("acme: cache folder {}: {}", o.cache_dir, ec.message()));
  if (::chmod(o.cache_dir.c_str(), 0700) != 0)
    return base::Fail(base::Errorf("acme: cache folder {}: {}", o.cache_dir, std::strerror(errno)));
  return std::shared_ptr<Manager>(new Manager(std::move(o)));
}

base::Status Manager::HostPolicy(const base::Context& ctx, std::string_view host) {
  std::string h = withoutPort(host);
  if (!o_.host_policy) return base::Ok();
  return o_.host_policy(ctx, h);
}

std::optional<base::Error> Manager::refusedRecently(const std::string& host) {
  std::lock_guard l(mu_);
  auto it = refused_.find(host);
  if (it == refused_.end()) return std::nullopt;
  if (base::Now() - it->second.at < o_.refusal_ttl) return it->second.err;
  refused_.erase(it);
  return std::nullopt;
}

void Manager::rememberRefusal(const std::string& host, const base::Error& err) {
  std::lock_guard l(mu_);
  if (refused_.size() >= o_.max_refusals) refused_.clear();
  refused_.insert_or_assign(host, refusal{base::Now(), err});
}

base::Result<std::shared_ptr<const crypto::CertKey>> Manager::GetCertificate(const http::ClientHello& hello,
                                                                             bool may_block) {
  std::string host = lower(hello.server_name);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return base::Fail("acme: missing server name");
  if (hello.protocols.size() == 1 && hello.protocols[0] == kALPNProto) {
    std::lock_guard l(mu_);
    auto it = alpn_.find(host);
    if (it == alpn_.end()) return base::Fail(base::Errorf("acme: no challenge pending for {}", host));
    return it->second;
  }
  if (!OrderableHost(host))
    return base::Fail(base::Errorf("acme: {} is not a host name", base::Quote(host)).WithSentinel(kErrNotOrderable));
  std::shared_ptr<const crypto::CertKey> known;
  {
    std::lock_guard l(mu_);
    auto it = certs_.find(host);
    if (it != certs_.end() && base::Now() < it->second->NotAfter()) known = it->second;
  }
  if (known) {
    maybeRenew(host, known);
    return known;
  }
  if (auto refused = refusedRecently(host)) return base::Fail(*refused);
  if (!may_block) return base::Fail(http::kErrTLSWouldBlock);
  return obtain(host);
}

// Single-flight: the first asker issues (or loads), the others wait.
base::Result<std::shared_ptr<const crypto::CertKey>> Manager::obtain(const std::string& host) {
  std::shared_ptr<flight> f;
  bool mine = false;
  {
    std::lock_guard l(mu_);
    if (auto it = certs_.find(host); it != certs_.end() && base::Now() < it->second->NotAfter()) return it->second;
    auto& slot = flights_[host];
    if (!slot) {
      slot = std::make_shared<flight>();
      mine = true;
    }
    f = slot;
  }
  if (!mine) {
    std::unique_lock l(f->mu);
    // A handshake waits no longer than its own deadline would let it: a
    // worker is not held for the whole issuance.
    if (!f->cv.wait_for(l, std::min<base::Duration>(o_.issue_timeout, base::seconds(15)), [&] { return f->done; }))
      return base::Fail(base::Errorf("acme: still waiting for the certificate of {}", host));
    return f->result;
  }
  base::Result<std::shared_ptr<const crypto::CertKey>> r = loadCached(host);
  if (!r) {
    base::Context ctx = o_.context;
    if (auto st = HostPolicy(ctx, host); !st) {
      rememberRefusal(host, st.error());
      r = base::Fail(st.error());
    } else {
      r = issue(host);
      // A failed order is not tried again by every handshake: for the
      // next minute they get its error.
      if (!r) rememberRefusal(host, r.error());
    }
  }
  {
    std::lock_guard l(mu_);
    if (r) certs_[host] = *r;
    flights_.erase(host);
  }
  {
    std::lock_guard l(f->mu);
    f->result = r;
    f->done = true;
  }
  f->cv.notify_all();
  return r;
}

base::Result<std::shared_ptr<const crypto::CertKey>> Manager::loadCached(const std::string& host) {
  std::string text = TRY(readFile(o_.cache_dir + "/" + host));
  auto ck = TRY(crypto::CertKey::FromPEM(text, text));
  crypto::Cleanse(text);
  if (!ck->ValidForHost(host)) return base::Fail(base::Errorf("acme: the cached certificate does not name {}", host));
  if (base::Now() >= ck->NotAfter()) return base::Fail(base::Errorf("acme: the cached certificate of {} has expired", host));
  return ck;
}

base::Result<std::shared_ptr<Client>> Manager::client() {
  {
    std::lock_guard l(mu_);
    if (client_) return client_;
  }
  std::string path = o_.cache_dir + "/" + kAccountFile;
  std::shared_ptr<const Key> key;
  if (auto text = readFile(path)) {
    key = TRY(Key::FromPEM(*text));
    crypto::Cleanse(*text);
  } else {
    key = TRY(Key::Generate());
    crypto::Secret pem = TRY(key->PEM());
    TRY(writeFile(path, pem.view(), ""));
  }
  ClientOptions co;
  co.directory_url = o_.directory_url;
  co.transport = o_.transport;
  co.account_key = std::move(key);
  co.email = o_.email;
  co.poll_interval = o_.poll_interval;
  co.logger = o_.logger;
  std::lock_guard l(mu_);
  if (!client_) client_ = std::make_shared<Client>(std::move(co));
  return client_;
}

base::Result<std::shared_ptr<const crypto::CertKey>> Manager::issue(const std::string& host) {
  auto c = TRY(client());
  auto [ctx, cancel] = base::WithTimeout(o_.context, o_.issue_timeout);
  std::vector<std::string> types;
  {
    std::lock_guard l(mu_);
    if (http01_) types.push_back("http-01");
  }
  types.push_back("tls-alpn-01");
  solver s(*this);
  auto issued = c->Obtain(ctx, host, types, s);
  cancel();
  if (!issued) {
    o_.logger.Warn("acme: no certificate", {{"domain", host}, {"err", issued.error()}});
    return base::Fail(issued.error());
  }
  auto ck = TRY(crypto::CertKey::FromPEM(issued->chain_pem, issued->key_pem.view()));
  if (auto st = writeFile(o_.cache_dir + "/" + host, issued->key_pem.view(), issued->chain_pem); !st)
    o_.logger.Warn("acme: certificate not cached", {{"domain", host}, {"err", st.error()}});
  o_.logger.Info("acme: certificate obtained", {{"domain", host}, {"not_after", base::FormatRFC3339(ck->NotAfter())}});
  return ck;
}

// At most one renewal per host at a time, and after a failed one the next
// waits an hour: handshakes never make a storm of orders.
void Manager::maybeRenew(const std::string& host, const std::shared_ptr<const crypto::CertKey>& cert) {
  base::Time now = base::Now();
  if (now < cert->NotAfter() - renewWindow(*cert)) return;
  {
    std::lock_guard l(mu_);
    auto it = renewing_.find(host);
    if (it != renewing_.end() && now < it->second) return;
    renewing_[host] = base::Time::max();
  }
  // The destructor waits for this task, so this outlives it.
  tasks_.Go("acme-renew", [this, host] {
    auto r = issue(host);
    std::lock_guard l(mu_);
    if (r) {
      certs_[host] = *r;
      renewing_.erase(host);
    } else {
      renewing_[host] = base::Now() + base::hours(1);
    }
  });
}

void Manager::DropHTTP01() {
  std::lock_guard l(mu_);
  http01_ = false;
}

http::Handler Manager::HTTPHandler() {
  {
    std::lock_guard l(mu_);
    http01_ = true;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak](http::ResponseWriter& w, http::Request& r) {
    auto self = weak.lock();
    std::string_view path = r.url.path;
    if (path.starts_with(kChallengePath)) {
      if (!self) return http::Error(w, "acme: not serving challenges", 404);
      if (auto st = self->HostPolicy(r.Context(), r.host); !st) return http::Error(w, st.error().message(), 403);
      std::string token(path.substr(kChallengePath.size()));
      std::string answer;
      {
        std::lock_guard l(self->mu_);
        auto it = self->tokens_.find(token);
        if (it != self->tokens_.end()) answer = it->second;
      }
      if (answer.empty()) return http::NotFound(w, r);
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(answer);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Use HTTPS", 400);
    w.Header().Set("Location", "https://" + withoutPort(r.host) + r.request_uri);
    w.WriteHeader(302);
  };
}

}  // namespace tavmo::acme
