#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/answers.h"
#include "lib/http/request.h"
#include "lib/http/router.h"
#include "protocols/dav/internal.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/realm.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::dav {

namespace {

constexpr size_t kQuotaPeekBytes = 64 * 1024;
constexpr std::string_view kTooLong = "a name in this path is too long for this storage";

// Yields a peeked head, then the rest of the body.
class peekedBody final : public base::Reader {
 public:
  peekedBody(std::string head, std::shared_ptr<base::Reader> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<base::Reader> rest_;
};

// Turns any error answer of a request whose storage refused a name as too
// long into 400 with a plain message.
class tooLongWriter final : public http::ResponseWriter {
 public:
  tooLongWriter(http::ResponseWriter& w, std::shared_ptr<nameNote> note) : w_(w), note_(std::move(note)) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (swapped_) return;
    if (status >= 400 && note_->tooLong) {
      swapped_ = true;
      w_.Header().Del("Content-Length");
      w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w_.WriteHeader(400);
      (void)w_.Write(std::string(kTooLong) + "\n");
      return;
    }
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    if (swapped_) return base::Ok();
    return w_.Write(data);
  }
  base::Status WriteFile(int fd, int64_t off, int64_t len) override {
    if (swapped_) return base::Ok();
    return w_.WriteFile(fd, off, len);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  http::ResponseWriter& w_;
  std::shared_ptr<nameNote> note_;
  bool swapped_ = false;
};

struct basicCredentials {
  std::string user;
  std::string password;
};

std::optional<basicCredentials> basicAuth(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  std::string_view v = base::TrimSpace(h);
  if (v.size() < 6 || !base::EqualFold(v.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = base::Base64Decode(base::TrimSpace(v.substr(6)));
  if (!decoded) return std::nullopt;
  auto cut = base::Cut(*decoded, ":");
  if (!cut.found) return std::nullopt;
  return basicCredentials{std::string(cut.before), std::string(cut.after)};
}

void plainError(http::ResponseWriter& w, int status, std::string_view message) { http::Error(w, message, status); }

// Removes spool files a stopped process left behind.
void clearSpool(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("tavmo-dav-")) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

bool SplitDavPath(std::string_view path, std::string& rest) {
  if (path == "/dav") {
    rest = "/";
    return true;
  }
  if (!path.starts_with("/dav/")) return false;
  rest = std::string(path.substr(4));
  return true;
}

StoragePath SplitStoragePath(std::string_view p) {
  std::string clean = base::CleanPath("/" + std::string(p));
  std::string_view t = base::Trim(clean, "/");
  if (t.empty() || t == ".") return {};
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, slash)), std::string(t.substr(slash + 1))};
}

void RegisterMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::string_view m : webdav::kMethods) http::RegisterMethod(m);
  });
}

Handler::Handler(Config c) : cfg(std::move(c)) {
  cfg.E2EPolicy = doorperm::EncryptionPolicy(cfg.E2EPolicy, cfg.Store, cfg.ACL, cfg.MultiTenant);
  if (!cfg.Space) cfg.Space = std::make_shared<space::Service>(cfg.Resolver, cfg.Quota, nullptr, std::chrono::seconds(5));
  auth = cfg.Auth;
  if (!auth) {
    protocolauth::Resolver::Config pc;
    pc.Store = cfg.Store;
    pc.ACL = cfg.ACL;
    pc.MultiTenant = cfg.MultiTenant;
    pc.CacheTTL = std::chrono::seconds(300);
    auth = protocolauth::Resolver::New(std::move(pc));
  }
  locks = davlock::System::Memory();
  if (!cfg.LockDir.empty()) {
    if (auto s = davlock::System::New(cfg.LockDir, {}, cfg.Log)) {
      locks = *s;
    } else {
      cfg.Log.Warn("dav: locks are memory-only", {{"err", s.error()}});
    }
  }
  sync = writepath::New(cfg.Store, cfg.Index, cfg.Thumbs, std::string(protocolauth::kWebDAV.Origin));
  sync.Resolver = cfg.Resolver;
  sync.Hooks = cfg.Hooks;
  sync.TrashService = cfg.Trash;
  sync.Versioning = cfg.Versioning;
  if (!sync.TrashService) sync.TrashService = callerfs::PutInTrash;
  writes = std::make_unique<writepath::WriteGroup>(&sync, writepath::StoreTx(cfg.Store));
  if (cfg.Realm.empty()) cfg.Realm = "tavmo";
  if (!cfg.Body) cfg.Body = std::make_shared<filebody::Resolver>(cfg.Store, cfg.Staging);
  services.Store = cfg.Store;
  services.Auth = auth;
  services.ACL = cfg.ACL;
  services.Resolver = cfg.Resolver;
  services.Body = cfg.Body;
  services.Quota = cfg.Quota;
  services.Index = cfg.Index;
  services.Thumbs = cfg.Thumbs;
  services.E2EPolicy = cfg.E2EPolicy;
  services.Space = cfg.Space;
  services.Trash = sync.TrashService;
  services.Versioning = cfg.Versioning;
  services.MultiTenant = cfg.MultiTenant;
  // One upload is held only by the quota and the spool's disk.
  services.MaxSpool = std::numeric_limits<int64_t>::max();
  services.SpoolDir = std::filesystem::temp_directory_path().string();
  if (cfg.Staging && cfg.Staging->Enabled()) {
    std::string dir = (cfg.Staging->Root() / ".dav-spool").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      cfg.Log.Warn("dav: spool folder unavailable, spooling in the temporary folder", {{"err", ec.message()}});
    } else {
      clearSpool(dir);
      services.SpoolDir = dir;
    }
  }
}

std::shared_ptr<Handler> NewHandler(Config cfg) {
  RegisterMethods();
  return std::make_shared<Handler>(std::move(cfg));
}

http::Handler AsHTTP(std::shared_ptr<Handler> h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); };
}

base::Result<protocolauth::PrincipalPtr> Handler::authenticate(http::Request& r) {
  auto cred = basicAuth(r);
  if (!cred || cred->password.empty() || base::TrimSpace(cred->user).empty()) {
    return base::Fail(protocolauth::ErrUnauthorized);
  }
  base::Context ctx = protocolauth::WithSource(r.Context(), protocolauth::kWebDAV, clientip::Of(r));
  ctx = auth::WithRequestLoginHost(ctx, r);
  auto p = auth->Any(ctx, cred->user, cred->password);
  if (!p) return base::Fail(p.error());
  auto admitted = auth->Admit(ctx, *p, protocolauth::kWebDAV);
  if (!admitted) return base::Fail(protocolauth::ErrUnauthorized);
  return *admitted;
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!cfg.Enabled) {
    http::NotFound(w, r);
    return;
  }
  auto p = authenticate(r);
  if (!p) {
    if (const auto* t = base::As<protocolauth::ThrottledError>(p.error())) {
      auto wait = t->Verdict.RetryAfter;
      int64_t secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
      std::string lang = srvtext::FromAcceptLanguage(r.header.Get("Accept-Language"));
      if (lang.empty()) lang = srvtext::Pick({});
      w.Header().Set("Retry-After", std::to_string(secs));
      plainError(w, 429, loginguard::LockedText(lang, t->Verdict.Scope, wait));
      return;
    }
    if (base::Is(p.error(), protocolauth::ErrUnavailable)) {
      // Nothing was judged: the client keeps its credentials and tries again.
      w.Header().Set("Retry-After", "5");
      plainError(w, 503, "the server cannot check sign-ins now; try again shortly");
      return;
    }
    w.Header().Set("WWW-Authenticate", "Basic realm=\"" + cfg.Realm + "\", charset=\"UTF-8\"");
    plainError(w, 401, "authentication required");
    return;
  }
  base::Context ctx = (*p)->WithContext(r.Context());
  http::ScopedContext scoped(r, ctx);
  davFS fs(*this, *p, ctx);

  if (gateVerdict v = preGate(r, **p, fs); v.status != 0) {
    plainError(w, v.status, v.message);
    return;
  }

  std::string basePath = basepath::From(ctx);
  if (!basePath.empty()) {
    r.url.path = basePath + r.url.path;
    if (!r.url.raw_path.empty()) r.url.raw_path = basePath + r.url.raw_path;
  }

  // Quota figures are dear: they are reported only when a PROPFIND asks.
  if (r.method == "PROPFIND" && r.content_length != 0) {
    std::string head(kQuotaPeekBytes, '\0');
    size_t got = 0;
    bool ok = true;
    while (got < head.size()) {
      auto n = r.Body().Read(head.data() + got, head.size() - got);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    bool asked = ok && (base::Contains(head, "quota-available-bytes") || base::Contains(head, "quota-used-bytes"));
    r.SetBody(std::make_shared<peekedBody>(std::move(head), r.BodyPtr()));
    if (asked) ctx = base::WithValue(ctx, quotaAskedKey, true);
  }
  if (r.method == "PUT" && r.content_length > 0) fs.Declare(r.content_length);
  auto note = std::make_shared<nameNote>();
  ctx = base::WithValue(ctx, nameNoteKey, note);
  r.SetContext(ctx);

  webdav::Config pc;
  pc.Prefix = basePath + "/dav";
  pc.Logger = [log = cfg.Log](const http::Request& req, const base::Error* err) {
    if (err != nullptr) log.Debug("webdav", {{"method", req.method}, {"path", req.url.path}, {"err", *err}});
  };
  webdav::Handler proto(std::move(pc), locks);
  tooLongWriter tw(w, note);
  proto.ServeHTTP(tw, r, fs);
}

}  // namespace tavmo::dav
