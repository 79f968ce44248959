#include "backends/storage/drivers/ftp/ftp.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/io.h"
#include "base/strings.h"
#include "kit/tempfile/tempfile.h"
#include "lib/ftp/client.h"

namespace tavmo::storage::ftp {

namespace {

namespace client = tavmo::ftp::client;

constexpr stall::Defaults kDefaults{15, 3, 15};

// A failure to obtain a logged-in connection: retried for every operation
// when it can pass.
inline const base::Sentinel kConnectError{"ftp: no connection"};

std::mutex folderMu;
std::filesystem::path copyFolder;

std::filesystem::path copyDir() {
  std::lock_guard lock(folderMu);
  return copyFolder.empty() ? std::filesystem::temp_directory_path() : copyFolder;
}

bool containsFold(std::string_view text, std::string_view part) {
  return base::ToLower(text).find(part) != std::string::npos;
}

// The client's facts as the stall package reads them.
base::Error withFacts(const base::Error& err, base::Duration readLimit, const std::string& host) {
  const auto* nf = base::As<client::NetFailure>(err);
  if (nf == nullptr) return err;
  if (nf->Op == "lookup") return err.WithPayload(stall::LookupError{host, nf->NotFound, nf->Timeout});
  if (nf->Closed) return stall::Closed(err);
  if (nf->Op == "read" && nf->Timeout) return stall::Stall(stall::Kind::ServerSilent, readLimit, err);
  if (nf->TLSRefused) return err;
  return err.WithPayload(stall::NetError{nf->Op == "tls" ? "read" : nf->Op, nf->Timeout});
}

bool isTransport(const base::Error& err) {
  if (base::Is(err, base::kErrUnexpectedEOF)) return true;
  if (const auto* nf = base::As<client::NetFailure>(err); nf != nullptr && !nf->TLSRefused) return true;
  if (stall::AsStall(err) != nullptr || base::As<stall::NetError>(err) != nullptr) return true;
  const std::string& t = err.message();
  return containsFold(t, "broken pipe") || containsFold(t, "connection reset") || containsFold(t, "use of closed");
}

bool busy(const base::Error& err) {
  const auto* r = base::As<client::ReplyError>(err);
  return r != nullptr && r->Code == 421;
}

base::Error translateErr(const base::Error& err) {
  const auto* r = base::As<client::ReplyError>(err);
  const std::string& t = err.message();
  if ((r != nullptr && r->Code == 550) || containsFold(t, "550") || containsFold(t, "no such file") ||
      containsFold(t, "not found") || containsFold(t, "does not exist") || base::Is(err, storage::ErrNotFound)) {
    return base::Error(storage::ErrNotFound);
  }
  return err;
}

ObjectKind kindOf(client::Entry::Type t) {
  if (t == client::Entry::Folder) return std::string(KindDir);
  if (t == client::Entry::Link) return std::string(KindSymlink);
  return std::string(KindFile);
}

class Driver;

// One of a storage's connections: its client (replaced in place when it
// went stale, none once it failed) and whether a call has used it yet.
struct conn {
  std::shared_ptr<client::Client> c;
  bool used = false;
  bool Dead() const { return !c || c->Broken(); }
};

// How many connections a storage opens at most: a call that holds one (a
// long upload, a download being read, a server that stopped answering)
// leaves the others to the rest.
constexpr size_t kConnections = 3;
using connPool = stall::Pool<conn, kConnections>;

// A download body: holds one of the driver's connections until closed.
class body final : public base::ReadCloser {
 public:
  body(Driver* d, connPool::Lease lease, std::unique_ptr<client::Transfer> t)
      : d_(d), lease_(std::move(lease)), t_(std::move(t)) {}
  ~body() override { (void)Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Close() override;

 private:
  Driver* d_;
  connPool::Lease lease_;
  std::unique_ptr<client::Transfer> t_;
  bool closed_ = false;
};

class Driver final : public storage::Driver,
                     public storage::RangeReader,
                     public storage::Writer,
                     public storage::Mover,
                     public storage::Copier,
                     public storage::Deleter,
                     public storage::Mkdirer,
                     public storage::Closer {
 public:
  storage::Capabilities Capabilities() const override {
    storage::Capabilities c;
    c.Read = c.Range = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = true;
    return c;
  }
  std::string Name() const override { return "ftp"; }

  base::Status Init(const base::Context&, const Config& config) override {
    host_ = ConfigString(config, "host");
    port_ = 21;
    if (const auto* p = ConfigLookup(config, "port")) {
      if (auto n = ConfigInt(*p); n && *n != 0) port_ = static_cast<int>(*n);
    }
    user_ = ConfigString(config, "user", {"username"});
    password_ = ConfigString(config, "password");
    root_ = ConfigString(config, "root", {"base_path", "remote_path"});
    if (root_.empty()) root_ = "/";
    auto boolean = [&](std::string_view key) {
      const auto* v = ConfigLookup(config, key);
      return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    tls_ = boolean("tls");
    skipVerify_ = boolean("insecure_skip_tls_verify");
    passive_ = true;
    if (const auto* v = ConfigLookup(config, "passive"); v != nullptr && v->is_boolean()) passive_ = v->get<bool>();
    policy_ = stall::Settings::Of(config).Policy(kDefaults);
    what_ = "ftp server " + addr();
    if (host_.empty() || user_.empty() || password_.empty()) {
      return base::Fail(base::Error("ftp: host, user and password required"));
    }
    return base::Ok();
  }

  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override {
    std::vector<Object> out;
    std::string remote = join(folder);
    TRY(run(ctx, true, [&](client::Client& c) -> base::Status {
      auto entries = TRY(c.List(remote));
      out.clear();
      for (auto& e : entries) {
        if (e.Name.empty() || e.Name == "." || e.Name == "..") continue;
        Object o;
        o.Path = base::JoinPath({folder, e.Name});
        o.Name = e.Name;
        o.Size = e.Size;
        o.Mtime = e.Mtime;
        o.Kind = kindOf(e.Kind);
        out.push_back(std::move(o));
      }
      return base::Ok();
    }));
    return out;
  }

  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override {
    std::string remote = join(path);
    Object o;
    o.Path = std::string(path);
    if (remote == "/") {
      o.Kind = std::string(KindDir);
      return o;
    }
    std::string name = base::PathBase(remote);
    o.Name = name;
    TRY(run(ctx, true, [&](client::Client& c) -> base::Status {
      std::optional<client::Entry> found;
      if (auto e = c.Lookup(remote)) {
        found = *e;
      } else if (isTransport(e.error())) {
        return base::Fail(e.error());
      }
      if (!found) {
        auto entries = TRY(c.List(base::PathDir(remote)));
        for (auto& e : entries) {
          if (e.Name == name) {
            found = std::move(e);
            break;
          }
        }
      }
      if (!found) return base::Fail(base::Error(storage::ErrNotFound));
      o.Size = found->Size;
      o.Mtime = found->Mtime;
      o.Kind = kindOf(found->Kind);
      return base::Ok();
    }));
    return o;
  }

  base::Result<Reader> Read(const base::Context& ctx, std::string_view path) override { return retr(ctx, path, 0); }

  base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override {
    if (offset < 0) return base::Fail(base::Errorf("ftp: negative range offset {}", offset));
    if (length == 0) return Reader(std::make_unique<EmptyReadCloser>());
    auto r = TRY(retr(ctx, path, offset));
    if (length < 0) return r;
    return Reader(std::make_unique<LimitedReadCloser>(std::move(r), length));
  }

  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t) override {
    std::string remote = join(path);
    return run(ctx, false, [&](client::Client& c) -> base::Status {
      mkdirAll(c, base::PathDir(remote));
      return c.Store(remote, r, [](int64_t n) { return stall::BodyAllowance(n); });
    });
  }

  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    std::string src = join(from), dst = join(to);
    return run(ctx, false, [&](client::Client& c) -> base::Status {
      mkdirAll(c, base::PathDir(dst));
      return c.Rename(src, dst);
    });
  }

  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    std::string src = join(from), dst = join(to);
    return run(ctx, false, [&](client::Client& c) -> base::Status {
      auto t = TRY(c.Retrieve(src, 0));
      // An unnamed file, 0600: gone on every way out.
      auto tmp = tempfile::Unnamed(copyDir(), "ftpcopy-");
      if (!tmp) {
        (void)t->Close();
        return base::Fail(tmp.error());
      }
      if (auto cp = base::Copy(ctx, **tmp, *t); !cp) {
        (void)t->Close();
        return base::Fail(cp.error());
      }
      TRY(t->Close());
      TRY((*tmp)->Seek(0, base::Whence::kStart));
      mkdirAll(c, base::PathDir(dst));
      return c.Store(dst, **tmp, [](int64_t n) { return stall::BodyAllowance(n); });
    });
  }

  base::Status Delete(const base::Context& ctx, std::string_view path) override {
    std::string remote = join(path);
    return run(ctx, false, [&](client::Client& c) -> base::Status {
      auto del = c.Command("DELE " + remote, 250);
      if (del) return base::Ok();
      if (isTransport(del.error())) return del;
      if (auto rmd = c.Command("RMD " + remote, 250); rmd) return base::Ok();
      return del;
    });
  }

  base::Status Mkdir(const base::Context& ctx, std::string_view path) override {
    std::string remote = join(path);
    return run(ctx, true, [&](client::Client& c) -> base::Status {
      mkdirAll(c, remote);
      return base::Ok();
    });
  }

  base::Status Close() override {
    for (const auto& s : conns_.TakeAllWhenIdle())
      if (s->c) s->c->Quit();
    return base::Ok();
  }

  // Called by a download body on its first close.
  base::Status closeBody(connPool::Lease& lease, client::Transfer& t) {
    auto st = t.Close();
    if (const auto& s = lease.Session(); !st && s->c) {
      s->c->Quit();
      s->c.reset();
    }
    lease.Release();
    return st;
  }

 private:
  std::string addr() const {
    if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
    return host_ + ":" + std::to_string(port_);
  }

  std::string join(std::string_view path) const {
    std::string clean = base::CleanPath("/" + std::string(path));
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    return base::JoinPath({root_, clean});
  }

  bool retryable(bool safe, const base::Error& err) const {
    if (stall::RefusedByTLS(err)) return false;
    if (const auto* l = base::As<stall::LookupError>(err); l != nullptr && l->NotFound) return false;
    return (base::Is(err, kConnectError) || safe) && (isTransport(err) || busy(err));
  }

  // op on a free connection, a connected one first, under the retry
  // policy. When every connection is held the wait is bounded by the
  // storage's budget of one attempt: a call stuck on a silent server never
  // holds the others longer than their deadlines. keep, when given, takes
  // the connection still held after a success.
  template <class Body>
  base::Status run(const base::Context& ctx, bool safe, Body&& op, connPool::Lease* keep = nullptr) {
    bool connect = false;  // a failed dial carries kConnectError instead
    auto out = stall::Do(
        policy_, ctx, [&](const base::Error& e) { return retryable(safe, e); },
        [&](const base::Context& actx) -> base::Status {
          return conns_.Attempt(
              actx, policy_.AttemptTimeout, what_, [&](const base::Context& c) { return dialConn(c); }, connect,
              [&](const std::shared_ptr<conn>& s) -> base::Status {
                TRY(ready(actx, *s));
                std::shared_ptr<client::Client> c = s->c;
                auto reg = ctx.OnCancel([c] { c->CutRaw(); });
                auto st = op(*c);
                reg.Unregister();
                if (st) return st;
                base::Error e = withFacts(st.error(), policy_.AttemptTimeout, host_);
                if (isTransport(e) && s->c) {
                  s->c->Quit();
                  s->c.reset();
                }
                return base::Fail(e);
              },
              keep);
        });
    if (!out.Err) return base::Ok();
    const base::Error& e = *out.Err;
    if (ctx.Done()) return base::Fail(e);
    if (isTransport(e)) return base::Fail(stall::Unavailable(policy_, what_, out.Clock, e));
    if (!base::Is(e, kConnectError)) return base::Fail(translateErr(e));
    return base::Fail(e);
  }

  // A connection that served a call before answers NOOP, or is dialled
  // again in its place.
  base::Status ready(const base::Context& actx, conn& s) {
    if (s.used) {
      if (!s.c->Broken() && s.c->Command("NOOP", 200)) return base::Ok();
      s.c->Quit();
      s.c.reset();
      auto d = dialConn(actx);
      if (!d) return base::Fail(d.error());
      s.c = std::move((*d)->c);
    }
    s.used = true;
    return base::Ok();
  }

  base::Result<std::shared_ptr<conn>> dialConn(const base::Context& actx) {
    auto d = dial(actx);
    if (!d) return base::Fail(withFacts(d.error(), policy_.AttemptTimeout, host_).WithSentinel(kConnectError));
    auto s = std::make_shared<conn>();
    s->c = std::move(*d);
    return s;
  }

  base::Result<std::shared_ptr<client::Client>> dial(const base::Context& actx) {
    client::ClientOptions o;
    o.Host = host_;
    o.Port = port_;
    o.TLS = tls_;
    o.SkipVerify = skipVerify_;
    o.EPSV = passive_;
    o.DialTimeout = policy_.AttemptTimeout;
    o.ReadLimit = policy_.AttemptTimeout;
    o.WriteLimit = policy_.SendStall();
    auto c = client::Client::Dial(actx, o);
    if (!c) return base::Fail(base::Wrap(c.error(), "ftp: dial"));
    std::shared_ptr<client::Client> conn = std::move(*c);
    if (auto l = conn->Login(user_, password_); !l) {
      conn->Quit();
      return base::Fail(base::Wrap(l.error(), "ftp: login"));
    }
    return conn;
  }

  // Makes each folder of remote from the top; refusals (a folder that
  // exists answers with one) are ignored.
  void mkdirAll(client::Client& c, const std::string& remote) {
    std::string clean = base::CleanPath(remote);
    if (clean == "/" || clean == "." || clean.empty()) return;
    std::string prefix = clean.front() == '/' ? "" : ".";
    for (const auto& seg : base::Split(clean, "/")) {
      if (seg.empty()) continue;
      prefix = prefix == "." ? seg : prefix + "/" + seg;
      if (!c.Command("MKD " + prefix, 257) && c.Broken()) return;
    }
  }

  base::Result<Reader> retr(const base::Context& ctx, std::string_view path, int64_t offset) {
    std::string remote = join(path);
    connPool::Lease held;
    std::unique_ptr<client::Transfer> t;
    TRY(run(ctx, true, [&](client::Client& c) -> base::Status {
      t = TRY(c.Retrieve(remote, offset));
      return base::Ok();
    }, &held));
    return Reader(std::make_unique<body>(this, std::move(held), std::move(t)));
  }

  std::string host_, user_, password_, root_, what_;
  int port_ = 21;
  bool tls_ = false, skipVerify_ = false, passive_ = true;
  stall::Policy policy_;

  connPool conns_;
};

base::Result<size_t> body::Read(char* buf, size_t n) {
  if (closed_) return size_t{0};
  return t_->Read(buf, n);
}

base::Status body::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  return d_->closeBody(lease_, *t_);
}

}  // namespace

void SetCopyFolder(std::filesystem::path dir) {
  std::lock_guard lock(folderMu);
  copyFolder = std::move(dir);
}

Descriptor FTPDescriptor() {
  Descriptor d;
  d.Driver = "ftp";
  d.Label = "FTP / FTPS";
  d.I18nKey = "storages.driver.ftp";
  storage::Field host = NewField("host", FieldString, "Host", "host", "");
  host.Required = true;
  host.Monospace = true;
  host.Placeholder = "ftp.example.com";
  storage::Field port = NewField("port", FieldInt, "Port", "port", "");
  port.Default = 21;
  port.Min = 1;
  port.Max = 65535;
  storage::Field user = NewField("user", FieldString, "User", "user", "");
  user.Required = true;
  user.Aliases = {"username"};
  storage::Field password = NewField("password", FieldPassword, "Password", "password", "");
  password.Required = true;
  password.Secret = true;
  storage::Field root = NewField("root", FieldString, "Base path", "root",
                                 "Sub-folder on the remote host. Required: tavmo never mounts the account root.");
  root.Required = true;
  root.Monospace = true;
  root.Root = true;
  root.Placeholder = "/files";
  root.Aliases = {"base_path", "remote_path"};
  storage::Field tls = NewField("tls", FieldBool, "FTPS (explicit AUTH TLS)", "tls",
                                "Plain FTP sends credentials in the clear - turn this on whenever the server supports it.");
  tls.Default = false;
  tls.SecurityOff = storage::SecurityOff{
      "Without FTPS the password and every file cross the network unencrypted: anybody on the way can read and "
      "change them.",
      "storages.fieldRisk.plainFtp", true};
  storage::Field skip = InsecureSkipTLSVerifyField();
  skip.Requires = "tls";
  storage::Field passive = NewField("passive", FieldBool, "Passive mode (PASV)", "passive",
                                    "Off switches to active mode, which needs the server to dial back into this host.");
  passive.Advanced = true;
  passive.Default = true;
  d.Fields = {host, port, user, password, root, tls, skip, passive};
  for (auto& f : stall::Fields(kDefaults, stall::ServerFieldTexts())) d.Fields.push_back(std::move(f));
  return d;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDescriptor(FTPDescriptor());
    storage::Register("ftp", [] { return std::make_shared<Driver>(); });
  });
}

}  // namespace tavmo::storage::ftp
