#include "protocols/nfssrv/server.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

#include "base/strings.h"
#include "content/filebody/filebody.h"
#include "content/quota/quota.h"
#include "content/space/space.h"
#include "lib/tcp/tcp.h"
#include "protocols/nfssrv/internal.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/live.h"
#include "protocols/protocolauth/protocols.h"
#include "protocols/protoperm/protoperm.h"
#include "signin/auth/user.h"

namespace tavmo::nfssrv {

namespace {

constexpr size_t kConnStack = 2 * 1024 * 1024;

// The mounts of the server's life, by export and folder.
class handler final : public nfs::Handler {
 public:
  explicit handler(std::shared_ptr<server> srv) : srv_(std::move(srv)) {}

  base::Result<std::shared_ptr<nfs::FileSystem>> Mount(const nfs::Client& c, std::string_view path) override {
    auto& auth = *srv_->cfg.Auth;
    // "/x/<secret>" names the export; what follows, a folder inside it.
    std::string_view rest = base::TrimSpace(path);
    std::string secretPath(rest);
    std::string sub;
    if (rest.starts_with("/x/")) {
      size_t slash = rest.find('/', 3);
      if (slash != std::string_view::npos) {
        secretPath = std::string(rest.substr(0, slash));
        sub = std::string(base::Trim(rest.substr(slash), "/"));
      }
    }
    for (const std::string& seg : sub.empty() ? std::vector<std::string>{} : base::Split(sub, "/")) {
      if (seg.empty() || seg == "." || seg == "..") return refuse(c, path, "folder");
    }
    auto found = auth.Export(base::Background(), secretPath, c.Host);
    if (!found) return refuse(c, path, "export");
    auto admitted = auth.Admit(base::Background(), found->Principal, protocolauth::kNFS);
    if (!admitted || !*admitted) return refuse(c, path, "admission");
    auto nets = protocolauth::ParseCIDRs(found->Export.AllowCIDRs);
    if (!nets) return refuse(c, path, "networks");
    std::shared_ptr<fs> out;
    {
      std::lock_guard lock(mu_);
      auto key = std::make_pair(found->Export.ID, sub);
      auto it = mounts_.find(key);
      if (it != mounts_.end() && !(it->second->live() && it->second->live()->Revoked())) {
        out = it->second;
      } else {
        out = std::make_shared<fs>(srv_, *admitted, found->Export, sub, std::move(*nets));
        if (!sub.empty()) {
          // The folder must be one the caller may enter.
          auto a = out->Stat("");
          if (!a || !a->Dir) return refuse(c, path, "folder");
        }
        out->attach(auth.Enter(*admitted, protocolauth::kNFS.Live, c.Remote, found->Export.Label, nullptr));
        mounts_[key] = out;
      }
    }
    const model::User* u = (*admitted)->User().get();
    srv_->log.Info("nfs: mounted", {{"user", u ? u->Email : std::string()},
                                    {"remote", c.Remote},
                                    {"label", found->Export.Label},
                                    {"read_only", found->Export.ReadOnly}});
    return std::shared_ptr<nfs::FileSystem>(out);
  }

 private:
  base::Result<std::shared_ptr<nfs::FileSystem>> refuse(const nfs::Client& c, std::string_view path,
                                                         std::string_view stage) {
    // The path is the secret: only its length reaches the log.
    srv_->log.Debug("nfs: mount refused",
                    {{"remote", c.Remote}, {"path_bytes", static_cast<int64_t>(path.size())}, {"stage", stage}});
    return base::Fail(base::Error("nfs: mount refused"));
  }

  std::shared_ptr<server> srv_;
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, std::shared_ptr<fs>> mounts_;
};

struct connTask {
  std::shared_ptr<server> srv;
  tcp::Accepted conn;
};

void* runConn(void* arg) {
  std::unique_ptr<connTask> t(static_cast<connTask*>(arg));
  nfs::Client c;
  c.Remote = t->conn.Remote;
  c.Host = t->conn.Host;
  try {
    auto st = t->srv->rpc->Serve(t->conn.FD, c);
    if (!st) t->srv->log.Debug("nfs: connection ended", {{"remote", c.Remote}, {"err", st.error()}});
  } catch (const std::exception& e) {
    t->srv->log.Error("nfs: connection failed", {{"err", e.what()}});
  }
  {
    std::lock_guard lock(t->srv->wgMu);
    t->srv->running--;
  }
  t->srv->wgCv.notify_all();
  return nullptr;
}

bool startConn(const std::shared_ptr<server>& srv, tcp::Accepted a) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* task = new connTask{srv, std::move(a)};
  {
    std::lock_guard lock(srv->wgMu);
    srv->running++;
  }
  pthread_t th;
  int rc = pthread_create(&th, &attr, runConn, task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::close(task->conn.FD);
    delete task;
    std::lock_guard lock(srv->wgMu);
    srv->running--;
    srv->wgCv.notify_all();
    return false;
  }
  return true;
}

}  // namespace

// ---- spools ----------------------------------------------------------------------------

base::Status server::store(spool& s) {
  if (!s.dirty) return base::Ok();
  const base::Context& ctx = s.ctx;
  if (cfg.Quota) {
    if (const model::User* u = auth::UserFrom(ctx)) {
      if (auto q = cfg.Quota->CheckFile(ctx, u->ID, s.size, s.size); !q) {
        s.failed = mapErr(q.error());
        s.dirty = false;
        return base::Fail(*s.failed);
      }
    }
  }
  base::Status wrote = base::Ok();
  if (auto* local = dynamic_cast<storage::LocalFileWriter*>(s.drv.get())) {
    storage::LocalFileWriter::Options o;
    o.Replace = true;
    auto n = local->WriteFromLocal(ctx, s.rel, *s.file, o);
    if (!n) wrote = base::Fail(n.error());
  } else if (auto* w = dynamic_cast<storage::Writer*>(s.drv.get())) {
    if (auto sk = s.file->Seek(0, base::Whence::kStart); !sk) return base::Fail(mapErr(sk.error()));
    base::LimitReader body(*s.file, s.size);
    wrote = w->Write(ctx, s.rel, body, s.size);
  } else {
    wrote = base::Fail(nfs::StatError(nfs::kErrNotSupp, "feature not supported"));
  }
  if (!wrote) {
    log.Warn("nfs: commit failed", {{"path", s.rel}, {"err", wrote.error()}});
    s.failed = mapErr(wrote.error());
    s.dirty = false;
    return base::Fail(*s.failed);
  }
  s.dirty = false;
  s.failed.reset();
  syncer.Write(ctx, s.storage, s.rel, s.size, mimeOf(s.rel));
  return base::Ok();
}

spoolPtr server::findSpool(int64_t storage, const std::string& rel) {
  std::lock_guard lock(smu);
  auto it = spools.find({storage, rel});
  return it == spools.end() ? nullptr : it->second;
}

void server::dropSpool(int64_t storage, const std::string& rel) {
  spoolPtr s;
  {
    std::lock_guard lock(smu);
    auto it = spools.find({storage, rel});
    if (it == spools.end()) return;
    s = std::move(it->second);
    spools.erase(it);
  }
  std::lock_guard lock(s->mu);
  s->gone = true;
}

void server::flushIdle(bool all) {
  std::vector<spoolPtr> due;
  {
    std::lock_guard lock(smu);
    for (auto& [k, s] : spools) due.push_back(s);
  }
  auto now = steady::now();
  for (auto& s : due) {
    bool close = false;
    {
      std::lock_guard lock(s->mu);
      if (s->gone) continue;
      if (s->dirty && (all || now - s->used >= cfg.FlushIdle)) (void)store(*s);
      close = all || (!s->dirty && now - s->used >= cfg.FlushIdle + cfg.KeepSpool);
    }
    if (!close) continue;
    std::lock_guard lock(smu);
    auto it = spools.find({s->storage.ID, s->rel});
    if (it != spools.end() && it->second == s) {
      std::lock_guard slock(s->mu);
      if (!s->dirty) {
        s->gone = true;
        spools.erase(it);
      }
    }
  }
}

void server::runFlusher() {
  std::unique_lock lock(smu);
  while (!stopping) {
    scv.wait_for(lock, std::chrono::milliseconds(200));
    if (stopping) break;
    lock.unlock();
    flushIdle(false);
    lock.lock();
  }
}

// ---- the server ------------------------------------------------------------------------

base::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (!cfg.Enabled) return std::unique_ptr<Server>();
  if (!cfg.Auth || !cfg.Store || !cfg.Resolver || !cfg.Body) {
    return base::Fail(base::Error("nfssrv: Store, Auth, Resolver and Body are required"));
  }
  cfg.E2EPolicy = protoperm::EncryptionPolicy(cfg.E2EPolicy, cfg.Store, cfg.ACL, cfg.MultiTenant);
  if (!cfg.Space) cfg.Space = std::make_shared<space::Service>(cfg.Resolver, cfg.Quota, nullptr, base::seconds(5));
  if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultAddr);
  if (cfg.MaxSpool <= 0) cfg.MaxSpool = kDefaultMaxSpool;
  if (cfg.SpoolDir.empty()) cfg.SpoolDir = "/tmp";

  auto s = std::make_shared<server>();
  s->syncer = protocolsync::New(cfg.Store, cfg.Index, cfg.Thumbs, std::string(protocolauth::kNFS.Origin));
  s->syncer.WithResolver(cfg.Resolver);
  s->syncer.TrashService = cfg.Trash;
  s->syncer.Versioning = cfg.Versioning;
  s->started = base::Now();
  s->maxConns = tcp::AutoConnectionCap();
  s->cfg = std::move(cfg);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::shared_ptr<server> s) : s_(std::move(s)) {}

Server::~Server() { (void)Close(); }

std::string Server::Addr() const {
  std::lock_guard lock(s_->mu);
  return s_->ln ? s_->ln->Addr() : std::string();
}

base::Status Server::ListenAndServe() {
  auto ln = tcp::Listener::Listen(s_->cfg.Addr);
  if (!ln) return base::Fail(base::Wrapf(ln.error(), "nfssrv: listen {}", s_->cfg.Addr));
  tcp::Listener* l = ln->get();
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Ok();
    s_->ln = std::move(*ln);
    nfs::Options o;
    o.IdleTimeout = base::seconds(3600);
    s_->handler = std::make_shared<handler>(s_);
    s_->rpc = std::make_unique<nfs::Server>(*s_->handler, o);
    s_->flusher = std::thread([s = s_] { s->runFlusher(); });
  }
  s_->log.Info("nfs: listening", {{"addr", l->Addr()}, {"note", "NFSv3 is unencrypted; keep this on a LAN or a VPN"}});
  for (;;) {
    auto a = l->Accept();
    if (!a) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->closed) break;
      }
      s_->log.Warn("nfs: accept", {{"err", a.error()}});
      ::usleep(50 * 1000);
      continue;
    }
    bool full;
    {
      std::lock_guard lock(s_->wgMu);
      full = static_cast<size_t>(s_->running) >= s_->maxConns;
    }
    if (full || !startConn(s_, std::move(*a))) {
      if (full) ::close(a->FD);
      base::Time now = base::Now();
      std::lock_guard lock(s_->mu);
      if (now - s_->lastRefusalLog > base::seconds(1)) {
        s_->lastRefusalLog = now;
        s_->log.Warn("nfs: connection refused at the connection limit", {{"limit", static_cast<int64_t>(s_->maxConns)}});
      }
    }
  }
  // Connections end before the handler they use.
  std::unique_lock lock(s_->wgMu);
  s_->wgCv.wait(lock, [&] { return s_->running == 0; });
  return base::Ok();
}

base::Status Server::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Ok();
    s_->closed = true;
    if (s_->ln) s_->ln->Close();
    if (s_->rpc) s_->rpc->Shutdown();
  }
  {
    std::unique_lock lock(s_->wgMu);
    s_->wgCv.wait(lock, [&] { return s_->running == 0; });
  }
  {
    std::lock_guard lock(s_->smu);
    s_->stopping = true;
  }
  s_->scv.notify_all();
  if (s_->flusher.joinable()) s_->flusher.join();
  s_->flushIdle(true);
  return base::Ok();
}

}  // namespace tavmo::nfssrv
