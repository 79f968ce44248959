#include "lib/ftp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/sigpipe.h"
#include "base/strings.h"
#include "lib/ftp/command.h"
#include "lib/ftp/conn.h"
#include "lib/ftp/tls.h"
#include "lib/tcp/tcp.h"

namespace tavmo::ftp {

namespace {

constexpr size_t kChunk = 256 * 1024;

const base::Sentinel errLineTooLong{"ftp: command line too long"};

class session;

// A socket address's host and port; v4-mapped addresses read as IPv4.
struct endpoint {
  std::string host;
  int port = 0;
  bool v4 = false;
};

endpoint endpointOf(const sockaddr_storage& ss) {
  endpoint e;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      e.v4 = true;
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.port = ntohs(a->sin_port);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    e.v4 = true;
  }
  e.host = buf;
  return e;
}

// The reply text of an error: one line.
std::string errText(const base::Error& err) {
  std::string s = err.message();
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return s;
}

int errCode(const base::Error& err) {
  if (base::Is(err, ErrFileNameNotAllowed)) return 553;
  if (base::Is(err, ErrNoSpace)) return 552;
  if (base::Is(err, ErrUnavailable)) return 421;
  return 550;
}

// The reply of a transfer that did not end well: what the error is when
// the file system named it (a refusal is 550), else "failed" (426 while
// the data flowed, 451 for the storing that followed).
int transferCode(const base::Error& err, int otherwise) {
  if (base::Is(err, ErrPermission)) return 550;
  int code = errCode(err);
  return code == 550 ? otherwise : code;
}

}  // namespace

struct Server::impl {
  Driver& drv;
  Options opt;
  Settings settings;

  mutable std::mutex mu;
  std::unique_ptr<tcp::Listener> ln;
  bool closed = false;
  std::set<session*> sessions;
  int running = 0;
  std::condition_variable cv;
  std::atomic<uint32_t> nextID{1};
  base::Time lastRefusalLog;

  impl(Driver& d, Options o) : drv(d), opt(std::move(o)) {}
};

namespace {

class session final : public Client {
 public:
  session(Server::impl& srv, int fd, std::string remote, std::string host)
      : srv_(srv),
        ctrl_(fd),
        remote_(std::move(remote)),
        host_(std::move(host)),
        id_(srv.nextID.fetch_add(1)),
        cut_(std::make_shared<cutSwitch>()) {
    cut_->set(cutSwitch::kControl, fd);
    req_ = srv.settings.TLS;
  }
  ~session() override {
    closePassive();
    cut_->gone();
  }

  void run();

  // Client.
  uint32_t ID() const override { return id_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string ClientVersion() const override {
    std::lock_guard lock(mu_);
    return version_;
  }
  bool HasTLSForControl() const override { return ctrl_.tls(); }
  std::any Extra() const override {
    std::lock_guard lock(mu_);
    return extra_;
  }
  void SetExtra(std::any v) override {
    std::lock_guard lock(mu_);
    extra_ = std::move(v);
  }
  base::Status SetTLSRequirement(TLSRequirement r) override {
    req_ = r;
    return base::Ok();
  }
  void Close() override { cut_->cut(); }
  std::function<void()> Closer() override {
    return [c = cut_] { c->cut(); };
  }

 private:
  // ---- the control connection ----
  base::Status reply(int code, std::string_view text) {
    return ctrl_.write(fmt::format("{} {}\r\n", code, text), after(srv_.opt.IOTimeout));
  }
  base::Status replyLines(int code, std::string_view first, const std::vector<std::string>& lines,
                          std::string_view last) {
    std::string out = fmt::format("{}-{}\r\n", code, first);
    for (const auto& l : lines) out += " " + l + "\r\n";
    out += fmt::format("{} {}\r\n", code, last);
    return ctrl_.write(out, after(srv_.opt.IOTimeout));
  }
  // The next command line; ErrTimeout when the client stays idle.
  base::Result<std::string> readLine(deadline dl);

  // ---- commands ----
  bool dispatch(const Command& c);
  bool signIn(const Command& c);
  bool authTLS(const Command& c);
  bool transfer(const Command& c);
  bool listing(const Command& c);
  bool fileCommand(const Command& c);
  std::string abs(std::string_view arg) const;
  bool fail(const base::Error& err) {
    auto st = reply(errCode(err), errText(err));
    return static_cast<bool>(st);
  }

  // ---- passive data connections ----
  bool passive(bool extended);
  void closePassive();
  // The data connection of a transfer, its 150 sent; replies and false
  // when there is none.
  std::unique_ptr<sock> openData(bool& keep);
  // Between two blocks of a transfer: whether the client asked to abort.
  bool abortAsked();

  Server::impl& srv_;
  sock ctrl_;
  std::string remote_;
  std::string host_;
  uint32_t id_;
  std::shared_ptr<cutSwitch> cut_;
  LineReader lines_;
  std::deque<std::string> pending_;  // commands read during a transfer

  mutable std::mutex mu_;
  std::string version_;
  std::any extra_;
  std::atomic<TLSRequirement> req_{TLSRequirement::Mandatory};

  std::string user_;
  bool haveUser_ = false;
  std::unique_ptr<FileSystem> fs_;
  std::string cwd_ = "/";
  int64_t rest_ = 0;
  std::optional<std::string> renameFrom_;
  bool protP_ = false;
  int pasvFD_ = -1;
  // Binds the TLS sessions of this control connection and its data
  // connections.
  const tlsBinding tls_ = tlsBinding::make();
};

std::string session::abs(std::string_view arg) const {
  if (arg.empty()) return cwd_;
  std::string p = arg.front() == '/' ? std::string(arg) : cwd_ + "/" + std::string(arg);
  std::string clean = base::CleanPath(p);
  if (clean.empty() || clean == ".") return "/";
  return clean;
}

base::Result<std::string> session::readLine(deadline dl) {
  char buf[4096];
  for (;;) {
    std::string line;
    switch (lines_.Next(line)) {
      case LineReader::kLine: return line;
      case LineReader::kTooLong: return base::Fail(base::Error(errLineTooLong));
      case LineReader::kNeedMore: break;
    }
    auto n = TRY(ctrl_.read(buf, sizeof buf, dl));
    if (n == 0) return base::Fail(base::Error(base::kErrUnexpectedEOF));
    lines_.Feed(std::string_view(buf, n));
  }
}

void session::run() {
  std::string greeting = srv_.drv.ClientConnected(*this);
  if (reply(220, greeting.empty() ? "ready" : greeting)) {
    for (;;) {
      std::string line;
      if (!pending_.empty()) {
        line = std::move(pending_.front());
        pending_.pop_front();
      } else {
        auto got = readLine(after(std::chrono::seconds(std::max(srv_.settings.IdleTimeout, 1))));
        if (!got) {
          if (base::Is(got.error(), ErrTimeout)) {
            (void)reply(421, "Timeout: closing the control connection");
          } else if (base::Is(got.error(), errLineTooLong)) {
            (void)reply(500, "Command line too long");
          }
          break;
        }
        line = std::move(*got);
      }
      if (cut_->isCut()) break;
      if (!dispatch(ParseCommand(line))) break;
    }
  }
  if (ctrl_.tls()) ctrl_.closeTLS(after(std::chrono::seconds(1)));
  fs_.reset();
  srv_.drv.ClientDisconnected(*this);
}

bool session::dispatch(const Command& c) {
  const std::string& v = c.Verb;
  if (v == "USER" || v == "PASS") return signIn(c);
  if (v == "AUTH") return authTLS(c);
  if (v == "QUIT") {
    (void)reply(221, "Goodbye");
    return false;
  }
  if (v == "NOOP") return static_cast<bool>(reply(200, "OK"));
  if (v == "SYST") return static_cast<bool>(reply(215, "UNIX Type: L8"));
  if (v == "FEAT") {
    return static_cast<bool>(replyLines(211, "Features:",
                                        {"AUTH TLS", "PBSZ", "PROT", "EPSV", "PASV", "SIZE", "MDTM", "MFMT",
                                         "REST STREAM", "MLST type*;size*;modify*;perm*;", "UTF8", "AVBL", "CLNT"},
                                        "End"));
  }
  if (v == "OPTS") {
    std::string arg = base::ToUpper(c.Arg);
    if (arg == "UTF8 ON" || arg == "UTF8") return static_cast<bool>(reply(200, "UTF8 mode is always on"));
    if (arg.starts_with("MLST")) return static_cast<bool>(reply(200, "MLST OPTS type;size;modify;perm;"));
    return static_cast<bool>(reply(501, "Option not understood"));
  }
  if (v == "CLNT") {
    std::lock_guard lock(mu_);
    version_ = c.Arg.substr(0, 256);
  }
  if (v == "CLNT") return static_cast<bool>(reply(200, "OK"));
  if (v == "HELP") return static_cast<bool>(reply(214, "See FEAT for the extensions"));
  if (v == "PBSZ" || v == "PROT") {
    if (!ctrl_.tls()) return static_cast<bool>(reply(503, v + " needs a TLS control connection (AUTH TLS)"));
    if (v == "PBSZ") return static_cast<bool>(reply(200, "PBSZ=0"));
    std::string level = base::ToUpper(c.Arg);
    if (level == "P" || level == "C") {
      protP_ = level == "P";
      return static_cast<bool>(reply(200, "Protection level set to " + level));
    }
    if (level == "S" || level == "E") return static_cast<bool>(reply(536, "Protection level not supported"));
    return static_cast<bool>(reply(504, "Unknown protection level"));
  }
  if (v == "CCC") return static_cast<bool>(reply(534, "The control connection stays protected"));
  if (!fs_) return static_cast<bool>(reply(530, "Please login with USER and PASS"));

  if (v == "TYPE") {
    std::string t = base::ToUpper(c.Arg);
    if (t == "I" || t == "A" || t == "A N" || t == "L 8" || t == "L8") {
      return static_cast<bool>(reply(200, "Type set to " + t));
    }
    return static_cast<bool>(reply(504, "Type not supported"));
  }
  if (v == "MODE") {
    return static_cast<bool>(base::ToUpper(c.Arg) == "S" ? reply(200, "Mode S") : reply(504, "Only stream mode"));
  }
  if (v == "STRU") {
    return static_cast<bool>(base::ToUpper(c.Arg) == "F" ? reply(200, "Structure F")
                                                         : reply(504, "Only file structure"));
  }
  if (v == "PWD" || v == "XPWD") return static_cast<bool>(reply(257, QuotePath(cwd_) + " is the current directory"));
  if (v == "CWD" || v == "XCWD" || v == "CDUP" || v == "XCUP") {
    std::string to = (v == "CDUP" || v == "XCUP") ? abs("..") : abs(c.Arg);
    auto fi = fs_->Stat(to);
    if (!fi) return fail(fi.error());
    if (!fi->Dir) return static_cast<bool>(reply(550, "Not a directory"));
    cwd_ = to;
    return static_cast<bool>(reply(250, "Directory changed to " + to));
  }
  if (v == "PASV") return passive(false);
  if (v == "EPSV") {
    std::string arg = base::ToUpper(c.Arg);
    if (arg == "ALL") return static_cast<bool>(reply(200, "EPSV ALL accepted"));
    if (!arg.empty() && arg != "1" && arg != "2") return static_cast<bool>(reply(522, "Network protocol not supported, use (1,2)"));
    return passive(true);
  }
  if (v == "PORT" || v == "EPRT" || v == "LPRT") {
    return static_cast<bool>(reply(502, "Active mode is disabled; use PASV or EPSV"));
  }
  if (v == "SITE") return static_cast<bool>(reply(502, "SITE is disabled"));
  if (v == "REST") {
    int64_t off = -1;
    auto [p, ec] = std::from_chars(c.Arg.data(), c.Arg.data() + c.Arg.size(), off);
    if (ec != std::errc() || p != c.Arg.data() + c.Arg.size() || off < 0) {
      return static_cast<bool>(reply(501, "REST needs a byte offset"));
    }
    rest_ = off;
    return static_cast<bool>(reply(350, fmt::format("Restarting at {}. Send STOR or RETR", off)));
  }
  if (v == "ALLO") return static_cast<bool>(reply(202, "No storage allocation necessary"));
  if (v == "ABOR") return static_cast<bool>(reply(225, "No transfer to abort"));
  if (v == "RETR" || v == "STOR" || v == "APPE") return transfer(c);
  if (v == "LIST" || v == "NLST" || v == "MLSD") return listing(c);
  return fileCommand(c);
}

bool session::signIn(const Command& c) {
  if (fs_) return static_cast<bool>(reply(503, "Already signed in"));
  if (c.Verb == "USER") {
    user_ = c.Arg;
    haveUser_ = false;
    if (auto st = srv_.drv.PreAuthUser(*this, user_); !st) return static_cast<bool>(reply(530, errText(st.error())));
    if (req_ == TLSRequirement::Mandatory && !ctrl_.tls()) {
      // Permanent (530, as a wrong password is), so clients stop instead
      // of retrying what can never succeed; the sentence says what to do.
      (void)reply(530, "TLS is required: this server signs in over FTPS only (AUTH TLS before USER)");
      return false;
    }
    if (ctrl_.tls()) {
      const char* sni = SSL_get_servername(ctrl_.ssl(), TLSEXT_NAMETYPE_host_name);
      if (auto st = srv_.drv.VerifyConnection(*this, user_, sni ? sni : ""); !st) {
        return static_cast<bool>(reply(530, errText(st.error())));
      }
    }
    haveUser_ = true;
    return static_cast<bool>(reply(331, "User name okay, need password"));
  }
  if (!haveUser_) return static_cast<bool>(reply(503, "Login with USER first"));
  std::string password = c.Arg;
  auto fs = srv_.drv.AuthUser(*this, user_, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!fs || !*fs) {
    if (!fs && base::Is(fs.error(), ErrUnavailable)) {
      (void)reply(421, errText(fs.error()));
      return false;
    }
    (void)reply(530, !fs && base::Is(fs.error(), ErrToldRefusal) ? errText(fs.error()) : "Authentication failed");
    return false;
  }
  fs_ = std::move(*fs);
  return static_cast<bool>(reply(230, "Password ok, continue"));
}

bool session::authTLS(const Command& c) {
  std::string mech = base::ToUpper(c.Arg);
  if (mech != "TLS" && mech != "TLS-C" && mech != "SSL" && mech != "TLS-P") {
    return static_cast<bool>(reply(504, "AUTH TLS is the only mechanism"));
  }
  if (ctrl_.tls()) return static_cast<bool>(reply(503, "Already using TLS"));
  auto cfg = srv_.drv.GetTLSConfig();
  if (!cfg) return static_cast<bool>(reply(431, "TLS is not available"));
  if (!reply(234, "AUTH " + mech + " successful")) return false;
  // Anything sent after the command in the clear is not taken as commands.
  lines_ = LineReader();
  if (!ctrl_.handshake(cfg->native(), tls_, after(srv_.opt.IOTimeout))) return false;
  if (mech == "SSL" || mech == "TLS-P") protP_ = true;
  return true;
}

// ---- passive connections ---------------------------------------------------------------

void session::closePassive() {
  if (pasvFD_ < 0) return;
  cut_->clear(cutSwitch::kPassive);
  ::close(pasvFD_);
  pasvFD_ = -1;
}

bool session::passive(bool extended) {
  closePassive();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(ctrl_.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return static_cast<bool>(reply(425, "Cannot open a passive connection"));
  }
  endpoint self = endpointOf(local);
  std::string advertise = srv_.settings.PublicHost.empty() ? self.host : srv_.settings.PublicHost;
  if (!extended && srv_.settings.PublicHost.empty() && !self.v4) {
    return static_cast<bool>(reply(425, "PASV needs IPv4; use EPSV"));
  }
  int lo = srv_.settings.PassivePortMin, hi = srv_.settings.PassivePortMax;
  if (lo <= 0 || hi < lo || hi > 65535) lo = hi = 0;
  int span = hi - lo + 1;
  // A device read per passive connection: an engine kept per thread would
  // sit in every thread's storage of the process.
  std::random_device rd;
  int start = lo > 0 ? std::uniform_int_distribution<int>(0, span - 1)(rd) : 0;
  int fd = -1;
  int bound = 0;
  for (int i = 0; i < (lo > 0 ? span : 1); ++i) {
    int port = lo > 0 ? lo + (start + i) % span : 0;
    sockaddr_storage at = local;
    if (at.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&at)->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in*>(&at)->sin_port = htons(static_cast<uint16_t>(port));
    }
    fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(fd, 4) == 0) {
      sockaddr_storage got{};
      socklen_t gl = sizeof got;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
      bound = endpointOf(got).port;
      break;
    }
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return static_cast<bool>(reply(425, "No passive port is free"));
  pasvFD_ = fd;
  cut_->set(cutSwitch::kPassive, fd);
  if (extended) return static_cast<bool>(reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", bound)));
  in_addr a{};
  if (::inet_pton(AF_INET, advertise.c_str(), &a) != 1) {
    closePassive();
    return static_cast<bool>(reply(425, "No IPv4 address to advertise; use EPSV"));
  }
  auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return static_cast<bool>(reply(227, fmt::format("Entering Passive Mode ({},{},{},{},{},{})", b[0], b[1], b[2], b[3],
                                                  bound >> 8, bound & 0xff)));
}

std::unique_ptr<sock> session::openData(bool& keep) {
  keep = true;
  if (pasvFD_ < 0) {
    keep = static_cast<bool>(reply(425, "Use PASV or EPSV first"));
    return nullptr;
  }
  if (req_ == TLSRequirement::Mandatory && !protP_) {
    closePassive();
    keep = static_cast<bool>(reply(521, "Data connections must be protected (PROT P)"));
    return nullptr;
  }
  // One connection per passive port, from the control connection's host.
  deadline dl = after(srv_.opt.AcceptTimeout);
  int fd = -1;
  while (fd < 0) {
    if (!waitFD(pasvFD_, POLLIN, dl) || cut_->isCut()) break;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int got = ::accept4(pasvFD_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (endpointOf(peer).host != host_) {
      srv_.opt.Log.Warn("ftp: refused a data connection from another host",
                        {{"remote", host_}, {"from", endpointOf(peer).host}});
      ::close(got);
      continue;
    }
    fd = got;
  }
  closePassive();
  if (fd < 0) {
    keep = static_cast<bool>(reply(425, "No data connection"));
    return nullptr;
  }
  auto data = std::make_unique<sock>(fd);
  cut_->set(cutSwitch::kData, fd);
  if (!reply(150, "Opening data connection")) {
    cut_->clear(cutSwitch::kData);
    keep = false;
    return nullptr;
  }
  if (protP_) {
    auto cfg = srv_.drv.GetTLSConfig();
    if (!cfg || !data->handshake(cfg->native(), tls_, after(srv_.opt.IOTimeout))) {
      cut_->clear(cutSwitch::kData);
      keep = static_cast<bool>(reply(522, "TLS negotiation failed on the data connection"));
      return nullptr;
    }
  }
  return data;
}

bool session::abortAsked() {
  if (!ctrl_.readable()) return false;
  auto line = readLine(after(srv_.opt.IOTimeout));
  if (!line) return true;
  Command c = ParseCommand(*line);
  if (c.Verb == "ABOR") return true;
  pending_.push_back(std::move(*line));
  return false;
}

// ---- transfers -------------------------------------------------------------------------

bool session::transfer(const Command& c) {
  std::string path = abs(c.Arg);
  int64_t offset = rest_;
  rest_ = 0;
  int flags = O_RDONLY;
  if (c.Verb == "STOR") flags = O_WRONLY | O_CREAT | (offset > 0 ? 0 : O_TRUNC);
  if (c.Verb == "APPE") {
    flags = O_WRONLY | O_CREAT | O_APPEND;
    offset = 0;
  }
  if (c.Arg.empty()) return static_cast<bool>(reply(501, c.Verb + " needs a file name"));
  if (pasvFD_ < 0) return static_cast<bool>(reply(425, "Use PASV or EPSV first"));
  auto h = fs_->GetHandle(path, flags, offset);
  if (!h) {
    closePassive();
    return fail(h.error());
  }
  if (offset > 0) {
    if (auto sk = (*h)->Seek(offset, 0); !sk) {
      (void)(*h)->Close();
      closePassive();
      return fail(sk.error());
    }
  }
  bool keep = true;
  auto data = openData(keep);
  if (!data) {
    if (flags != O_RDONLY) (*h)->TransferError(base::Error("ftp: no data connection"));
    (void)(*h)->Close();
    return keep;
  }
  std::string buf(kChunk, '\0');
  std::optional<base::Error> failed;
  bool aborted = false;
  if (flags == O_RDONLY) {
    for (;;) {
      auto n = (*h)->Read(buf.data(), buf.size());
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      if (auto st = data->write(std::string_view(buf.data(), *n), after(srv_.opt.IOTimeout)); !st) {
        failed = st.error();
        break;
      }
      if (abortAsked()) {
        aborted = true;
        break;
      }
    }
    if (!failed && !aborted) data->closeTLS(after(srv_.opt.IOTimeout));
  } else {
    for (;;) {
      auto n = data->read(buf.data(), buf.size(), after(srv_.opt.IOTimeout));
      if (!n) {
        failed = n.error();
        (*h)->TransferError(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = (*h)->Write(std::string_view(buf.data(), *n)); !st) {
        failed = st.error();
        break;
      }
      if (abortAsked()) {
        aborted = true;
        (*h)->TransferError(base::Error("ftp: transfer aborted"));
        break;
      }
    }
    if (!failed && !aborted) data->closeTLS(after(std::chrono::seconds(5)));
  }
  cut_->clear(cutSwitch::kData);
  data.reset();
  auto closed = (*h)->Close();
  if (aborted) {
    if (!reply(426, "Transfer aborted")) return false;
    return static_cast<bool>(reply(226, "ABOR successful"));
  }
  if (failed) {
    int code = transferCode(*failed, 426);
    return static_cast<bool>(reply(code, code == 426 ? "Transfer failed: " + errText(*failed) : errText(*failed)));
  }
  if (!closed) return static_cast<bool>(reply(transferCode(closed.error(), 451), errText(closed.error())));
  return static_cast<bool>(reply(226, "Transfer complete"));
}

bool session::listing(const Command& c) {
  // LIST takes "ls" options before the path; they change nothing here.
  std::string_view arg = c.Arg;
  while (c.Verb != "MLSD" && arg.starts_with('-')) {
    size_t sp = arg.find(' ');
    arg = sp == std::string_view::npos ? std::string_view() : arg.substr(sp + 1);
  }
  std::string path = abs(arg);
  std::vector<FileInfo> entries;
  auto fi = fs_->Stat(path);
  if (!fi) {
    closePassive();
    return fail(fi.error());
  }
  if (fi->Dir) {
    auto all = fs_->ReadDir(path);
    if (!all) {
      closePassive();
      return fail(all.error());
    }
    entries = std::move(*all);
  } else if (c.Verb == "MLSD") {
    closePassive();
    return static_cast<bool>(reply(501, "Not a directory"));
  } else {
    entries.push_back(*fi);
  }
  std::string out;
  base::Time now = base::Now();
  for (const auto& e : entries) {
    if (c.Verb == "NLST") {
      out += e.Name;
    } else if (c.Verb == "MLSD") {
      out += Facts(e);
    } else {
      out += ListLine(e, now);
    }
    out += "\r\n";
  }
  bool keep = true;
  auto data = openData(keep);
  if (!data) return keep;
  auto st = data->write(out, after(srv_.opt.IOTimeout));
  if (st) data->closeTLS(after(srv_.opt.IOTimeout));
  cut_->clear(cutSwitch::kData);
  data.reset();
  if (!st) return static_cast<bool>(reply(426, "Transfer failed: " + errText(st.error())));
  return static_cast<bool>(reply(226, "Transfer complete"));
}

// ---- commands on the control connection ----------------------------------------------

bool session::fileCommand(const Command& c) {
  const std::string& v = c.Verb;
  if (v != "RNTO") renameFrom_.reset();
  if (v == "SIZE") {
    auto fi = fs_->Stat(abs(c.Arg));
    if (!fi) return fail(fi.error());
    if (fi->Dir) return static_cast<bool>(reply(550, "Not a regular file"));
    return static_cast<bool>(reply(213, std::to_string(fi->Size)));
  }
  if (v == "MDTM" || v == "MFMT") {
    std::string_view arg = c.Arg;
    std::optional<base::Time> t;
    size_t sp = arg.find(' ');
    if (sp != std::string_view::npos) t = ParseTime(arg.substr(0, sp));
    if (v == "MFMT" && !t) return static_cast<bool>(reply(501, "MFMT needs a time and a path"));
    if (t) {
      std::string path = abs(arg.substr(sp + 1));
      if (auto st = fs_->Chtimes(path, *t); !st) return fail(st.error());
      if (v == "MDTM") return static_cast<bool>(reply(213, FormatTime(*t)));
      return static_cast<bool>(reply(213, fmt::format("Modify={}; {}", FormatTime(*t), path)));
    }
    auto fi = fs_->Stat(abs(arg));
    if (!fi) return fail(fi.error());
    return static_cast<bool>(reply(213, FormatTime(fi->ModTime)));
  }
  if (v == "MLST") {
    std::string path = abs(c.Arg);
    auto fi = fs_->Stat(path);
    if (!fi) return fail(fi.error());
    FileInfo named = *fi;
    named.Name = path;
    return static_cast<bool>(replyLines(250, "Listing " + path, {Facts(named)}, "End"));
  }
  if (v == "AVBL") {
    auto n = fs_->GetAvailableSpace(abs(c.Arg));
    if (!n) return fail(n.error());
    return static_cast<bool>(reply(213, std::to_string(*n)));
  }
  if (v == "MKD" || v == "XMKD") {
    std::string path = abs(c.Arg);
    if (auto st = fs_->Mkdir(path); !st) return fail(st.error());
    return static_cast<bool>(reply(257, QuotePath(path) + " created"));
  }
  if (v == "RMD" || v == "XRMD") {
    if (auto st = fs_->RemoveDir(abs(c.Arg)); !st) return fail(st.error());
    return static_cast<bool>(reply(250, "Directory removed"));
  }
  if (v == "DELE") {
    if (auto st = fs_->Remove(abs(c.Arg)); !st) return fail(st.error());
    return static_cast<bool>(reply(250, "File removed"));
  }
  if (v == "RNFR") {
    std::string path = abs(c.Arg);
    auto fi = fs_->Stat(path);
    if (!fi) return fail(fi.error());
    renameFrom_ = path;
    return static_cast<bool>(reply(350, "Ready for RNTO"));
  }
  if (v == "RNTO") {
    if (!renameFrom_) return static_cast<bool>(reply(503, "RNFR first"));
    std::string from = std::move(*renameFrom_);
    renameFrom_.reset();
    if (auto st = fs_->Rename(from, abs(c.Arg)); !st) return fail(st.error());
    return static_cast<bool>(reply(250, "Renamed"));
  }
  if (v == "STAT") {
    if (c.Arg.empty()) {
      return static_cast<bool>(replyLines(211, "Status", {"Connected from " + host_, "Current directory " + cwd_},
                                          "End"));
    }
    std::string path = abs(c.Arg);
    auto fi = fs_->Stat(path);
    if (!fi) return fail(fi.error());
    std::vector<FileInfo> entries;
    if (fi->Dir) {
      auto all = fs_->ReadDir(path);
      if (!all) return fail(all.error());
      entries = std::move(*all);
    } else {
      entries.push_back(*fi);
    }
    std::vector<std::string> lines;
    base::Time now = base::Now();
    for (const auto& e : entries) lines.push_back(ListLine(e, now));
    return static_cast<bool>(replyLines(213, "Status of " + path, lines, "End"));
  }
  return static_cast<bool>(reply(500, "Unknown command"));
}

}  // namespace

// ---- the server ----------------------------------------------------------------------------

std::unique_ptr<Server> Server::New(Driver& d, Options o) {
  return std::unique_ptr<Server>(new Server(std::make_shared<impl>(d, std::move(o))));
}

Server::Server(std::shared_ptr<impl> p) : p_(std::move(p)) {}

Server::~Server() { Close(); }

std::string Server::Addr() const {
  std::lock_guard lock(p_->mu);
  return p_->ln ? p_->ln->Addr() : std::string();
}

base::Status Server::Listen() {
  auto s = TRY(p_->drv.GetSettings());
  auto ln = TRY(tcp::Listener::Listen(s.ListenAddr));
  std::lock_guard lock(p_->mu);
  if (p_->closed) return base::Fail(base::Error(tcp::ErrClosed));
  p_->settings = std::move(s);
  if (p_->opt.MaxConns == 0) p_->opt.MaxConns = std::max<size_t>(tcp::AutoConnectionCap() / 3, 1);
  p_->ln = std::move(ln);
  return base::Ok();
}

base::Status Server::Serve() {
  tcp::Listener* l;
  {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return base::Ok();
    if (!p_->ln) return base::Fail(base::Error("ftp: Serve before Listen"));
    l = p_->ln.get();
  }
  auto p = p_;
  for (;;) {
    auto a = l->Accept();
    if (!a) {
      {
        std::lock_guard lock(p->mu);
        if (p->closed) return base::Ok();
      }
      ::usleep(50 * 1000);
      continue;
    }
    std::unique_lock lock(p->mu);
    if (p->closed) {
      ::close(a->FD);
      return base::Ok();
    }
    if (static_cast<size_t>(p->running) >= p->opt.MaxConns) {
      ::close(a->FD);
      base::Time now = base::Now();
      if (now - p->lastRefusalLog > base::seconds(1)) {
        p->lastRefusalLog = now;
        p->opt.Log.Warn("ftp: connection refused at the connection limit",
                        {{"limit", static_cast<int64_t>(p->opt.MaxConns)}});
      }
      continue;
    }
    auto* s = new session(*p, a->FD, a->Remote, a->Host);
    p->sessions.insert(s);
    p->running++;
    lock.unlock();
    std::thread([p, s] {
      // TLS writes go through OpenSSL's socket writes (write()): to a
      // connection the peer closed they fail with EPIPE on this thread.
      base::PipeSignalBlock pipeSignal;
      try {
        s->run();
      } catch (const std::exception& e) {
        p->opt.Log.Error("ftp: connection failed", {{"err", e.what()}});
      }
      std::lock_guard lock(p->mu);
      p->sessions.erase(s);
      delete s;
      p->running--;
      p->cv.notify_all();
    }).detach();
  }
}

void Server::Close() {
  std::unique_lock lock(p_->mu);
  if (!p_->closed) {
    p_->closed = true;
    if (p_->ln) p_->ln->Close();
  }
  for (auto* s : p_->sessions) s->Close();
  p_->cv.wait(lock, [&] { return p_->running == 0; });
}

}  // namespace tavmo::ftp
