#include "content/mailer/mailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// One SMTP exchange through libcurl: a message to one recipient, or (no
// message) the NOOP of a verification. AUTH tries PLAIN, then LOGIN when the
// server does not take PLAIN.
base::Status exchange(const Config& cfg, std::string_view to, const std::string* body) {
  curlOnce();
  std::string host = cfg.Host.find(':') != std::string::npos ? "[" + cfg.Host + "]" : cfg.Host;
  bool implicit = cfg.TLS == "tls";
  std::string url = (implicit ? "smtps://" : "smtp://") + host + ":" + cfg.Port;
  bool secureOnly = cfg.TLS == "starttls" || (cfg.TLS.empty() && !cfg.Username.empty() && !loopbackHost(cfg.Host));

  base::Status last = base::Ok();
  for (const char* mech : {"AUTH=PLAIN", "AUTH=LOGIN"}) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return base::Fail(base::Error("smtp: cannot start a connection"));
    curl_slist* rcpt = nullptr;
    readState rs{body ? std::string_view(*body) : std::string_view(), 0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kExchangeSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // The system's roots, or the file SSL_CERT_FILE names (as the other TLS clients).
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, f);
    if (!implicit) {
      if (secureOnly) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      } else if (cfg.TLS.empty()) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      }
    }
    if (!cfg.Username.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, cfg.Username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.Password.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, mech);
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
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    long reply = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK) return base::Ok();
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_USE_SSL_FAILED) {
      text = cfg.TLS == "starttls" ? "server does not advertise STARTTLS"
                                   : "smtp auth: the server offers no TLS, so the credentials are not sent";
    }
    std::string msg = "smtp: " + text + (reply > 0 ? " (" + std::to_string(reply) + ")" : "");
    last = base::Fail(base::Error(msg).WithPayload(smtpFailure{rc, reply}));
    // Another mechanism only when this one was not taken.
    bool unknownMech = rc == CURLE_LOGIN_DENIED && (reply == 504 || reply == 0 || reply < 300);
    if (cfg.Username.empty() || !unknownMech) break;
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
