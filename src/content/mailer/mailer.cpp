#include "content/mailer/mailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <vector>

#include "base/strings.h"
#include <fmt/format.h>

#include "lib/crypto/random.h"

namespace tavmo::mailer {
namespace {

inline const base::ValueKey<std::string> langKey{"mailer.lang"};

constexpr std::string_view kPlaceholderHost = "tavmo.localhost";
constexpr long kConnectSeconds = 10;
constexpr long kExchangeSeconds = 30;

// What went wrong in an SMTP exchange, for Reason.
struct smtpFailure {
  CURLcode code = CURLE_OK;
  long reply = 0;  // the server's last answer code
};

std::string randomHex(size_t n) {
  auto b = crypto::RandomBytes(n);
  if (!b) return std::string(2 * n, '0');
  return base::HexEncode(*b);
}

bool loopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct readState {
  std::string_view data;
  size_t at = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<readState*>(user);
  size_t want = std::min(size * n, st->data.size() - st->at);
  std::memcpy(buf, st->data.data() + st->at, want);
  st->at += want;
  return want;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The address of the envelope: the part in angle brackets of a sender
// written with a display name, else the sender as it stands.
std::string envelopeAddress(std::string_view from) {
  std::string_view a = base::TrimSpace(from);
  size_t lt = a.rfind('<');
  size_t gt = lt == std::string_view::npos ? std::string_view::npos : a.find('>', lt);
  if (gt != std::string_view::npos) return std::string(a.substr(lt + 1, gt - lt - 1));
  return std::string(a);
}

// What one connection learnt of the server: the mechanisms its AUTH
// extension lists and the one the client started.
struct heard {
  std::string offered;  // the AUTH parameters, upper-cased
  std::string used;     // "PLAIN", "LOGIN" or ""
};

int noteDialogue(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* h = static_cast<heard*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_IN && line.size() > 4 && line.substr(0, 3) == "250" &&
      (line[3] == '-' || line[3] == ' ')) {
    std::string rest = base::ToUpper(base::TrimSpace(line.substr(4)));
    if (rest.starts_with("AUTH ") || rest.starts_with("AUTH=")) h->offered = rest.substr(5);
  } else if (type == CURLINFO_HEADER_OUT && line.starts_with("AUTH ")) {
    std::string mech = base::ToUpper(base::TrimSpace(line.substr(5)));
    h->used = mech.substr(0, mech.find(' '));
  }
  return 0;
}

// The mechanisms to try, in order, from the server's AUTH list: LOGIN
// first when it offers LOGIN but not PLAIN, else PLAIN first.
std::vector<std::string> mechanismOrder(std::string_view offered) {
  std::vector<std::string> words = base::Fields(base::ToUpper(offered));
  bool login = std::find(words.begin(), words.end(), "LOGIN") != words.end();
  bool plain = std::find(words.begin(), words.end(), "PLAIN") != words.end();
  if (login && !plain) return {"LOGIN", "PLAIN"};
  return {"PLAIN", "LOGIN"};
}

using steady = std::chrono::steady_clock;

// Makes the connection itself, so that connecting alone is held to its 10
// seconds while the rest of the exchange has its own 30.
curl_socket_t openConnected(void*, curlsocktype purpose, curl_sockaddr* addr) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, &addr->addr, addr->addrlen);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(kConnectSeconds * 1000));
    } while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
  }
  if (r != 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Waits until the connection's socket is readable or writable, up to the
// deadline.
bool waitSocket(CURL* c, bool forRead, steady::time_point deadline) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// NOOP on a connection left open after sign-in; the answer code, or a
// failure.
base::Result<long> noop(CURL* c, steady::time_point deadline) {
  std::string_view cmd = "NOOP\r\n";
  while (!cmd.empty()) {
    size_t sent = 0;
    CURLcode rc = curl_easy_send(c, cmd.data(), cmd.size(), &sent);
    if (rc == CURLE_AGAIN) {
      if (!waitSocket(c, false, deadline)) return base::Fail(base::Error("smtp: NOOP: timed out").WithPayload(smtpFailure{CURLE_OPERATION_TIMEDOUT, 0}));
      continue;
    }
    if (rc != CURLE_OK) return base::Fail(base::Error("smtp: NOOP: " + std::string(curl_easy_strerror(rc))).WithPayload(smtpFailure{rc, 0}));
    cmd.remove_prefix(sent);
  }
  std::string got;
  for (;;) {
    // The last line of an answer: three digits and a space.
    for (size_t start = 0, end; (end = got.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string_view l(got.data() + start, end - start);
      if (l.size() >= 4 && l[3] == ' ') return std::atol(std::string(l.substr(0, 3)).c_str());
      if (l.size() == 3) return std::atol(std::string(l).c_str());
    }
    char buf[512];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(c, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) {
      if (!waitSocket(c, true, deadline)) return base::Fail(base::Error("smtp: NOOP: timed out").WithPayload(smtpFailure{CURLE_OPERATION_TIMEDOUT, 0}));
      continue;
    }
    if (rc != CURLE_OK || n == 0) {
      return base::Fail(base::Error("smtp: NOOP: the server closed the connection").WithPayload(smtpFailure{rc == CURLE_OK ? CURLE_GOT_NOTHING : rc, 0}));
    }
    got.append(buf, n);
  }
}

// Ends a connection without QUIT.
void dropConnection(CURL* c) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) ::shutdown(fd, SHUT_RDWR);
}

// One SMTP exchange through libcurl, each attempt on its own connection: a
// message to one recipient, or (no message) the NOOP of a verification,
// which closes the connection without QUIT. The first AUTH mechanism is
// chosen from the server's list; a 504 answer tries the other one.
base::Status exchange(const Config& cfg, std::string_view to, const std::string* body) {
  curlOnce();
  std::string host = cfg.Host.find(':') != std::string::npos ? "[" + cfg.Host + "]" : cfg.Host;
  bool implicit = cfg.TLS == "tls";
  std::string url = (implicit ? "smtps://" : "smtp://") + host + ":" + cfg.Port;
  bool secureOnly = cfg.TLS == "starttls" || (cfg.TLS.empty() && !cfg.Username.empty() && !loopbackHost(cfg.Host));
  // A mode that never uses TLS may sign in to the loop-back host only: the
  // credentials would cross the network in the clear.
  if (!implicit && cfg.TLS != "starttls" && !cfg.TLS.empty() && !cfg.Username.empty() && !loopbackHost(cfg.Host)) {
    return base::Fail(base::Error("smtp auth: without TLS the credentials are sent to the loop-back host only"));
  }

  base::Status last = base::Ok();
  // The first connection lets the server's list choose between PLAIN and
  // LOGIN; a second one, after a 504, asks for the mechanism not yet tried.
  std::string tried;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return base::Fail(base::Error("smtp: cannot start a connection"));
    const steady::time_point deadline = steady::now() + std::chrono::seconds(kExchangeSeconds);
    curl_slist* rcpt = nullptr;
    heard h;
    readState rs{body ? std::string_view(*body) : std::string_view(), 0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Connecting has its 10 s in openConnected; libcurl's own connect limit
    // would also cover the greeting, EHLO, TLS and sign-in, which belong to
    // the exchange's 30 s.
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openConnected);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kExchangeSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kExchangeSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, noteDialogue);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &h);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    // The system's roots, or the file SSL_CERT_FILE names (as the other TLS clients).
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, f);
    if (!implicit) {
      if (secureOnly) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      } else if (cfg.TLS.empty()) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      }
    }
    std::string mechs;
    if (!cfg.Username.empty()) {
      mechs = tried.empty() ? "AUTH=PLAIN;AUTH=LOGIN" : (tried == "LOGIN" ? "AUTH=PLAIN" : "AUTH=LOGIN");
      curl_easy_setopt(c, CURLOPT_USERNAME, cfg.Username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.Password.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, mechs.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    std::string envelopeFrom = envelopeAddress(cfg.From);
    if (body) {
      curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelopeFrom.c_str());
      std::string r(to);
      rcpt = curl_slist_append(rcpt, r.c_str());
      curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &rs);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      // Greeting, EHLO, TLS and sign-in only; NOOP is sent by hand.
      curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    long reply = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    if (rc == CURLE_OK && !body) {
      auto code = noop(c, deadline);
      dropConnection(c);
      curl_slist_free_all(rcpt);
      curl_easy_cleanup(c);
      if (!code) return base::Fail(code.error());
      if (*code >= 400) {
        return base::Fail(base::Error("smtp: NOOP refused (" + std::to_string(*code) + ")").WithPayload(smtpFailure{CURLE_OK, *code}));
      }
      return base::Ok();
    }
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK) return base::Ok();
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_USE_SSL_FAILED) {
      text = cfg.TLS == "starttls" ? "server does not advertise STARTTLS"
                                   : "smtp auth: the server offers no TLS, so the credentials are not sent";
    }
    std::string msg = "smtp: " + text + (reply > 0 ? " (" + std::to_string(reply) + ")" : "");
    // LOGIN answers a username and a password, and nothing after them.
    if (rc == CURLE_LOGIN_DENIED && reply == 334 && h.used == "LOGIN")
      msg = "smtp auth: LOGIN asked for more than a username and a password";
    last = base::Fail(base::Error(msg).WithPayload(smtpFailure{rc, reply}));
    // The other mechanism only when the server did not know this one.
    if (cfg.Username.empty() || rc != CURLE_LOGIN_DENIED || reply != 504 || !tried.empty()) break;
    tried = h.used.empty() ? mechanismOrder(h.offered).front() : h.used;
  }
  return last;
}

// The sender's domain for Message-ID, or none.
std::optional<std::string> senderDomain(std::string_view from) {
  std::string_view a = base::TrimSpace(from);
  if (size_t lt = a.rfind('<'); lt != std::string_view::npos) {
    size_t gt = a.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    a = a.substr(lt + 1, gt - lt - 1);
  }
  if (a.empty() || a.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at + 1 >= a.size() || at == 0) return std::nullopt;
  std::string_view d = base::Trim(a.substr(at + 1), "<>");
  if (d.empty()) return std::nullopt;
  return std::string(d);
}

// The length of the UTF-8 sequence starting with byte c (1 for others).
size_t runeLen(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// "Mon, 02 Jan 2006 15:04:05 +0000" in UTC.
std::string mailDate(base::Time t) {
  static const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::Civil c = base::ToCivil(t);
  int64_t secs = base::UnixSeconds(t);
  int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int wd = static_cast<int>(((day % 7) + 7) % 7);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", days[wd], c.day, months[c.month - 1], c.year,
                     c.hour, c.minute, c.second);
}

}  // namespace

Service::Service(std::shared_ptr<db::SettingsStore> store, secretbox::Box box)
    : store_(std::move(store)), box_(std::move(box)) {}

Config Service::Load(const base::Context& ctx) const {
  auto get = [&](std::string_view key) {
    if (!store_) return std::string();
    auto v = store_->GetSetting(ctx, key);
    return v ? std::string(base::TrimSpace(*v)) : std::string();
  };
  Config c;
  c.Host = get("smtp.host");
  c.Port = get("smtp.port");
  c.Username = get("smtp.username");
  c.From = get("smtp.from");
  c.TLS = base::ToLower(get("smtp.tls"));
  std::string pw = get("smtp.password");
  if (secretbox::IsSealed(pw)) {
    auto open = box_.Open(pw);
    c.Password = open ? std::string(open->view()) : std::string();
  } else {
    c.Password = pw;
  }
  return c;
}

void Service::PrimeFromStore(const base::Context& ctx) {
  if (!store_) return;
  auto at = store_->GetSetting(ctx, "smtp.verified_at");
  if (at && !base::TrimSpace(*at).empty()) {
    std::unique_lock lock(mu_);
    verified_ = true;
  }
}

bool Service::Verified() const {
  std::shared_lock lock(mu_);
  return verified_;
}

void Service::setVerified(const base::Context& ctx, bool ok) {
  {
    std::unique_lock lock(mu_);
    verified_ = ok;
  }
  if (store_) {
    (void)store_->UpsertSetting(ctx, "smtp.verified_at",
                                ok ? base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(base::Now())) : "");
  }
}

base::Status Service::Verify(const base::Context& ctx) {
  Config c = Load(ctx);
  if (!c.configured()) {
    setVerified(ctx, false);
    return base::Fail(base::Error(ErrNotConfigured));
  }
  if (auto st = exchange(c, "", nullptr); !st) {
    setVerified(ctx, false);
    return st;
  }
  setVerified(ctx, true);
  return base::Ok();
}

bool Service::Ready(const base::Context& ctx) { return Verified() && Load(ctx).configured(); }

base::Status Service::Send(const base::Context& ctx, std::string_view to, std::string_view subject,
                           std::string_view text) {
  return SendMessage(ctx, to, Message{std::string(subject), std::string(text), ""});
}

base::Status Service::SendMessage(const base::Context& ctx, std::string_view to, const Message& m) {
  if (!Verified()) return base::Fail(base::Error(ErrNotVerified));
  Config c = Load(ctx);
  if (!c.configured()) return base::Fail(base::Error(ErrNotConfigured));
  // The envelope takes no line break, so neither header line can carry one.
  if (hasLineBreak(c.From) || hasLineBreak(to)) {
    return base::Fail(base::Error("smtp: a line break in an address (550)").WithPayload(smtpFailure{CURLE_SEND_ERROR, 550}));
  }
  std::string body = composeMessage(c.From, to, m, languageFrom(ctx), base::Now());
  return exchange(c, to, &body);
}

base::Context WithLanguage(const base::Context& ctx, std::string_view lang) {
  return base::WithValue(ctx, langKey, std::string(lang));
}

std::string languageFrom(const base::Context& ctx) {
  const std::string* l = base::Value(ctx, langKey);
  return l ? *l : std::string();
}

std::string Reason(const std::optional<base::Error>& err) {
  if (!err) return "";
  if (base::Is(*err, ErrNotConfigured)) return "not_configured";
  std::string text = base::ToLower(err->message());
  if (const smtpFailure* f = base::As<smtpFailure>(*err)) {
    switch (f->code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return "host";
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CONNECT_ERROR:
        return "tls";
      default:
        break;
    }
    if (text.find("does not advertise starttls") != std::string::npos) return "starttls";
    long r = f->reply;
    if (r == 504 || r == 530 || r == 534 || r == 535 || r == 538) return "auth";
    if (r >= 550 && r <= 553) return "recipient";
    if (r >= 400) return "rejected";
    if (f->code == CURLE_COULDNT_CONNECT || f->code == CURLE_OPERATION_TIMEDOUT || f->code == CURLE_SEND_ERROR ||
        f->code == CURLE_RECV_ERROR || f->code == CURLE_GOT_NOTHING || f->code == CURLE_WEIRD_SERVER_REPLY) {
      return "connect";
    }
  }
  if (text.find("tls:") != std::string::npos || text.find("x509:") != std::string::npos ||
      text.find("certificate") != std::string::npos) {
    return "tls";
  }
  if (text.find("auth") != std::string::npos) return "auth";
  return "other";
}

std::string crlf(std::string_view s) {
  std::string lf;
  lf.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    lf.push_back(s[i]);
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 40);
  for (char ch : lf) {
    if (ch == '\n') out += "\r\n";
    else out.push_back(ch);
  }
  return out;
}

std::string writeQP(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  size_t lineLen = 0;
  auto put = [&](std::string_view piece) {
    if (lineLen + piece.size() > 75) {
      out += "=\r\n";
      lineLen = 0;
    }
    out += piece;
    lineLen += piece.size();
  };
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\r\n";
      lineLen = 0;
      i++;
      continue;
    }
    bool lineEnd = i + 1 == s.size() || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n');
    bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    if (plain) {
      char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      char enc[3] = {'=', hex[c >> 4], hex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

std::string headerText(std::string_view subject) {
  std::string joined;
  for (const std::string& piece : base::Split(subject, "\n")) {
    for (const std::string& part : base::Split(piece, "\r")) {
      if (part.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined += part;
    }
  }
  bool ascii = std::all_of(joined.begin(), joined.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
  if (ascii) return joined;
  // Words of at most 75 characters: 45 bytes of text a word, split between
  // characters.
  std::string out;
  size_t i = 0;
  while (i < joined.size()) {
    size_t end = i;
    while (end < joined.size()) {
      size_t n = runeLen(static_cast<unsigned char>(joined[end]));
      if (end + n - i > 45) break;
      end += n;
    }
    if (end == i) end = std::min(joined.size(), i + runeLen(static_cast<unsigned char>(joined[i])));
    if (!out.empty()) out.push_back(' ');
    out += "=?utf-8?b?" + base::Base64Encode(std::string_view(joined).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string messageID(std::string_view from) {
  auto d = senderDomain(from);
  return "<" + randomHex(16) + "@" + (d ? *d : std::string(kPlaceholderHost)) + ">";
}

std::string headerLang(std::string_view lang) {
  std::string_view l = base::TrimSpace(lang);
  if (l.empty() || l.size() > 35) return "";
  for (char c : l) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-') || static_cast<unsigned char>(c) >= 128) return "";
  }
  return std::string(l);
}

std::string composeMessage(std::string_view from, std::string_view to, const Message& m, std::string_view lang,
                           base::Time now) {
  std::string out;
  out += "From: " + std::string(from) + "\r\n";
  out += "To: " + std::string(to) + "\r\n";
  out += "Subject: " + headerText(m.Subject) + "\r\n";
  out += "Date: " + mailDate(now) + "\r\n";
  out += "Message-ID: " + messageID(from) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  if (std::string l = headerLang(lang); !l.empty()) out += "Content-Language: " + l + "\r\n";
  if (base::TrimSpace(m.HTML).empty()) {
    out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += writeQP(crlf(m.Text));
    return out;
  }
  std::string boundary = "tavmo-" + randomHex(12);
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  out += writeQP(crlf(m.Text));
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  out += writeQP(crlf(m.HTML));
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace tavmo::mailer
