#include "protocols/nfssrv/server.h"

#include <unistd.h>

#include <tuple>
#include <utility>

#include "base/strings.h"
#include "content/filebody/filebody.h"
#include "content/space/space.h"
#include "content/writehook/writehook.h"
#include "lib/tcp/tcp.h"
#include "protocols/nfssrv/internal.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/live.h"
#include "protocols/protocolauth/protocols.h"
#include "files/doorperm/doorperm.h"

namespace tavmo::nfssrv {

namespace {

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
    if (!found && unjudged(found.error())) return unavailable(c, path);
    if (!found) return refuse(c, path, "export");
    auto out = mountOf(c, *found, sub);
    if (!out && unjudged(out.error())) return unavailable(c, path);
    if (!out) return refuse(c, path, out.error().message());
    return std::shared_ptr<nfs::FileSystem>(*out);
  }

  std::string StableHandle(const std::shared_ptr<nfs::FileSystem>& f, const std::string& path) override {
    if (srv_->handleKey.empty()) return "";
    auto* mount = dynamic_cast<fs*>(f.get());
    if (mount == nullptr) return "";
    auto ref = mount->stableRef(path);
    if (!ref) return "";
    return signedHandle(srv_->handleKey, mount->exported().ID, ref->first, ref->second);
  }

  base::Result<nfs::Located> Restore(const nfs::Client& c, std::string_view handle) override {
    auto ref = openHandle(srv_->handleKey, handle);
    if (!ref) return base::Fail(base::Error(nfs::ErrNotAHandle));
    auto found = srv_->cfg.Auth->ExportByID(base::Background(), ref->exportID, c.Host);
    if (!found) return base::Fail(base::Error("nfs: the handle's export does not serve"));
    // The handle names a row of the export as a whole; its mount serves it.
    auto mount = TRY(mountOf(c, *found, ""));
    auto path = mount->pathOfRow(ref->storageID, ref->nodeID);
    if (!path) return base::Fail(base::Error("nfs: the handle's file is gone"));
    return nfs::Located{mount, *path};
  }

 private:
  // The mount of the export's folder sub (made and signed in to when it
  // has none that serves); the error names the stage that refused.
  base::Result<std::shared_ptr<fs>> mountOf(const nfs::Client& c, const protocolauth::ExportLookup& found,
                                            const std::string& sub) {
    auto& auth = *srv_->cfg.Auth;
    auto admitted = auth.Admit(base::Background(), found.Principal, protocolauth::kNFS);
    if (!admitted || !*admitted) return base::Fail(base::Error("admission"));
    auto nets = protocolauth::ParseCIDRs(found.Export.AllowCIDRs);
    if (!nets) return base::Fail(base::Error("networks"));
    std::shared_ptr<fs> out;
    {
      std::lock_guard lock(mu_);
      auto key = std::make_pair(found.Export.ID, sub);
      auto it = mounts_.find(key);
      if (it != mounts_.end() && !it->second->Stale()) return it->second;
      out = std::make_shared<fs>(srv_, *admitted, found.Export, sub, std::move(*nets));
      if (!sub.empty()) {
        // The folder must be one the caller may enter.
        auto a = out->Stat("");
        if (!a || !a->Dir) return base::Fail(base::Error("folder"));
      }
      out->attach(auth.Enter(*admitted, protocolauth::kNFS.Live, c.Remote, found.Export.Label, nullptr));
      mounts_[key] = out;
    }
    const model::User* u = (*admitted)->User().get();
    srv_->log.Info("nfs: mounted", {{"user", u ? u->Email : std::string()},
                                    {"remote", c.Remote},
                                    {"label", found.Export.Label},
                                    {"read_only", found.Export.ReadOnly}});
    return out;
  }

  base::Result<std::shared_ptr<nfs::FileSystem>> refuse(const nfs::Client& c, std::string_view path,
                                                         std::string_view stage) {
    // The path is the secret: only its length reaches the log.
    srv_->log.Debug("nfs: mount refused",
                    {{"remote", c.Remote}, {"path_bytes", static_cast<int64_t>(path.size())}, {"stage", stage}});
    return base::Fail(base::Error("nfs: mount refused"));
  }

  // Nothing was judged: the catalogue did not answer.
  static bool unjudged(const base::Error& err) {
    return base::Is(err, protocolauth::ErrUnavailable) ||
           callerfs::FaultOf(err) == callerfs::Fault::kUnavailable;
  }
  base::Result<std::shared_ptr<nfs::FileSystem>> unavailable(const nfs::Client& c, std::string_view path) {
    srv_->log.Debug("nfs: mount not judged: the catalogue does not answer",
                    {{"remote", c.Remote}, {"path_bytes", static_cast<int64_t>(path.size())}});
    return base::Fail(base::Error(nfs::ErrMountUnjudged));
  }

  std::shared_ptr<server> srv_;
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, std::shared_ptr<fs>> mounts_;
};

// Serves one connection's RPC records.
void serveConn(const std::shared_ptr<server>& srv, tcp::Accepted a) {
  nfs::Client c;
  c.Remote = a.Remote;
  c.Host = a.Host;
  auto st = srv->rpc->Serve(a.FD, c);
  if (!st) srv->log.Debug("nfs: connection ended", {{"remote", c.Remote}, {"err", st.error()}});
}

}  // namespace

// ---- spools ----------------------------------------------------------------------------

base::Status server::store(spool& s) {
  if (!s.dirty) return base::Ok();
  const base::Context& ctx = s.ctx;
  base::Status stored = s.growth.Final(cfg, ctx, s.size);
  writehook::Hold kept;  // until the row is written
  if (stored) {
    auto landed = callerfs::StoreSpool(ctx, "nfs", s.storage, *s.drv, s.rel, *s.file, s.size, std::nullopt, false,
                                       !s.versioned, &kept);
    if (!landed) {
      // The row follows what the storage holds.
      if (const auto* cut = base::As<callerfs::ShortStore>(landed.error())) {
        writes->Write(ctx, s.storage, s.rel, cut->Landed.Size, mimeOf(s.rel));
      }
      stored = base::Fail(landed.error());
    }
  }
  if (!stored) {
    if (callerfs::FaultOf(stored.error()) != callerfs::Fault::kQuota) {
      log.Warn("nfs: commit failed", {{"path", s.rel}, {"err", stored.error()}});
    }
    s.failed = mapErr(stored.error());
    s.dirty = false;
    return base::Fail(*s.failed);
  }
  s.versioned = true;
  s.dirty = false;
  s.failed.reset();
  s.growth.Stored(s.size);
  writes->Write(ctx, s.storage, s.rel, s.size, mimeOf(s.rel));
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

void server::flushIdle() {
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
      if (s->dirty && now - s->used >= cfg.FlushIdle) (void)store(*s);
      close = !s->dirty && now - s->used >= cfg.FlushIdle + cfg.KeepSpool;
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

void server::dropAll() {
  std::map<std::pair<int64_t, std::string>, spoolPtr> all;
  {
    std::lock_guard lock(smu);
    all.swap(spools);
  }
  int64_t dropped = 0;
  for (auto& [k, s] : all) {
    std::lock_guard lock(s->mu);
    s->gone = true;
    if (s->dirty) dropped++;
  }
  if (dropped > 0) {
    log.Info("nfs: writes no client committed were not stored; the clients send them again after the restart",
             {{"files", dropped}});
  }
}

void server::runFlusher() {
  std::unique_lock lock(smu);
  while (!stopping) {
    scv.wait_for(lock, std::chrono::milliseconds(200));
    if (stopping) break;
    lock.unlock();
    flushIdle();
    lock.lock();
  }
}

// ---- the server ------------------------------------------------------------------------

base::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (!cfg.Enabled) return std::unique_ptr<Server>();
  TRY(protofs::Prepare(cfg, "nfssrv", kDefaultMaxSpool));
  if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultAddr);
  if (cfg.SpoolDir.empty()) cfg.SpoolDir = "/tmp";

  auto s = std::make_shared<server>();
  std::tie(s->root, s->stop) = base::WithCancel(base::Background());
  if (!cfg.HandleKeyFile.empty()) {
    auto key = handleKey(cfg.HandleKeyFile);
    if (!key) return base::Fail(base::Wrapf(key.error(), "nfssrv: the file handle key"));
    s->handleKey = std::move(*key);
  }
  s->syncer = callerfs::NewSyncer(cfg, protocolauth::kNFS.Origin);
  s->writes = std::make_unique<writepath::WriteGroup>(&s->syncer, writepath::StoreTx(cfg.Store));
  s->started = base::Now();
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
  s_->conns.AcceptLoop(
      *l,
      [&] {
        std::lock_guard lock(s_->mu);
        return s_->closed;
      },
      [s = s_](tcp::Accepted a) { serveConn(s, std::move(a)); });
  // Connections end before the handler they use (or the shutdown
  // deadline passes: they hold the server record, handler and all).
  s_->conns.Drain();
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
  // The flusher stops first: while the connections drain, it would store
  // what no client committed.
  {
    std::lock_guard lock(s_->smu);
    s_->stopping = true;
  }
  s_->scv.notify_all();
  if (s_->flusher.joinable()) s_->flusher.join();
  // Storage calls in flight end with the mounts' context.
  s_->stop();
  s_->conns.Drain();
  s_->dropAll();
  return base::Ok();
}

}  // namespace tavmo::nfssrv
