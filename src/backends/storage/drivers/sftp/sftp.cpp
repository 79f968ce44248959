#include "backends/storage/drivers/sftp/sftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/sftp/session.h"
#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "kit/regfile/regfile.h"

namespace tavmo::storage::sftp {

namespace {

constexpr stall::Defaults kDefaults{15, 3, 15};
constexpr size_t kBigBuffer = 1 << 20;

std::mutex keyFolderMu;
std::filesystem::path keyFolder;

bool containsFold(std::string_view text, std::string_view part) {
  return base::ToLower(text).find(part) != std::string::npos;
}

bool isTransport(const base::Error& err) {
  if (base::Is(err, base::kErrUnexpectedEOF)) return true;
  if (const auto* f = base::As<SSHFailure>(err)) {
    if (SocketFailure(f->Code) || f->Status == kStatusConnectionLost) return true;
  }
  if (stall::AsStall(err) != nullptr || base::As<stall::NetError>(err) != nullptr ||
      base::As<stall::LookupError>(err) != nullptr) {
    return true;
  }
  const std::string& t = err.message();
  return containsFold(t, "use of closed") || containsFold(t, "connection reset") || containsFold(t, "broken pipe") ||
         containsFold(t, "connection lost");
}

bool notFound(const base::Error& err) {
  const auto* f = base::As<SSHFailure>(err);
  return (f != nullptr && (f->Status == kStatusNoSuchFile || f->Status == kStatusNoSuchPath)) ||
         base::Is(err, storage::ErrNotFound);
}

base::Error mapErr(const base::Error& err) {
  if (notFound(err)) return base::Error(storage::ErrNotFound);
  return err;
}

// The remote end's address in numeric form.
std::string peerIP(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, buf, sizeof(buf));
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

base::Result<std::string> homeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
  return base::Fail(base::Error("$HOME is not defined"));
}

// Reads key_path when it lies in the key folder (links resolved first);
// its contents never reach an error.
base::Result<std::string> readKeyFile(const std::string& path) {
  std::filesystem::path folder;
  {
    std::lock_guard lk(keyFolderMu);
    folder = keyFolder;
  }
  if (folder.empty()) return base::Fail(base::Error("no key folder is set on this server"));
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return base::Fail(base::ErrnoError("open", path, ec.value()));
  auto base = std::filesystem::weakly_canonical(folder, ec);
  auto rel = real.lexically_relative(base);
  if (ec || rel.empty() || *rel.begin() == "..") {
    return base::Fail(base::Errorf("{} is not inside the key folder {}", path, base.string()));
  }
  auto text = base::ReadFile(real);
  if (!text) return base::Fail(base::Errorf("open {}: cannot read the file", path));
  return *text;
}

class Driver;

// How many connections a storage opens at most: a call that holds one (a
// long upload, a download being read, a server that stopped answering)
// leaves the others to the rest.
constexpr size_t kConnections = 3;
using sessionPool = stall::Pool<Session, kConnections>;

// The upload source of Write: once shut (the caller's context ended), no
// further read reaches the caller's reader.
class gateReader final : public base::Reader {
 public:
  explicit gateReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_.load()) return base::Fail(base::Error("sftp: the upload was abandoned by its caller"));
    return r_.Read(buf, n);
  }
  void shut() { closed_.store(true); }

 private:
  base::Reader& r_;
  std::atomic<bool> closed_{false};
};

// A download body: each fill of its buffer is watched for silence. It
// holds its connection until closed.
class fileReader final : public BufferedBody {
 public:
  fileReader(Driver* d, sessionPool::Lease lease, std::unique_ptr<File> f, base::Duration limit, size_t bufSize)
      : BufferedBody(bufSize), d_(d), lease_(std::move(lease)), s_(lease_.Session()), f_(std::move(f)), limit_(limit) {}
  ~fileReader() override { (void)Close(); }
  base::Status Close() override;

 protected:
  base::Result<size_t> Fill(char* into, size_t n) override;

 private:
  Driver* d_;
  sessionPool::Lease lease_;
  std::shared_ptr<Session> s_;
  std::unique_ptr<File> f_;
  base::Duration limit_;
  bool eof_ = false, closed_ = false;
  std::optional<base::Error> pending_;  // a failure after bytes that were delivered
};

class Driver final : public storage::Driver,
                     public storage::RangeReader,
                     public storage::Writer,
                     public storage::Toucher,
                     public storage::Mover,
                     public storage::Copier,
                     public storage::Deleter,
                     public storage::Mkdirer,
                     public storage::SpaceReporter,
                     public storage::Closer {
 public:
  storage::Capabilities Capabilities() const override {
    storage::Capabilities c;
    c.Read = c.Range = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = true;
    return c;
  }
  std::string Name() const override { return "sftp"; }

  base::Status Init(const base::Context&, const Config& config) override {
    host_ = ConfigString(config, "host");
    port_ = 22;
    if (const auto* p = ConfigLookup(config, "port")) {
      if (auto n = ConfigInt(*p); n && *n != 0) port_ = static_cast<int>(*n);
    }
    user_ = ConfigString(config, "user", {"username"});
    password_ = ConfigString(config, "password");
    keyPEM_ = ConfigString(config, "private_key");
    root_ = ConfigString(config, "root", {"base_path", "remote_path"});
    knownHostsPath_ = ConfigString(config, "known_hosts");
    hostKeyPin_ = ConfigString(config, "host_key");
    const auto* insecure = ConfigLookup(config, "insecure_skip_host_key");
    insecureHostKey_ = insecure != nullptr && insecure->is_boolean() && insecure->get<bool>();
    policy_ = stall::Settings::Of(config).Policy(kDefaults);
    what_ = "sftp server " + addr();
    if (root_.empty()) root_ = "/";
    if (host_.empty() || user_.empty()) return base::Fail(base::Error("sftp: host and user required"));
    if (keyPEM_.empty()) {
      if (std::string kp = ConfigString(config, "key_path"); !kp.empty()) {
        auto text = readKeyFile(kp);
        if (!text) return base::Fail(base::Wrap(text.error(), "sftp: read key_path"));
        keyPEM_ = std::move(*text);
      }
    }
    if (password_.empty() && keyPEM_.empty()) {
      return base::Fail(base::Error("sftp: either password, private_key or key_path required"));
    }
    return base::Ok();
  }

  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override {
    std::string remote = join(folder);
    std::vector<Object> out;
    TRY(runOn(ctx, true, false, [&](Session& s) -> base::Status {
      auto entries = TRY(s.ReadDir(remote));
      out.clear();
      out.reserve(entries.size());
      for (auto& e : entries) {
        if (regfile::Special(e.Mode)) {
          skipped_.Report("sftp", root_, base::JoinPath({remote, e.Name}), e.Mode);
          continue;
        }
        Object o;
        o.Path = base::JoinPath({folder, e.Name});
        o.Name = e.Name;
        o.Mtime = e.Mtime;
        if (S_ISLNK(e.Mode)) {
          o.Kind = std::string(KindSymlink);
          o.Metadata = {{"link_state", "unresolved"}};
        } else {
          o.Size = e.Size;
          o.Kind = std::string(S_ISDIR(e.Mode) ? KindDir : KindFile);
        }
        out.push_back(std::move(o));
      }
      return base::Ok();
    }));
    return out;
  }

  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override {
    std::string remote = join(path);
    Object o;
    TRY(runOn(ctx, true, false, [&](Session& s) -> base::Status {
      auto a = TRY(s.Stat(remote));
      if (regfile::Special(a.Mode)) return base::Fail(base::Error(storage::ErrNotFound));
      o.Path = std::string(path);
      o.Name = base::PathBase(remote);
      o.Size = a.Size;
      o.Mtime = a.Mtime;
      o.Kind = std::string(S_ISDIR(a.Mode) ? KindDir : KindFile);
      return base::Ok();
    }));
    return o;
  }

  base::Result<Reader> Read(const base::Context& ctx, std::string_view path) override { return open(ctx, path, 0, -1); }

  base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override {
    return RangeOver("sftp", offset, length, [&](int64_t off, int64_t len) { return open(ctx, path, off, len); });
  }

  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t) override {
    std::string remote = join(path);
    gateReader gate(r);
    auto reg = ctx.OnCancel([&gate] { gate.shut(); });
    auto st = runOn(ctx, false, true, [&](Session& s) -> base::Status {
      (void)s.MkdirAll(base::PathDir(remote));
      auto f = TRY(s.Create(remote));
      auto cp = pump(ctx, gate, *f);
      auto cl = f->Close();
      if (!cp) return cp;
      return cl;
    });
    reg.Unregister();
    gate.shut();
    if (!st && ctx.Done()) return base::Fail(ctx.Err().error());
    return st;
  }

  base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t) override {
    std::string remote = join(path);
    return runOn(ctx, true, false, [&](Session& s) { return s.SetTimes(remote, t); });
  }

  // A move onto a file replaces it. The protocol's rename never does, so
  // the file in the way steps aside first, the moved one takes its name
  // and only then does the old one go; a failed second step puts it back.
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    std::string src = join(from), dst = join(to);
    return runOn(ctx, false, false, [&](Session& s) -> base::Status {
      (void)s.MkdirAll(base::PathDir(dst));
      auto moved = s.Rename(src, dst);
      if (moved || isTransport(moved.error())) return moved;
      auto there = s.Lstat(dst);
      if (!there) return moved;
      if (S_ISDIR(there->Mode)) return base::Fail(base::Error(storage::ErrKindMismatch));
      std::string aside = base::PathDir(dst) + "/.tavmo-upload-replaced-" + base::PathBase(dst) + ".part";
      TRY(s.Rename(dst, aside));
      if (auto in = s.Rename(src, dst); !in) {
        (void)s.Rename(aside, dst);
        return in;
      }
      if (auto rm = s.Remove(aside); !rm)
        base::DefaultLogger().Warn("sftp: the replaced file was left aside", {{"path", aside}, {"err", rm.error()}});
      return base::Ok();
    });
  }

  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    std::string src = join(from), dst = join(to);
    return runOn(ctx, false, true, [&](Session& s) -> base::Status {
      // As Write does, the destination's folders are made on the way.
      (void)s.MkdirAll(base::PathDir(dst));
      auto in = TRY(s.OpenRead(src));
      auto out = TRY(s.Create(dst));
      fileSource source(*in);
      auto cp = pump(ctx, source, *out);
      auto cl = out->Close();
      (void)in->Close();
      if (!cp) return cp;
      return cl;
    });
  }

  base::Status Delete(const base::Context& ctx, std::string_view path) override {
    std::string remote = join(path);
    if (remote == base::CleanPath(root_)) return base::Fail(base::Error("sftp: refusing to delete the storage root"));
    return runOn(ctx, false, false, [&](Session& s) -> base::Status {
      auto rm = s.Remove(remote);
      if (rm || isTransport(rm.error())) return rm;
      auto a = s.Lstat(remote);
      if (!a) return base::Fail(a.error());
      if (!S_ISDIR(a->Mode)) return rm;
      return removeTree(ctx, s, remote);
    });
  }

  base::Status Mkdir(const base::Context& ctx, std::string_view path) override {
    std::string remote = join(path);
    return runOn(ctx, true, false, [&](Session& s) { return s.MkdirAll(remote); });
  }

  base::Result<storage::Space> Space(const base::Context& ctx, std::string_view folder) override {
    std::string remote = join(folder), top = join("");
    VFS v;
    TRY(runOn(ctx, true, false, [&](Session& s) -> base::Status {
      auto got = s.StatVFS(remote);
      if (!got && notFound(got.error()) && remote != top) got = s.StatVFS(top);
      if (!got) return base::Fail(got.error());
      v = *got;
      return base::Ok();
    }));
    uint64_t unit = v.FragmentSize != 0 ? v.FragmentSize : v.BlockSize;
    storage::Space sp;
    sp.Total = unit * v.Blocks;
    sp.Used = v.Free < v.Blocks ? unit * (v.Blocks - v.Free) : 0;
    sp.Free = unit * v.Available;
    sp.Volume = "sftp://" + addr() + "#" + std::to_string(v.FSID);
    return sp;
  }

  base::Status Close() override {
    for (const auto& s : sessions_.TakeAll()) s->close();
    return base::Ok();
  }

  // Retires a session that failed or fell silent.
  void drop(const std::shared_ptr<Session>& s) {
    sessions_.Forget(s);
    s->close();
  }

  const stall::Policy& policy() const { return policy_; }

 private:
  // The source side of Copy.
  class fileSource final : public base::Reader {
   public:
    explicit fileSource(File& f) : f_(f) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return f_.Read(buf, n); }

   private:
    File& f_;
  };

  static base::Status pump(const base::Context& ctx, base::Reader& src, File& dst) {
    std::string buf(kBigBuffer, '\0');
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      auto n = TRY(src.Read(buf.data(), buf.size()));
      if (n == 0) return base::Ok();
      TRY(dst.Write(std::string_view(buf.data(), n)));
    }
  }

  // Depth first; links are removed as entries, never followed.
  base::Status removeTree(const base::Context& ctx, Session& s, const std::string& dir) {
    auto entries = TRY(s.ReadDir(dir));
    for (const auto& e : entries) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      std::string child = base::JoinPath({dir, e.Name});
      if (S_ISDIR(e.Mode)) {
        TRY(removeTree(ctx, s, child));
      } else {
        TRY(s.Remove(child));
      }
    }
    return s.Rmdir(dir);
  }

  std::string addr() const {
    if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
    return host_ + ":" + std::to_string(port_);
  }

  std::string join(std::string_view path) const {
    std::string clean = base::CleanPath("/" + std::string(path));
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    return base::JoinPath({root_, clean});
  }

  base::Result<HostKeyCheck> hostKeyCheck() const {
    HostKeyCheck c;
    if (insecureHostKey_) {
      c.Insecure = true;
      return c;
    }
    if (!base::TrimSpace(hostKeyPin_).empty()) {
      if (auto k = ParsePublicKey(hostKeyPin_); !k) return base::Fail(base::Wrap(k.error(), "parse host_key"));
      c.Pin = hostKeyPin_;
      return c;
    }
    c.KnownHosts = knownHostsPath_;
    if (c.KnownHosts.empty()) {
      auto home = homeFolder();
      if (!home) return base::Fail(base::Wrap(home.error(), "resolve home for known_hosts"));
      c.KnownHosts = *home + "/.tavmo/known_hosts";
    }
    TRY(PrepareKnownHosts(c.KnownHosts));
    return c;
  }

  base::Result<std::shared_ptr<Session>> dial(const base::Context& actx) {
    Login login;
    auto check = hostKeyCheck();
    if (!check) return base::Fail(base::Wrap(check.error(), "sftp: host key").WithPayload(Refused{}));
    login.Check = std::move(*check);
    if (!keyPEM_.empty() && keyPEM_.find("PRIVATE KEY-----") == std::string::npos) {
      return base::Fail(base::Error("sftp: parse key: ssh: no key found").WithPayload(Refused{}));
    }
    login.Host = host_;
    login.Port = port_;
    login.User = user_;
    login.Password = password_;
    login.KeyPEM = keyPEM_;
    auto fd = stall::DialTCP(actx, host_, port_, policy_.AttemptTimeout);
    if (!fd) return base::Fail(base::Wrap(fd.error(), "sftp: dial"));
    auto act = stall::Track(*fd);
    auto watch = stall::Watch(act, policy_.AttemptTimeout, false);
    auto reg = actx.OnCancel([act] { act->Cut(); });
    auto s = Session::Open(*fd, act, login, peerIP(*fd));
    reg.Unregister();
    bool fired = watch->Stop();
    if (s) return *s;
    act->Cut();
    const base::Error& e = s.error();
    if (fired) return base::Fail(stall::Stall(stall::Kind::ServerSilent, policy_.AttemptTimeout, e));
    if (actx.Done()) return base::Fail(actx.Err().error());
    if (base::As<Refused>(e) != nullptr) return base::Fail(base::Wrap(e, "sftp"));
    const auto* f = base::As<SSHFailure>(e);
    if (f != nullptr && (f->Code == -13 || f->Code == -43 || f->Code == -2)) {
      return base::Fail(stall::Closed(base::Wrap(e, "sftp: handshake")));
    }
    return base::Fail(base::Wrap(e, "sftp: handshake"));
  }

  // connect: the attempt failed to obtain a session, so no request of the
  // operation reached the server.
  static bool retryable(bool safe, bool connect, const base::Error& err) {
    if (base::As<Refused>(err) != nullptr || stall::RefusedByTLS(err)) return false;
    if (const auto* l = base::As<stall::LookupError>(err); l != nullptr && l->NotFound) return false;
    return isTransport(err) && (connect || safe);
  }

  // One attempt of body on session s, watched for silence.
  template <class Body>
  base::Status doOn(const std::shared_ptr<Session>& s, bool sending, Body& body) {
    base::Duration limit = sending ? policy_.SendStall() : policy_.AttemptTimeout;
    auto kind = sending ? stall::Kind::UploadStalled : stall::Kind::ServerSilent;
    auto watch = stall::Watch(s->Act(), limit, sending);
    base::Status st = body(*s);
    bool fired = watch->Stop();
    if (fired || (!st && isTransport(st.error()))) drop(s);
    if (fired) return base::Fail(stall::Stall(kind, limit, st ? std::nullopt : std::optional<base::Error>(st.error())));
    return st;
  }

  // keep, when given, gets the connection the successful attempt ran on,
  // still held.
  template <class Body>
  base::Status runOn(const base::Context& ctx, bool safe, bool sending, Body&& body,
                     sessionPool::Lease* keep = nullptr) {
    bool connect = false;
    auto out = stall::Do(
        policy_, ctx, [&](const base::Error& e) { return retryable(safe, connect, e); },
        [&](const base::Context& actx) -> base::Status {
          return sessions_.Attempt(
              actx, policy_.AttemptTimeout, what_, [&](const base::Context& c) { return dial(c); }, connect,
              [&](const auto& s) { return doOn(s, sending, body); }, keep);
        });
    if (!out.Err) return base::Ok();
    const base::Error& e = *out.Err;
    if (ctx.Done()) return base::Fail(e);
    if (base::As<Refused>(e) != nullptr) return base::Fail(e);
    if (isTransport(e)) return base::Fail(stall::Unavailable(policy_, what_, out.Clock, e));
    return base::Fail(mapErr(e));
  }

  base::Result<Reader> open(const base::Context& ctx, std::string_view path, int64_t offset, int64_t length) {
    std::string remote = join(path);
    sessionPool::Lease on;
    std::unique_ptr<File> f;
    TRY(runOn(ctx, true, false, [&](Session& s) -> base::Status {
      auto opened = TRY(s.OpenRead(remote));
      if (offset > 0) opened->Seek(static_cast<uint64_t>(offset));
      f = std::move(opened);
      return base::Ok();
    }, &on));
    return Reader(
        std::make_unique<fileReader>(this, std::move(on), std::move(f), policy_.AttemptTimeout, DownloadBuffer(length)));
  }

  std::string host_, user_, password_, keyPEM_, root_, knownHostsPath_, hostKeyPin_, what_;
  int port_ = 22;
  bool insecureHostKey_ = false;
  regfile::Skipped skipped_;
  stall::Policy policy_;
  sessionPool sessions_;
};

base::Result<size_t> fileReader::Fill(char* into, size_t n) {
  if (closed_) return base::Fail(base::Error("sftp: read of a closed body"));
  if (pending_) return base::Fail(mapErr(*std::exchange(pending_, std::nullopt)));
  if (eof_) return size_t{0};
  // One watch covers the reads that fill the buffer: each arriving byte
  // renews it.
  auto watch = stall::Watch(s_->Act(), limit_, false);
  size_t got = 0;
  std::optional<base::Error> failed;
  while (got < n) {
    auto r = f_->Read(into + got, n - got);
    if (!r) {
      failed = r.error();
      break;
    }
    if (*r == 0) {
      eof_ = true;
      break;
    }
    got += *r;
  }
  bool fired = watch->Stop();
  if (fired) {
    d_->drop(s_);
    return base::Fail(stall::Stall(stall::Kind::AnswerStalled, limit_, failed));
  }
  if (failed) {
    if (isTransport(*failed)) d_->drop(s_);
    if (got > 0) {
      pending_ = failed;
      return got;
    }
    return base::Fail(mapErr(*failed));
  }
  return got;
}

base::Status fileReader::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  auto watch = stall::Watch(s_->Act(), limit_, false);
  auto st = f_->Close();
  if (watch->Stop()) d_->drop(s_);
  lease_.Release();
  return st;
}

}  // namespace

void SetKeyFolder(std::filesystem::path dir) {
  std::lock_guard lk(keyFolderMu);
  keyFolder = std::move(dir);
}

Descriptor SFTPDescriptor() {
  Descriptor d;
  d.Driver = "sftp";
  d.Label = "SFTP";
  d.I18nKey = "storages.driver.sftp";
  storage::Field host = NewField("host", FieldString, "Host", "host", "");
  host.Required = true;
  host.Monospace = true;
  host.Placeholder = "files.example.com";
  storage::Field port = NewField("port", FieldInt, "Port", "port", "");
  port.Default = 22;
  port.Min = 1;
  port.Max = 65535;
  storage::Field user = NewField("user", FieldString, "User", "user", "");
  user.Required = true;
  user.Aliases = {"username"};
  storage::Field password = NewField("password", FieldPassword, "Password", "password",
                                     "Either a password or a private key is required.");
  password.HelpI18nKey = "storages.fieldHelp.sftpAuth";
  password.Secret = true;
  storage::Field key = NewField("private_key", FieldPassword, "Private key (PEM)", "privateKey", "");
  key.Secret = true;
  key.Monospace = true;
  key.Multiline = true;
  key.Placeholder = "-----BEGIN OPENSSH PRIVATE KEY-----";
  storage::Field keyPath =
      NewField("key_path", FieldString, "Private key file", "keyPath",
               "Path to a key file on the server, read when the storage starts. Used when the PEM field is empty.");
  keyPath.Monospace = true;
  keyPath.Placeholder = "/etc/tavmo/keys/sftp_id_ed25519";
  storage::Field root = NewField("root", FieldString, "Base path", "root",
                                 "Sub-folder on the remote host. Required: tavmo never mounts the account root.");
  root.Required = true;
  root.Monospace = true;
  root.Root = true;
  root.Placeholder = "/srv/files";
  root.Aliases = {"base_path", "remote_path"};
  storage::Field known = NewField("known_hosts", FieldString, "known_hosts file", "knownHosts",
                                  "OpenSSH known_hosts path for strict host-key checking. Default is trust-on-first-use "
                                  "in ~/.tavmo/known_hosts.");
  known.Monospace = true;
  known.Advanced = true;
  known.Placeholder = "/etc/tavmo/known_hosts";
  storage::Field pin = NewField("host_key", FieldString, "Pinned host key", "hostKey",
                                "A single public key in authorized_keys / known_hosts line form.");
  pin.Monospace = true;
  pin.Advanced = true;
  storage::Field insecure = NewField("insecure_skip_host_key", FieldBool, "Skip host-key verification (insecure)",
                                     "insecureSkipHostKey", "Accepts any host key. Only for throwaway hosts.");
  insecure.Advanced = true;
  insecure.Default = false;
  insecure.SecurityOff = storage::SecurityOff{
      "Anybody who can get between tavmo and this host can pose as it: read and change every file that crosses, and "
      "take this connection's password.",
      "storages.fieldRisk.insecureSkipHostKey", false};
  d.Fields = {host, port, user, password, key, keyPath, root, known, pin, insecure};
  for (auto& f : stall::Fields(kDefaults, stall::ServerFieldTexts())) d.Fields.push_back(std::move(f));
  return d;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDescriptor(SFTPDescriptor());
    storage::Register("sftp", [] { return std::make_shared<Driver>(); });
  });
}

}  // namespace tavmo::storage::sftp
