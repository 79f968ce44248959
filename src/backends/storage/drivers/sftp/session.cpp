#include "backends/storage/drivers/sftp/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/defer.h"
#include "base/strings.h"

namespace tavmo::storage::sftp {

struct Session::Impl {
  std::mutex mu;  // one libssh2 call at a time
  LIBSSH2_SESSION* ssh = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;

  // The last failure of the session as an error: the SFTP status when the
  // server answered one, else libssh2's own message.
  base::Error failure(std::string_view what, int rc) {
    char* msg = nullptr;
    int len = 0;
    int code = libssh2_session_last_error(ssh, &msg, &len, 0);
    if (rc == 0) rc = code;
    unsigned long status = 0;
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) status = libssh2_sftp_last_error(sftp);
    std::string text = status != 0 ? statusText(status) : std::string(msg != nullptr ? msg : "failure", len);
    return base::Errorf("{}: {}", what, text).WithPayload(SSHFailure{rc, status});
  }

  static std::string statusText(unsigned long st) {
    switch (st) {
      case 1: return "end of file (SSH_FX_EOF)";
      case kStatusNoSuchFile: return "file does not exist (SSH_FX_NO_SUCH_FILE)";
      case 3: return "permission denied (SSH_FX_PERMISSION_DENIED)";
      case 4: return "failure (SSH_FX_FAILURE)";
      case 5: return "bad message (SSH_FX_BAD_MESSAGE)";
      case 6: return "no connection (SSH_FX_NO_CONNECTION)";
      case kStatusConnectionLost: return "connection lost (SSH_FX_CONNECTION_LOST)";
      case 8: return "operation unsupported (SSH_FX_OP_UNSUPPORTED)";
      case kStatusNoSuchPath: return "file does not exist (SSH_FX_NO_SUCH_PATH)";
      case 11: return "file already exists (SSH_FX_FILE_ALREADY_EXISTS)";
      case 14: return "no space on file system (SSH_FX_NO_SPACE_ON_FILESYSTEM)";
      case 15: return "quota exceeded (SSH_FX_QUOTA_EXCEEDED)";
      case 18: return "directory not empty (SSH_FX_DIR_NOT_EMPTY)";
      case 19: return "not a directory (SSH_FX_NOT_A_DIRECTORY)";
      default: return "status " + std::to_string(st);
    }
  }
};

namespace {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// The socket paths libssh2 calls; they stamp the session's activity.
ssize_t onRecv(libssh2_socket_t sock, void* buf, size_t len, int flags, void** abstract) {
  ssize_t n = ::recv(sock, buf, len, flags);
  if (n < 0) return -errno;
  if (n > 0) static_cast<stall::Activity*>(*abstract)->Received();
  return n;
}
ssize_t onSend(libssh2_socket_t sock, const void* buf, size_t len, int flags, void** abstract) {
  ssize_t n = ::send(sock, buf, len, flags | MSG_NOSIGNAL);
  if (n < 0) return -errno;
  if (n > 0) static_cast<stall::Activity*>(*abstract)->Sent();
  return n;
}

Attrs attrsOf(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
  Attrs out;
  out.Name = std::move(name);
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.Size = static_cast<int64_t>(a.filesize);
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) out.Mode = static_cast<mode_t>(a.permissions);
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.Mtime = base::Time(std::chrono::seconds(a.mtime));
  return out;
}

// The key type a wire blob names (its first string).
std::string blobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (n == 0 || n > blob.size() - 4) return {};
  return std::string(blob.substr(4, n));
}

int knownHostKeyMask(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

base::Error refused(base::Error e) { return e.WithPayload(Refused{}); }

// Adds one line for a host seen for the first time, under a file lock.
base::Status appendKnownHost(const std::string& path, const std::string& patterns, std::string_view blob) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  ::flock(fd, LOCK_EX);
  std::string line = patterns + " " + blobType(blob) + " " + base::Base64Encode(blob) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return base::Fail(base::ErrnoError("write", path, n < 0 ? e : EIO));
  return base::Ok();
}

}  // namespace

bool SocketFailure(int code) {
  switch (code) {
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
      return true;
    default:
      return false;
  }
}

base::Result<PublicKey> ParsePublicKey(std::string_view line) {
  auto fields = base::Fields(line);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    auto blob = base::Base64Decode(fields[i + 1]);
    if (blob && !fields[i].empty() && blobType(*blob) == fields[i]) return PublicKey{std::string(fields[i]), *blob};
  }
  return base::Fail(base::Error("ssh: no key found"));
}

std::string KnownHostsAddress(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

base::Status PrepareKnownHosts(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::path made;
    for (const auto& part : p.parent_path()) {
      made /= part;
      if (std::filesystem::is_directory(made, ec)) continue;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir", made.string(), errno));
      }
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  ::close(fd);
  return base::Ok();
}

Session::Session() : im_(std::make_unique<Impl>()) {}

Session::~Session() {
  std::lock_guard lk(im_->mu);
  bool cut = act_ && act_->IsCut();
  if (im_->sftp != nullptr && !cut) libssh2_sftp_shutdown(im_->sftp);
  if (im_->ssh != nullptr) {
    if (!cut) libssh2_session_disconnect(im_->ssh, "closed");
    libssh2_session_free(im_->ssh);
  }
  if (act_) stall::CloseRaw(*act_);
}

void Session::close() {
  if (dead_.exchange(true)) return;
  act_->Cut();
}

base::Result<std::shared_ptr<Session>> Session::Open(int fd, const stall::ActivityPtr& act, const Login& login,
                                                     const std::string& remoteIP) {
  initOnce();
  std::shared_ptr<Session> s(new Session());
  s->act_ = act;
  Impl& im = *s->im_;
  std::lock_guard lk(im.mu);
  im.ssh = libssh2_session_init_ex(nullptr, nullptr, nullptr, act.get());
  if (im.ssh == nullptr) return base::Fail(base::Error("ssh: cannot make a session"));
  libssh2_session_callback_set(im.ssh, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&onRecv));
  libssh2_session_callback_set(im.ssh, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&onSend));
  libssh2_session_set_blocking(im.ssh, 1);
  if (int rc = libssh2_session_handshake(im.ssh, fd); rc != 0) return base::Fail(im.failure("ssh: handshake", rc));

  // The host key, before any credential is sent.
  size_t keyLen = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(im.ssh, &keyLen, &keyType);
  if (key == nullptr) return base::Fail(refused(base::Error("ssh: host key: the server sent none")));
  std::string_view blob(key, keyLen);
  const HostKeyCheck& check = login.Check;
  if (check.Insecure) {
    // Accepted as it stands.
  } else if (!base::TrimSpace(check.Pin).empty()) {
    auto pin = ParsePublicKey(check.Pin);
    if (!pin) return base::Fail(refused(base::Wrap(pin.error(), "host key: parse host_key")));
    if (pin->Blob != blob) {
      return base::Fail(refused(base::Errorf("ssh: host key mismatch: {} presented a {} key that is not the pinned one",
                                             KnownHostsAddress(login.Host, login.Port), blobType(blob))));
    }
  } else {
    LIBSSH2_KNOWNHOSTS* kh = libssh2_knownhost_init(im.ssh);
    if (kh == nullptr) return base::Fail(refused(base::Error("host key: knownhosts: cannot start")));
    base::Defer hold{[kh] { libssh2_knownhost_free(kh); }};
    if (libssh2_knownhost_readfile(kh, check.KnownHosts.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
      return base::Fail(refused(im.failure("host key: knownhosts: load " + check.KnownHosts, 0)));
    }
    int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownHostKeyMask(keyType);
    std::vector<std::string> names{login.Host};
    if (!remoteIP.empty() && remoteIP != login.Host) names.push_back(remoteIP);
    bool match = false, mismatch = false;
    for (const auto& n : names) {
      int r = libssh2_knownhost_checkp(kh, n.c_str(), login.Port, key, keyLen, mask, nullptr);
      if (r == LIBSSH2_KNOWNHOST_CHECK_MATCH) match = true;
      if (r == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || r == LIBSSH2_KNOWNHOST_CHECK_FAILURE) mismatch = true;
    }
    if (mismatch) {
      return base::Fail(refused(base::Errorf("ssh: knownhosts: key mismatch: {} presented a {} key other than the one "
                                             "recorded in {}",
                                             KnownHostsAddress(login.Host, login.Port), blobType(blob),
                                             check.KnownHosts)));
    }
    if (!match) {
      std::string patterns = KnownHostsAddress(login.Host, login.Port);
      if (names.size() > 1) patterns += "," + KnownHostsAddress(remoteIP, login.Port);
      if (auto a = appendKnownHost(check.KnownHosts, patterns, blob); !a) {
        return base::Fail(refused(base::Wrap(a.error(), "host key: knownhosts")));
      }
    }
  }

  // Credentials: the password first, then the key.
  std::vector<std::string> tried;
  bool in = false;
  if (!login.Password.empty()) {
    tried.push_back("password");
    int rc = libssh2_userauth_password_ex(im.ssh, login.User.data(), login.User.size(), login.Password.data(),
                                          login.Password.size(), nullptr);
    if (rc == 0) in = true;
    else if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_METHOD_NOT_SUPPORTED &&
             rc != LIBSSH2_ERROR_PASSWORD_EXPIRED)
      return base::Fail(im.failure("ssh: authenticate", rc));
  }
  if (!in && !login.KeyPEM.empty()) {
    tried.push_back("publickey");
    int rc = libssh2_userauth_publickey_frommemory(im.ssh, login.User.data(), login.User.size(), nullptr, 0,
                                                   login.KeyPEM.data(), login.KeyPEM.size(), nullptr);
    // Any failure that is neither the connection's nor the server's
    // refusal comes from reading the key.
    if (rc == 0) in = true;
    else if (SocketFailure(rc)) return base::Fail(im.failure("ssh: authenticate", rc));
    else if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED &&
             rc != LIBSSH2_ERROR_METHOD_NOT_SUPPORTED)
      return base::Fail(refused(im.failure("parse key", rc)));
  }
  if (!in) {
    return base::Fail(refused(base::Errorf("ssh: unable to authenticate as {}, attempted methods [{}]", login.User,
                                           base::Join(tried, " "))));
  }
  im.sftp = libssh2_sftp_init(im.ssh);
  if (im.sftp == nullptr) return base::Fail(im.failure("ssh: start sftp", 0));
  return s;
}

base::Result<std::vector<Attrs>> Session::ReadDir(const std::string& path) {
  Impl& im = *im_;
  LIBSSH2_SFTP_HANDLE* h = nullptr;
  {
    std::lock_guard lk(im.mu);
    h = libssh2_sftp_open_ex(im.sftp, path.data(), path.size(), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (h == nullptr) return base::Fail(im.failure("sftp: open dir " + path, 0));
  }
  std::vector<Attrs> out;
  std::string name(4096, '\0');
  for (;;) {
    std::lock_guard lk(im.mu);
    LIBSSH2_SFTP_ATTRIBUTES a{};
    int n = libssh2_sftp_readdir_ex(h, name.data(), name.size(), nullptr, 0, &a);
    if (n < 0) {
      auto e = im.failure("sftp: read dir " + path, n);
      libssh2_sftp_close_handle(h);
      return base::Fail(e);
    }
    if (n == 0) break;
    std::string entry(name.data(), n);
    if (entry == "." || entry == "..") continue;
    out.push_back(attrsOf(std::move(entry), a));
  }
  std::lock_guard lk(im.mu);
  libssh2_sftp_close_handle(h);
  return out;
}

base::Result<Attrs> Session::Stat(const std::string& path) {
  std::lock_guard lk(im_->mu);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (int rc = libssh2_sftp_stat_ex(im_->sftp, path.data(), path.size(), LIBSSH2_SFTP_STAT, &a); rc != 0) {
    return base::Fail(im_->failure("sftp: stat " + path, rc));
  }
  return attrsOf(base::PathBase(path), a);
}

base::Result<Attrs> Session::Lstat(const std::string& path) {
  std::lock_guard lk(im_->mu);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (int rc = libssh2_sftp_stat_ex(im_->sftp, path.data(), path.size(), LIBSSH2_SFTP_LSTAT, &a); rc != 0) {
    return base::Fail(im_->failure("sftp: lstat " + path, rc));
  }
  return attrsOf(base::PathBase(path), a);
}

base::Result<VFS> Session::StatVFS(const std::string& path) {
  std::lock_guard lk(im_->mu);
  LIBSSH2_SFTP_STATVFS st{};
  if (int rc = libssh2_sftp_statvfs(im_->sftp, path.data(), path.size(), &st); rc != 0) {
    return base::Fail(im_->failure("sftp: statvfs " + path, rc));
  }
  return VFS{st.f_frsize, st.f_bsize, st.f_blocks, st.f_bfree, st.f_bavail, st.f_fsid};
}

base::Result<std::unique_ptr<File>> Session::OpenRead(const std::string& path) {
  std::lock_guard lk(im_->mu);
  auto* h = libssh2_sftp_open_ex(im_->sftp, path.data(), path.size(), LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return base::Fail(im_->failure("sftp: open " + path, 0));
  return std::unique_ptr<File>(new File(shared_from_this(), h, path));
}

base::Result<std::unique_ptr<File>> Session::Create(const std::string& path) {
  std::lock_guard lk(im_->mu);
  auto* h = libssh2_sftp_open_ex(im_->sftp, path.data(), path.size(),
                                 LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                 LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return base::Fail(im_->failure("sftp: create " + path, 0));
  return std::unique_ptr<File>(new File(shared_from_this(), h, path));
}

base::Status Session::Mkdir(const std::string& path) {
  std::lock_guard lk(im_->mu);
  if (int rc = libssh2_sftp_mkdir_ex(im_->sftp, path.data(), path.size(), 0755); rc != 0) {
    return base::Fail(im_->failure("sftp: mkdir " + path, rc));
  }
  return base::Ok();
}

base::Status Session::MkdirAll(const std::string& path) {
  if (auto st = Stat(path)) {
    if (S_ISDIR(st->Mode)) return base::Ok();
    return base::Fail(base::Errorf("sftp: mkdir {}: not a directory", path));
  }
  std::string parent = base::PathDir(path);
  if (parent != path && parent != "/" && parent != ".") TRY(MkdirAll(parent));
  auto made = Mkdir(path);
  if (made) return made;
  if (auto st = Stat(path); st && S_ISDIR(st->Mode)) return base::Ok();
  return made;
}

base::Status Session::SetTimes(const std::string& path, base::Time t) {
  std::lock_guard lk(im_->mu);
  LIBSSH2_SFTP_ATTRIBUTES a{};
  a.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  a.atime = a.mtime = static_cast<unsigned long>(secs < 0 ? 0 : secs);
  if (int rc = libssh2_sftp_stat_ex(im_->sftp, path.data(), path.size(), LIBSSH2_SFTP_SETSTAT, &a); rc != 0) {
    return base::Fail(im_->failure("sftp: setstat " + path, rc));
  }
  return base::Ok();
}

base::Status Session::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lk(im_->mu);
  // The plain rename request: flags beyond it ask for an extension.
  if (int rc = libssh2_sftp_rename_ex(im_->sftp, from.data(), from.size(), to.data(), to.size(), 0); rc != 0) {
    return base::Fail(im_->failure("sftp: rename " + from, rc));
  }
  return base::Ok();
}

base::Status Session::Remove(const std::string& path) {
  std::lock_guard lk(im_->mu);
  if (int rc = libssh2_sftp_unlink_ex(im_->sftp, path.data(), path.size()); rc != 0) {
    return base::Fail(im_->failure("sftp: remove " + path, rc));
  }
  return base::Ok();
}

base::Status Session::Rmdir(const std::string& path) {
  std::lock_guard lk(im_->mu);
  if (int rc = libssh2_sftp_rmdir_ex(im_->sftp, path.data(), path.size()); rc != 0) {
    return base::Fail(im_->failure("sftp: rmdir " + path, rc));
  }
  return base::Ok();
}

File::~File() { (void)Close(); }

base::Result<size_t> File::Read(char* buf, size_t n) {
  if (h_ == nullptr) return base::Fail(base::Error("sftp: read of a closed file"));
  std::lock_guard lk(s_->im_->mu);
  ssize_t got = libssh2_sftp_read(static_cast<LIBSSH2_SFTP_HANDLE*>(h_), buf, n);
  if (got < 0) return base::Fail(s_->im_->failure("sftp: read " + path_, static_cast<int>(got)));
  return static_cast<size_t>(got);
}

base::Status File::Write(std::string_view data) {
  if (h_ == nullptr) return base::Fail(base::Error("sftp: write to a closed file"));
  while (!data.empty()) {
    std::lock_guard lk(s_->im_->mu);
    ssize_t put = libssh2_sftp_write(static_cast<LIBSSH2_SFTP_HANDLE*>(h_), data.data(), data.size());
    if (put < 0) return base::Fail(s_->im_->failure("sftp: write " + path_, static_cast<int>(put)));
    data.remove_prefix(static_cast<size_t>(put));
  }
  return base::Ok();
}

void File::Seek(uint64_t offset) {
  std::lock_guard lk(s_->im_->mu);
  libssh2_sftp_seek64(static_cast<LIBSSH2_SFTP_HANDLE*>(h_), offset);
}

base::Status File::Close() {
  if (h_ == nullptr) return base::Ok();
  auto* h = static_cast<LIBSSH2_SFTP_HANDLE*>(std::exchange(h_, nullptr));
  std::lock_guard lk(s_->im_->mu);
  if (int rc = libssh2_sftp_close_handle(h); rc != 0) return base::Fail(s_->im_->failure("sftp: close " + path_, rc));
  return base::Ok();
}

}  // namespace tavmo::storage::sftp
