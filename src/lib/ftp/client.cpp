#include "lib/ftp/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/sigpipe.h"
#include "base/strings.h"
#include "lib/ftp/conn.h"

namespace tavmo::ftp::client {

namespace {

constexpr size_t kLineCap = 8192;
constexpr size_t kReplyLinesCap = 10000;
constexpr size_t kListingCap = 64 << 20;

struct reply {
  int code = 0;
  std::string text;  // every line, joined by "\n"
  std::vector<std::string> lines;
};

base::Error netError(std::string_view op, const base::Error& err, base::Duration limit) {
  if (base::Is(err, ErrTimeout)) {
    return base::Errorf("ftp: {}: i/o timeout (nothing for {})", op, base::FormatDuration(limit))
        .WithPayload(NetFailure{std::string(op), true});
  }
  return base::Wrapf(err, "ftp: {}", op).WithPayload(NetFailure{std::string(op)});
}

// A failed handshake: a refused certificate as it stands, anything else a
// network failure.
base::Error tlsError(const base::Error& err, base::Duration limit) {
  if (err.message().find("certificate verify failed") != std::string::npos) {
    return err.WithPayload(NetFailure{"tls", false, false, false, true});
  }
  return netError("tls", err, limit);
}

base::Error closedError(std::string_view op) {
  return base::Wrapf(base::Error(base::kErrUnexpectedEOF), "ftp: {}: the server closed the connection", op)
      .WithPayload(NetFailure{std::string(op), false, false, true});
}

base::Error replyError(const reply& r) {
  std::string first = r.lines.empty() ? r.text : r.lines.front();
  return base::Error(first).WithPayload(ReplyError{r.code});
}

std::string ipOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Connects fd to sa within dl, giving up when ctx ends.
base::Status connectFD(int fd, const sockaddr* sa, socklen_t len, deadline dl, const base::Context* ctx) {
  int r = ::connect(fd, sa, len);
  if (r == 0) return base::Ok();
  if (errno != EINPROGRESS) return base::Fail(base::ErrnoError("connect", ipOf(sa), errno));
  for (;;) {
    if (ctx != nullptr && ctx->Done()) return base::Fail(ctx->Err().error());
    auto slice = std::min(dl, after(std::chrono::milliseconds(200)));
    auto w = waitFD(fd, POLLOUT, slice);
    if (w) break;
    if (!base::Is(w.error(), ErrTimeout)) return w;
    if (steadyClock::now() >= dl) return w;
  }
  int err = 0;
  socklen_t el = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) return base::Fail(base::ErrnoError("connect", ipOf(sa), err));
  return base::Ok();
}

base::Time fromTM(std::tm tm) { return base::FromUnixSeconds(static_cast<int64_t>(::timegm(&tm))); }

int monthOf(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (m.size() == 3 && base::EqualFold(m, kMonths[i])) return i;
  }
  return -1;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ParseFacts(std::string_view line, Entry& e) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view facts = line.substr(0, sp);
  e = Entry{};
  e.Name = std::string(line.substr(sp + 1));
  while (!e.Name.empty() && (e.Name.back() == '\r' || e.Name.back() == '\n')) e.Name.pop_back();
  std::string type;
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view f = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
    auto eq = f.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLower(f.substr(0, eq));
    std::string_view val = f.substr(eq + 1);
    if (key == "type") {
      type = base::ToLower(val);
    } else if (key == "size" && allDigits(val)) {
      e.Size = std::stoll(std::string(val));
    } else if (key == "modify" && val.size() >= 14 && allDigits(val.substr(0, 14))) {
      std::tm tm{};
      auto num = [&](size_t at, size_t n) { return std::stoi(std::string(val.substr(at, n))); };
      tm.tm_year = num(0, 4) - 1900;
      tm.tm_mon = num(4, 2) - 1;
      tm.tm_mday = num(6, 2);
      tm.tm_hour = num(8, 2);
      tm.tm_min = num(10, 2);
      tm.tm_sec = num(12, 2);
      e.Mtime = fromTM(tm);
    }
  }
  if (type == "cdir" || type == "pdir") return false;
  if (type == "dir") {
    e.Kind = Entry::Folder;
  } else if (type.starts_with("os.unix=slink") || type.starts_with("os.unix=symlink")) {
    e.Kind = Entry::Link;
  } else {
    e.Kind = Entry::File;
  }
  return !e.Name.empty();
}

bool ParseListLine(std::string_view line, base::Time now, Entry& e) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 10 || line.starts_with("total ")) return false;
  // mode links owner group size month day time-or-year name
  std::vector<std::string_view> f;
  size_t i = 0;
  while (f.size() < 8 && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  if (f.size() < 8 || i >= line.size()) return false;
  const size_t m = 5;
  if (monthOf(f[m]) < 0 || !allDigits(f[m - 1]) || !allDigits(f[m + 1])) return false;
  std::string_view rest = line.substr(i + 1);
  e = Entry{};
  char kind = f[0][0];
  e.Kind = kind == 'd' ? Entry::Folder : kind == 'l' ? Entry::Link : Entry::File;
  e.Size = std::stoll(std::string(f[m - 1]));
  std::tm tm{};
  tm.tm_mon = monthOf(f[m]);
  tm.tm_mday = std::stoi(std::string(f[m + 1]));
  std::string_view ty = f[m + 2];
  std::time_t nowT = static_cast<std::time_t>(base::UnixSeconds(now));
  std::tm nowTM{};
  ::gmtime_r(&nowT, &nowTM);
  if (auto colon = ty.find(':'); colon != std::string_view::npos) {
    if (!allDigits(ty.substr(0, colon)) || !allDigits(ty.substr(colon + 1))) return false;
    tm.tm_hour = std::stoi(std::string(ty.substr(0, colon)));
    tm.tm_min = std::stoi(std::string(ty.substr(colon + 1)));
    tm.tm_year = nowTM.tm_year;
    // A recent date without a year lies within the last six months.
    if (fromTM(tm) > now + std::chrono::hours(24)) tm.tm_year -= 1;
  } else {
    if (!allDigits(ty)) return false;
    tm.tm_year = std::stoi(std::string(ty)) - 1900;
  }
  e.Mtime = fromTM(tm);
  std::string name(rest);
  if (e.Kind == Entry::Link) {
    if (auto arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
  }
  e.Name = std::move(name);
  return !e.Name.empty() && e.Name != "." && e.Name != "..";
}

int PassivePort(std::string_view text, bool extended) {
  if (extended) {
    auto open = text.find("(|||");
    if (open == std::string_view::npos) return -1;
    auto close = text.find('|', open + 4);
    if (close == std::string_view::npos) return -1;
    auto p = text.substr(open + 4, close - open - 4);
    if (!allDigits(p) || p.size() > 5) return -1;
    int port = std::stoi(std::string(p));
    return port > 0 && port < 65536 ? port : -1;
  }
  auto open = text.find('(');
  auto close = text.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return -1;
  auto nums = base::Split(text.substr(open + 1, close - open - 1), ",");
  if (nums.size() != 6) return -1;
  int p1 = 0, p2 = 0;
  for (size_t k = 4; k < 6; ++k) {
    auto n = base::TrimSpace(nums[k]);
    if (!allDigits(n) || n.size() > 3) return -1;
    (k == 4 ? p1 : p2) = std::stoi(std::string(n));
  }
  if (p1 > 255 || p2 > 255) return -1;
  int port = p1 * 256 + p2;
  return port > 0 ? port : -1;
}

struct Client::impl {
  ClientOptions opt;
  std::unique_ptr<sock> ctrl;
  SSL_CTX* ssl = nullptr;
  std::string buf;
  std::atomic<int> fd{-1};
  std::atomic<bool> broken{false};
  std::atomic<int64_t> allowNs{0};
  bool mlst = false;
  bool epsv = true;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;

  ~impl() {
    ctrl.reset();
    if (ssl != nullptr) SSL_CTX_free(ssl);
  }

  base::Error fail(base::Error e) {
    if (base::As<NetFailure>(e) != nullptr) broken = true;
    return e;
  }

  // The control connection's read limit, with the one-time allowance.
  deadline readDeadline() {
    return after(opt.ReadLimit + base::Duration(allowNs.load()));
  }

  base::Result<std::string> line() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      if (buf.size() > kLineCap) return base::Fail(fail(base::Error("ftp: reply line too long").WithPayload(NetFailure{"read"})));
      char chunk[4096];
      auto limit = opt.ReadLimit + base::Duration(allowNs.load());
      auto got = ctrl->read(chunk, sizeof chunk, readDeadline());
      if (!got) return base::Fail(fail(netError("read", got.error(), limit)));
      if (*got == 0) return base::Fail(fail(closedError("read")));
      allowNs = 0;
      buf.append(chunk, *got);
    }
  }

  base::Result<reply> read() {
    reply r;
    auto first = TRY(line());
    if (first.size() < 3 || !allDigits(std::string_view(first).substr(0, 3))) {
      return base::Fail(fail(base::Errorf("ftp: bad reply {:?}", first.substr(0, 80)).WithPayload(NetFailure{"read"})));
    }
    r.code = std::stoi(first.substr(0, 3));
    r.lines.push_back(first);
    if (first.size() > 3 && first[3] == '-') {
      std::string end = first.substr(0, 3) + " ";
      for (;;) {
        if (r.lines.size() > kReplyLinesCap) return base::Fail(fail(base::Error("ftp: reply too long").WithPayload(NetFailure{"read"})));
        auto l = TRY(line());
        bool last = l.starts_with(end) || l == first.substr(0, 3);
        r.lines.push_back(std::move(l));
        if (last) break;
      }
    }
    for (size_t i = 0; i < r.lines.size(); ++i) {
      if (i) r.text += '\n';
      r.text += r.lines[i];
    }
    return r;
  }

  base::Status send(std::string_view cmd) {
    std::string l(cmd);
    if (l.find_first_of("\r\n") != std::string::npos) return base::Fail(base::Error("ftp: a command may not hold a line break"));
    l += "\r\n";
    auto w = ctrl->write(l, after(opt.WriteLimit));
    if (!w) return base::Fail(fail(netError("write", w.error(), opt.WriteLimit)));
    return base::Ok();
  }

  base::Result<reply> command(std::string_view cmd) {
    TRY(send(cmd));
    return read();
  }

  base::Status expect(std::string_view cmd, int code) {
    auto r = TRY(command(cmd));
    if (r.code != code) return base::Fail(replyError(r));
    return base::Ok();
  }

  base::Result<std::unique_ptr<sock>> dialTo(const sockaddr* sa, socklen_t len, const base::Context* ctx) {
    std::string ip = ipOf(sa);
    if (opt.CheckAddress) {
      if (auto c = opt.CheckAddress(ip); !c) return base::Fail(c.error());
    }
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(base::ErrnoError("socket", ip, errno));
    auto s = std::make_unique<sock>(fd);
    auto c = connectFD(fd, sa, len, after(opt.DialTimeout), ctx);
    if (!c) {
      if (ctx != nullptr && ctx->Done()) return base::Fail(c.error());
      return base::Fail(netError("dial", c.error(), opt.DialTimeout));
    }
    return s;
  }

  // A data connection: EPSV or PASV, always to the control peer.
  base::Result<std::unique_ptr<sock>> passive() {
    int port = -1;
    if (opt.EPSV && epsv) {
      auto r = TRY(command("EPSV"));
      if (r.code == 229) {
        port = PassivePort(r.text, true);
      } else if (r.code == 500 || r.code == 501 || r.code == 502) {
        epsv = false;
      } else {
        return base::Fail(replyError(r));
      }
    }
    if (port < 0 && !(opt.EPSV && epsv)) {
      auto r = TRY(command("PASV"));
      if (r.code != 227) return base::Fail(replyError(r));
      port = PassivePort(r.text, false);
    }
    if (port < 0) return base::Fail(fail(base::Error("ftp: the passive reply names no port").WithPayload(NetFailure{"read"})));
    sockaddr_storage sa = peer;
    if (sa.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return dialTo(reinterpret_cast<const sockaddr*>(&sa), peerLen, nullptr);
  }

  base::Status dataTLS(sock& d) {
    if (!opt.TLS) return base::Ok();
    SSL_SESSION* s = SSL_get1_session(ctrl->ssl());
    auto h = d.handshakeClient(ssl, opt.Host, s, after(opt.ReadLimit));
    if (s != nullptr) SSL_SESSION_free(s);
    if (!h) return base::Fail(fail(tlsError(h.error(), opt.ReadLimit)));
    return base::Ok();
  }

  // Starts a transfer: a data connection, the command, its preliminary
  // reply, TLS on the data connection.
  base::Result<std::unique_ptr<sock>> open(std::string_view cmd) {
    auto d = TRY(passive());
    auto r = TRY(command(cmd));
    if (r.code != 125 && r.code != 150) return base::Fail(replyError(r));
    TRY(dataTLS(*d));
    return d;
  }

  // The final reply of a transfer.
  base::Status finish(bool early) {
    auto r = TRY(read());
    if (r.code == 226 || r.code == 250) return base::Ok();
    if (early && (r.code == 426 || r.code == 450 || r.code == 451)) return base::Ok();
    return base::Fail(replyError(r));
  }

  base::Result<std::string> readAll(sock& d) {
    std::string out;
    char chunk[65536];
    for (;;) {
      auto got = d.read(chunk, sizeof chunk, after(opt.ReadLimit));
      if (!got) return base::Fail(netError("read", got.error(), opt.ReadLimit));
      if (*got == 0) break;
      out.append(chunk, *got);
      if (out.size() > kListingCap) return base::Fail(base::Error("ftp: the listing is larger than 64 MiB"));
    }
    return out;
  }
};

struct Transfer::impl {
  Client::impl* c = nullptr;
  std::unique_ptr<sock> data;
  bool eof = false;
  bool closed = false;
};

Transfer::Transfer(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
Transfer::~Transfer() { (void)Close(); }

base::Result<size_t> Transfer::Read(char* buf, size_t n) {
  base::PipeSignalBlock pg;
  if (impl_->closed || impl_->eof) return size_t{0};
  auto got = impl_->data->read(buf, n, after(impl_->c->opt.ReadLimit));
  if (!got) return base::Fail(netError("read", got.error(), impl_->c->opt.ReadLimit));
  if (*got == 0) impl_->eof = true;
  return *got;
}

base::Status Transfer::Close() {
  base::PipeSignalBlock pg;
  if (impl_->closed) return base::Ok();
  impl_->closed = true;
  if (impl_->eof) {
    impl_->data->closeTLS(after(std::chrono::seconds(2)));
  } else if (impl_->data->ssl() != nullptr) {
    // Left early: the server may still be sending, so no close_notify; the
    // connection still counts as shut down cleanly, which keeps the shared
    // TLS session resumable for the next transfer.
    SSL_set_shutdown(impl_->data->ssl(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  impl_->data.reset();
  return impl_->c->finish(!impl_->eof);
}

Client::Client(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, ClientOptions opt) {
  base::PipeSignalBlock pg;
  auto im = std::make_unique<impl>();
  im->opt = std::move(opt);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(im->opt.Port);
  int g = ::getaddrinfo(im->opt.Host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) {
    bool nf = g == EAI_NONAME || g == EAI_NODATA;
    return base::Fail(base::Errorf("lookup {}: {}", im->opt.Host, nf ? "no such host" : ::gai_strerror(g))
                          .WithPayload(NetFailure{"lookup", false, nf}));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::optional<base::Error> last;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    auto s = im->dialTo(a->ai_addr, a->ai_addrlen, &ctx);
    if (!s) {
      if (ctx.Done()) return base::Fail(s.error());
      last = s.error();
      continue;
    }
    im->ctrl = std::move(*s);
    std::memcpy(&im->peer, a->ai_addr, a->ai_addrlen);
    im->peerLen = a->ai_addrlen;
    break;
  }
  if (!im->ctrl) return base::Fail(last ? *last : base::Error("ftp: no address to dial"));
  im->fd = im->ctrl->fd();
  auto greet = TRY(im->read());
  if (greet.code == 120) greet = TRY(im->read());
  if (greet.code != 220) return base::Fail(replyError(greet));
  if (im->opt.TLS) {
    TRY(im->expect("AUTH TLS", 234));
    im->ssl = SSL_CTX_new(TLS_client_method());
    if (im->ssl == nullptr) return base::Fail(base::Error("ftp: tls: no context"));
    // TLS 1.2: its sessions can be resumed by every data connection; a
    // TLS 1.3 ticket is good for one resumption on many servers, which then
    // refuse the next transfer ("session reuse required").
    SSL_CTX_set_min_proto_version(im->ssl, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(im->ssl, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(im->ssl, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    if (!im->opt.SkipVerify) {
      SSL_CTX_set_default_verify_paths(im->ssl);
      SSL_CTX_set_verify(im->ssl, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(im->ssl, SSL_VERIFY_NONE, nullptr);
    }
    auto h = im->ctrl->handshakeClient(im->ssl, im->opt.Host, nullptr, after(im->opt.ReadLimit));
    if (!h) return base::Fail(tlsError(h.error(), im->opt.ReadLimit));
  }
  return std::unique_ptr<Client>(new Client(std::move(im)));
}

base::Status Client::Login(std::string_view user, std::string_view password) {
  base::PipeSignalBlock pg;
  auto& c = *impl_;
  auto r = TRY(c.command(std::string("USER ") + std::string(user)));
  if (r.code == 331 || r.code == 332) {
    r = TRY(c.command(std::string("PASS ") + std::string(password)));
  }
  if (r.code != 230 && r.code != 202) return base::Fail(replyError(r));
  if (c.opt.TLS) {
    TRY(c.expect("PBSZ 0", 200));
    TRY(c.expect("PROT P", 200));
  }
  TRY(c.expect("TYPE I", 200));
  auto feat = TRY(c.command("FEAT"));
  if (feat.code == 211) {
    for (const auto& l : feat.lines) {
      auto t = base::TrimSpace(l);
      if (t.size() >= 4 && base::EqualFold(t.substr(0, 4), "MLST")) c.mlst = true;
    }
  }
  return base::Ok();
}

void Client::Quit() {
  base::PipeSignalBlock pg;
  auto& c = *impl_;
  if (!c.ctrl) return;
  if (!c.broken) {
    auto saved = c.opt.ReadLimit;
    c.opt.ReadLimit = std::min<base::Duration>(saved, std::chrono::seconds(2));
    (void)c.command("QUIT");
    c.opt.ReadLimit = saved;
    c.ctrl->closeTLS(after(std::chrono::seconds(1)));
  }
  c.fd = -1;
  c.ctrl.reset();
  c.broken = true;
}

base::Status Client::Command(std::string_view line, int expect) {
  base::PipeSignalBlock pg;
  return impl_->expect(line, expect);
}

base::Result<std::vector<Entry>> Client::List(std::string_view path) {
  base::PipeSignalBlock pg;
  auto& c = *impl_;
  std::string cmd = c.mlst ? "MLSD " + std::string(path) : "LIST -a " + std::string(path);
  auto d = TRY(c.open(cmd));
  auto body = c.readAll(*d);
  if (!body) {
    d.reset();
    (void)c.finish(true);
    return base::Fail(c.fail(body.error()));
  }
  d->closeTLS(after(std::chrono::seconds(2)));
  d.reset();
  TRY(c.finish(false));
  std::vector<Entry> out;
  base::Time now = base::Now();
  for (const auto& l : base::Split(*body, "\n")) {
    Entry e;
    if (c.mlst ? ParseFacts(std::string(base::TrimRight(l, "\r")), e) : ParseListLine(l, now, e)) {
      if (e.Name == "." || e.Name == "..") continue;
      out.push_back(std::move(e));
    }
  }
  return out;
}

base::Result<Entry> Client::Lookup(std::string_view path) {
  base::PipeSignalBlock pg;
  auto& c = *impl_;
  if (!c.mlst) return base::Fail(base::Error(ErrUnsupported));
  auto r = TRY(c.command("MLST " + std::string(path)));
  if (r.code != 250) return base::Fail(replyError(r));
  for (size_t i = 1; i + 1 < r.lines.size(); ++i) {
    std::string_view l = r.lines[i];
    if (!l.starts_with(' ')) continue;
    Entry e;
    if (ParseFacts(l.substr(1), e)) {
      auto slash = e.Name.rfind('/');
      if (slash != std::string::npos) e.Name = e.Name.substr(slash + 1);
      return e;
    }
  }
  return base::Fail(base::Error("ftp: 550 no entry in the MLST reply").WithPayload(ReplyError{550}));
}

base::Result<std::unique_ptr<Transfer>> Client::Retrieve(std::string_view path, int64_t offset) {
  base::PipeSignalBlock pg;
  auto& c = *impl_;
  auto d = TRY(c.passive());
  if (offset > 0) {
    auto r = TRY(c.command("REST " + std::to_string(offset)));
    if (r.code != 350) return base::Fail(replyError(r));
  }
  auto r = TRY(c.command("RETR " + std::string(path)));
  if (r.code != 125 && r.code != 150) return base::Fail(replyError(r));
  TRY(c.dataTLS(*d));
  auto t = std::make_unique<Transfer::impl>();
  t->c = &c;
  t->data = std::move(d);
  return std::unique_ptr<Transfer>(new Transfer(std::move(t)));
}

base::Status Client::Store(std::string_view path, base::Reader& src,
                           const std::function<base::Duration(int64_t)>& after_body) {
  base::PipeSignalBlock pg;
  auto& c = *impl_;
  auto d = TRY(c.open("STOR " + std::string(path)));
  std::vector<char> chunk(256 << 10);
  int64_t sent = 0;
  for (;;) {
    auto got = src.Read(chunk.data(), chunk.size());
    if (!got) {
      d.reset();
      (void)c.finish(true);
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    auto w = d->write(std::string_view(chunk.data(), *got), after(c.opt.WriteLimit));
    if (!w) {
      d.reset();
      return base::Fail(c.fail(netError("write", w.error(), c.opt.WriteLimit)));
    }
    sent += static_cast<int64_t>(*got);
  }
  // End of the upload: close_notify and FIN, then whatever the server
  // still sends (TLS session tickets) is read, so that closing does not
  // turn into a reset that the server takes for a failed transfer.
  d->closeTLS(after(c.opt.WriteLimit));
  ::shutdown(d->fd(), SHUT_WR);
  {
    char sink[4096];
    auto dl = after(c.opt.ReadLimit);
    for (;;) {
      ssize_t n = ::recv(d->fd(), sink, sizeof sink, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFD(d->fd(), POLLIN, dl)) continue;
      break;
    }
  }
  d.reset();
  if (after_body) c.allowNs = after_body(sent).count();
  return c.finish(false);
}

base::Status Client::Rename(std::string_view from, std::string_view to) {
  base::PipeSignalBlock pg;
  TRY(impl_->expect("RNFR " + std::string(from), 350));
  return impl_->expect("RNTO " + std::string(to), 250);
}

void Client::CutRaw() {
  int fd = impl_->fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  impl_->broken = true;
}

bool Client::Broken() const { return impl_->broken.load(); }

}  // namespace tavmo::ftp::client
