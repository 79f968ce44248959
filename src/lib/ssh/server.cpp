#include "lib/ssh/server.h"

#include "lib/ssh/hostkey.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "base/strings.h"

namespace tavmo::ssh {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Bytes of channel input held before the subsystem has used them.
constexpr size_t kInputCap = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;
// The window the client may fill ahead of what was read. libssh tops a
// channel's window up to 1.28 MB only once it fell below half of that,
// and otherwise to what one read asks for: a read that asks for kWindow
// every kGrantEvery bytes keeps a bulk upload's sender going (OpenSSH's
// sftp has 64 writes of 32 KiB in flight).
constexpr uint32_t kWindow = 4 << 20;
constexpr size_t kGrantEvery = 1 << 20;
constexpr int kPollMillis = 250;

// The state a connection shares with the watchdog and with whoever cuts it.
struct connState {
  std::mutex mu;
  int fd = -1;  // -1 once the session let it go
  bool cut = false;
  std::atomic<int64_t> handshakeUntil{0};
  std::atomic<int64_t> writeSince{0};
  std::atomic<bool> closing{false};

  void Cut() {
    std::lock_guard lock(mu);
    if (fd < 0 || cut) return;
    cut = true;
    // Wakes every blocked read and write of libssh on this socket; the
    // descriptor itself is closed by the session's owner.
    ::shutdown(fd, SHUT_RDWR);
  }
  bool WasCut() {
    std::lock_guard lock(mu);
    return cut;
  }
};

}  // namespace

struct Server::Impl {
  Options opts;
  std::mutex bindMu;
  ssh_bind bind = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<connState>> conns;
  bool shuttingDown = false;
  int64_t shutdownAt = 0;
  bool stop = false;
  std::thread watchdog;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (bind) ssh_bind_free(bind);
  }

  void watch() {
    std::unique_lock lock(mu);
    while (!stop) {
      cv.wait_for(lock, std::chrono::milliseconds(200));
      int64_t now = steadyNanos();
      int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.StallTimeout).count();
      int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.CloseGrace).count();
      for (const auto& c : conns) {
        int64_t hs = c->handshakeUntil.load();
        int64_t ws = c->writeSince.load();
        bool late = (hs != 0 && now > hs) || (ws != 0 && stall > 0 && now - ws > stall) ||
                    (shuttingDown && now - shutdownAt > grace);
        if (late) c->Cut();
      }
    }
  }
};

namespace {

// One connection being served; lives on Serve's stack.
struct session;

struct chan {
  session* owner = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::unique_ptr<Channel> sub;
  std::string in;
  std::string out;
  bool done = false;
  // Bytes read since the window was last granted whole.
  size_t sinceGrant = kGrantEvery;
};

// Reads what the channel holds onto the end of ch.in, at most room bytes;
// once kGrantEvery bytes came since the last grant, the read asks for the
// whole window, which libssh grants the client before it reads. Answers
// the bytes read, 0 when none wait, or libssh's error. The room is not
// cleared first: only what libssh wrote is kept.
int readChannel(chan& ch, size_t room) {
  const bool grant = ch.sinceGrant >= kGrantEvery;
  const size_t at = ch.in.size();
  int n = 0;
  ch.in.resize_and_overwrite(at + (grant ? kWindow : room), [&](char* p, size_t) {
    // A timeout of 0 neither blocks nor waits for the rest of the count.
    n = grant ? ssh_channel_read_timeout(ch.ch, p + at, kWindow, 0, 0)
              : ssh_channel_read_nonblocking(ch.ch, p + at, static_cast<uint32_t>(room), 0);
    return at + static_cast<size_t>(std::max(n, 0));
  });
  if (grant && n >= 0) ch.sinceGrant = 0;
  if (n > 0) ch.sinceGrant += static_cast<size_t>(n);
  return n;
}

struct session {
  Server::Impl& srv;
  Handler& h;
  std::shared_ptr<connState> c;
  ssh_session s = nullptr;
  ssh_server_callbacks_struct cb{};
  bool authed = false;
  bool bannerSent = false;
  bool unjudged = false;  // closed with a reason: the sign-in could not be judged
  int failures = 0;
  int64_t lastActive = 0;
  std::vector<std::unique_ptr<chan>> chans;

  session(Server::Impl& srv_, Handler& h_, std::shared_ptr<connState> c_) : srv(srv_), h(h_), c(std::move(c_)) {}
};

std::string keyWire(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return "";
  auto wire = base::Base64Decode(b64);
  ssh_string_free_char(b64);
  return wire ? *wire : "";
}

// The banner goes out with the answer to the first sign-in request: a
// client takes it only once the user-authentication protocol has begun.
void sendBanner(session& s) {
  if (s.bannerSent || s.srv.opts.Banner.empty()) return;
  s.bannerSent = true;
  ssh_string b = ssh_string_from_char(s.srv.opts.Banner.c_str());
  if (b == nullptr) return;
  ssh_send_issue_banner(s.s, b);
  ssh_string_free(b);
}

// A sign-in nobody could judge: the client is told why in the disconnect
// message and goes, rather than hearing that its credentials are wrong.
bool unjudged(session& s) {
  std::string why = s.h.Unjudged();
  if (why.empty()) return false;
  s.unjudged = true;
  ssh_session_set_disconnect_message(s.s, why.c_str());
  ssh_disconnect(s.s);
  return true;
}

int onPassword(ssh_session, const char* user, const char* password, void* data) {
  auto* s = static_cast<session*>(data);
  sendBanner(*s);
  if (!s->authed && s->failures < s->srv.opts.MaxAuthTries && s->h.Password(user ? user : "", password ? password : "")) {
    s->authed = true;
    return SSH_AUTH_SUCCESS;
  }
  if (unjudged(*s)) return SSH_AUTH_DENIED;
  s->failures++;
  s->h.AuthFailed(user ? user : "", "password");
  return SSH_AUTH_DENIED;
}

int onPublicKey(ssh_session, const char* user, ssh_key key, char state, void* data) {
  auto* s = static_cast<session*>(data);
  sendBanner(*s);
  bool verified = state == SSH_PUBLICKEY_STATE_VALID;
  if (!s->authed && s->failures < s->srv.opts.MaxAuthTries &&
      (verified || state == SSH_PUBLICKEY_STATE_NONE)) {
    std::string wire = keyWire(key);
    if (!wire.empty() && s->h.PublicKey(user ? user : "", wire, verified)) {
      if (verified) s->authed = true;
      return SSH_AUTH_SUCCESS;
    }
    if (unjudged(*s)) return SSH_AUTH_DENIED;
  }
  s->failures++;
  s->h.AuthFailed(user ? user : "", "publickey");
  return SSH_AUTH_DENIED;
}

int onNone(ssh_session, const char*, void* data) {
  sendBanner(*static_cast<session*>(data));
  return SSH_AUTH_DENIED;
}

int onSubsystem(ssh_session, ssh_channel, const char* name, void* data) {
  auto* ch = static_cast<chan*>(data);
  if (ch->sub || ch->done) return 1;
  ch->sub = ch->owner->h.Subsystem(name ? name : "");
  return ch->sub ? 0 : 1;
}

int refuseShell(ssh_session, ssh_channel, void*) { return 1; }
int refuseExec(ssh_session, ssh_channel, const char*, void*) { return 1; }
int refuseEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return 1; }
int refusePty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return -1; }
int refuseWindowChange(ssh_session, ssh_channel, int, int, int, int, void*) { return -1; }

ssh_channel onSessionChannel(ssh_session sess, void* data) {
  auto* s = static_cast<session*>(data);
  if (!s->authed) return nullptr;
  auto ch = std::make_unique<chan>();
  ch->owner = s;
  ch->ch = ssh_channel_new(sess);
  if (ch->ch == nullptr) return nullptr;
  ch->cb.userdata = ch.get();
  ch->cb.channel_subsystem_request_function = onSubsystem;
  ch->cb.channel_shell_request_function = refuseShell;
  ch->cb.channel_exec_request_function = refuseExec;
  ch->cb.channel_env_request_function = refuseEnv;
  ch->cb.channel_pty_request_function = refusePty;
  ch->cb.channel_pty_window_change_function = refuseWindowChange;
  ssh_callbacks_init(&ch->cb);
  ssh_set_channel_callbacks(ch->ch, &ch->cb);
  ssh_channel result = ch->ch;
  s->chans.push_back(std::move(ch));
  return result;
}

std::string sessionError(ssh_session s, std::string_view fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e && *e) return e;
  return std::string(fallback);
}

void finishChannel(chan& ch, const base::Status& why) {
  if (ch.done) return;
  ch.done = true;
  int status = ch.sub ? ch.sub->Finish(why) : (why ? 0 : 1);
  if (ch.sub) ssh_channel_request_send_exit_status(ch.ch, status);
  ssh_channel_send_eof(ch.ch);
  ssh_channel_close(ch.ch);
}

// Writes the channel's replies out; false when the channel or the whole
// connection (broken) failed meanwhile.
bool flush(session& s, chan& ch, bool& broken) {
  s.c->writeSince = steadyNanos();
  int rc = ssh_channel_write(ch.ch, ch.out.data(), static_cast<uint32_t>(ch.out.size()));
  s.c->writeSince = 0;
  ch.out.clear();
  if (rc != SSH_ERROR) return true;
  if (!ssh_is_connected(s.s)) {
    broken = true;
    return false;
  }
  finishChannel(ch, base::Fail(base::Error("the channel closed while a reply was sent")));
  ch.in.clear();
  return false;
}

// Reads what the channel holds, feeds it to the subsystem and writes the
// replies. Returns whether anything moved; false in broken when the
// connection itself failed.
bool pump(session& s, chan& ch, bool& broken) {
  bool moved = false;
  if (!ch.sub) {
    if (ssh_channel_is_eof(ch.ch) || ssh_channel_is_closed(ch.ch)) finishChannel(ch, base::Ok());
    return false;
  }
  while (ch.in.size() < kInputCap) {
    int n = readChannel(ch, std::min(kReadChunk, kInputCap - ch.in.size()));
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == SSH_ERROR && !ssh_is_connected(s.s)) {
      broken = true;
      return moved;
    }
    break;
  }
  size_t used = 0;
  for (;;) {
    auto n = ch.sub->Feed(std::string_view(ch.in).substr(used), ch.out);
    if (!n) {
      finishChannel(ch, base::Fail(n.error()));
      ch.in.clear();
      ch.out.clear();
      return true;
    }
    used += *n;
    if (!ch.out.empty()) {
      moved = true;
      if (!flush(s, ch, broken)) return moved;
    }
    // Nothing used: the next packet is not complete yet.
    if (*n == 0 || used >= ch.in.size()) break;
  }
  if (used > 0) ch.in.erase(0, used);
  if (moved) s.lastActive = steadyNanos();
  if (ssh_channel_is_eof(ch.ch) || ssh_channel_is_closed(ch.ch)) {
    // What is left over is a packet the client never finished.
    finishChannel(ch, ch.in.empty() ? base::Ok() : base::Fail(base::kErrUnexpectedEOF));
    ch.in.clear();
  }
  return moved;
}

}  // namespace

base::Status ParsePrivateKey(std::string_view text) {
  initLibrary();
  crypto::Secret form = LibsshForm(text);
  std::string z(form.view());
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(z.c_str(), nullptr, nullptr, nullptr, &key);
  crypto::Cleanse(z);
  if (rc != SSH_OK || key == nullptr) return base::Fail(base::Error("not a private key libssh can read"));
  ssh_key_free(key);
  return base::Ok();
}

base::Result<std::shared_ptr<Server>> Server::New(Options opts) {
  initLibrary();
  if (opts.HostKeys.empty()) return base::Fail(base::Error("ssh: no host key"));
  auto impl = std::make_unique<Impl>();
  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr) return base::Fail(base::Error("ssh: out of memory"));
  bool no = false;
  int quiet = SSH_LOG_NOLOG;
  ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet);
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_BANNER, opts.Version.c_str()) != SSH_OK) {
    return base::Fail(base::Error("ssh: identification"));
  }
  for (const auto& k : opts.HostKeys) {
    crypto::Secret form = LibsshForm(k.view());
    std::string z(form.view());
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(z.c_str(), nullptr, nullptr, nullptr, &key);
    crypto::Cleanse(z);
    if (rc != SSH_OK || key == nullptr) return base::Fail(base::Error("ssh: a host key libssh cannot read"));
    // The bind owns the key from here.
    if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
      ssh_key_free(key);
      return base::Fail(base::Error("ssh: host key refused"));
    }
  }
  impl->opts = std::move(opts);
  Impl* raw = impl.get();
  impl->watchdog = std::thread([raw] { raw->watch(); });
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

size_t Server::Open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

void Server::Shutdown() {
  std::lock_guard lock(impl_->mu);
  if (impl_->shuttingDown) return;
  impl_->shuttingDown = true;
  impl_->shutdownAt = steadyNanos();
  for (const auto& c : impl_->conns) c->closing = true;
  impl_->cv.notify_all();
}

namespace {

// Accepts the connection fd on s, runs the key exchange and waits for the
// client to sign in; ev gets the session's event loop once there is one.
base::Status signInSession(session& s, int fd, ssh_event& ev) {
  Server::Impl& srv = s.srv;
  connState& c = *s.c;
  int rc;
  {
    std::lock_guard lock(srv.bindMu);
    rc = ssh_bind_accept_fd(srv.bind, s.s, fd);
  }
  if (rc != SSH_OK) return base::Fail(base::Error("accept: " + sessionError(s.s, "failed")));
  s.cb.userdata = &s;
  s.cb.auth_password_function = onPassword;
  s.cb.auth_pubkey_function = onPublicKey;
  s.cb.auth_none_function = onNone;
  s.cb.channel_open_request_session_function = onSessionChannel;
  ssh_callbacks_init(&s.cb);
  ssh_set_server_callbacks(s.s, &s.cb);
  ssh_set_auth_methods(s.s, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
  if (ssh_handle_key_exchange(s.s) != SSH_OK) {
    return base::Fail(
        base::Error(c.WasCut() ? "handshake: deadline passed" : "handshake: " + sessionError(s.s, "failed")));
  }
  ev = ssh_event_new();
  ssh_event_add_session(ev, s.s);
  while (!s.authed) {
    if (s.failures >= srv.opts.MaxAuthTries) return base::Fail(base::Error("too many failed sign-in attempts"));
    if (c.closing) return base::Fail(base::Error("the server is shutting down"));
    if (s.unjudged) return base::Fail(base::Error("sign-in: could not be judged; the client was told to try again"));
    if (ssh_event_dopoll(ev, kPollMillis) == SSH_ERROR || !ssh_is_connected(s.s)) {
      if (s.unjudged) return base::Fail(base::Error("sign-in: could not be judged; the client was told to try again"));
      return base::Fail(base::Error(c.WasCut() ? "sign-in: deadline passed"
                                               : "sign-in: " + sessionError(s.s, "connection closed")));
    }
  }
  return base::Ok();
}

// Tells the handler the client got in, then moves the channels' data until
// the connection ends or is cut, idles out, or the server shuts down.
void serveSession(session& s, ssh_event ev) {
  connState& c = *s.c;
  c.handshakeUntil = 0;
  s.lastActive = steadyNanos();
  std::weak_ptr<connState> weak = s.c;
  const char* client = ssh_get_clientbanner(s.s);
  s.h.Established(ConnInfo{client ? client : "", [weak] {
                             if (auto cs = weak.lock()) cs->Cut();
                           }});
  int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(s.srv.opts.IdleTimeout).count();
  for (;;) {
    bool moved = false;
    bool broken = false;
    for (size_t i = 0; i < s.chans.size() && !broken; i++) {
      if (!s.chans[i]->done) moved |= pump(s, *s.chans[i], broken);
    }
    if (broken || !ssh_is_connected(s.s) || c.WasCut()) break;
    if (!moved) {
      if (c.closing) break;
      if (idle > 0 && steadyNanos() - s.lastActive > idle) break;
      if (ssh_event_dopoll(ev, kPollMillis) == SSH_ERROR) break;
    }
  }
}

// Ends the channels still open, unclean (the connection is gone or going),
// and frees the session and its event loop.
void closeSession(session& s, ssh_event ev) {
  for (auto& ch : s.chans) {
    if (!ch->done && ch->sub) {
      ch->done = true;
      (void)ch->sub->Finish(base::Fail(base::Error("the connection closed")));
    }
  }
  if (ev) ssh_event_free(ev);
  connState& c = *s.c;
  std::lock_guard lock(c.mu);
  if (s.s) {
    // Both free the session's channels.
    if (!c.cut && ssh_is_connected(s.s)) ssh_disconnect(s.s);
    ssh_free(s.s);
  }
  c.fd = -1;
}

}  // namespace

base::Status Server::Serve(int fd, std::string_view remote, Handler& h) {
  auto c = std::make_shared<connState>();
  c->fd = fd;
  c->handshakeUntil =
      steadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->opts.HandshakeTimeout).count();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) {
      ::close(fd);
      return base::Fail(base::Error("ssh: the server is shutting down"));
    }
    impl_->conns.insert(c);
  }
  session s(*impl_, h, c);
  s.s = ssh_new();
  ssh_event ev = nullptr;
  base::Status result = base::Ok();
  if (s.s == nullptr) {
    ::close(fd);
    result = base::Fail(base::Error("ssh: out of memory"));
  } else {
    result = signInSession(s, fd, ev);
  }
  if (result) serveSession(s, ev);
  closeSession(s, ev);
  {
    std::lock_guard lock(impl_->mu);
    impl_->conns.erase(c);
  }
  return result;
}

}  // namespace tavmo::ssh
