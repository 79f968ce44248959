#include "lib/ldap/ldap.h"

#include <ldap.h>
#include <openldap.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/sigpipe.h"
#include "base/strings.h"

namespace tavmo::ldap {

namespace {

// How long one wait for an answer lasts before the context is looked at.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

base::Error codeError(std::string_view what, int code, std::string_view diagnostic) {
  std::string msg = fmt::format("{}: LDAP Result Code {} \"{}\"", what, code, ldap_err2string(code));
  if (!diagnostic.empty()) msg += fmt::format(": {}", diagnostic);
  base::Error e = base::Error(std::move(msg)).WithPayload(ResultCode{code});
  // The client's own codes for a connection that is gone or never came,
  // and the directory saying it cannot serve now.
  if (code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT || code == LDAP_CONNECT_ERROR || code == LDAP_UNAVAILABLE ||
      code == LDAP_BUSY)
    e = e.AlsoIs(kErrUnreachable);
  return e;
}

base::Error unreachable(base::Error e) { return e.AlsoIs(kErrUnreachable); }

std::string diagnosticOf(LDAP* ld) {
  char* text = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) ldap_memfree(text);
  return out;
}

int sessionCode(LDAP* ld) {
  int code = LDAP_OTHER;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  return code;
}

// The system's CA certificates: Debian's folder, else OpenSSL's default.
std::string systemCADir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/etc/ssl/certs", ec)) return "/etc/ssl/certs";
  return X509_get_default_cert_dir();
}

// A private file holding PEM text, removed when the value goes: libldap
// reads extra CA certificates only from a file, once, when the
// connection's TLS context is made.
class pemFile {
 public:
  ~pemFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Status Write(std::string_view pem) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavmo-ldap-ca-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return base::Fail(base::Errorf("tls: write the CA certificates: {}", std::strerror(errno)));
    path_ = tmpl;
    size_t done = 0;
    while (done < pem.size()) {
      ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return base::Fail(base::Errorf("tls: write the CA certificates: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return base::Ok();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<X509*> readPEM(std::string_view pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

base::Status setOpt(LDAP* ld, int opt, const void* value, std::string_view what) {
  if (int rc = ldap_set_option(ld, opt, value); rc != LDAP_OPT_SUCCESS) {
    return base::Fail(codeError(fmt::format("tls: set {}", what), rc, ""));
  }
  return base::Ok();
}

// A deadline of at most d from now, and not past the context's.
std::chrono::steady_clock::time_point stepDeadline(const base::Context& ctx, base::Duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - base::Now();
    auto ctxUntil = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    until = std::min(until, ctxUntil);
  }
  return until;
}

base::Error contextError(const base::Context& ctx) {
  auto st = ctx.Err();
  return st ? base::Error(base::kErrCanceled) : st.error();
}

// Connects fd to addr within the deadline; errno-style text on failure.
base::Status connectWithin(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len,
                           std::chrono::steady_clock::time_point until, std::string_view shown) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return base::Fail(base::Errorf("dial tcp {}: {}", shown, std::strerror(errno)));
    for (;;) {
      if (ctx.Done()) return base::Fail(contextError(ctx));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail(base::Errorf("dial tcp {}: i/o timeout", shown));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kWaitSlice.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Errorf("dial tcp {}: {}", shown, std::strerror(errno)));
      if (n == 0) continue;
      int soerr = 0;
      socklen_t sl = sizeof(soerr);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) return base::Fail(base::Errorf("dial tcp {}: {}", shown, std::strerror(soerr)));
      break;
    }
  }
  fcntl(fd, F_SETFL, flags);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return base::Ok();
}

void setSocketTimeouts(int fd, base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct parsedURL {
  bool tls = false;
  std::string host;
  int port = 0;
};

base::Result<parsedURL> parseURL(std::string_view url) {
  std::string u(base::TrimSpace(url));
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(u.c_str(), &lud) != LDAP_URL_SUCCESS || lud == nullptr) {
    return base::Fail(base::Errorf("{} is not an LDAP URL", base::Quote(url)));
  }
  parsedURL out;
  std::string scheme = base::ToLower(lud->lud_scheme != nullptr ? lud->lud_scheme : "");
  out.host = lud->lud_host != nullptr ? lud->lud_host : "";
  out.port = lud->lud_port;
  ldap_free_urldesc(lud);
  if (scheme != "ldap" && scheme != "ldaps") {
    return base::Fail(base::Errorf("{}: only ldap:// and ldaps:// addresses are dialled", base::Quote(url)));
  }
  out.tls = scheme == "ldaps";
  if (out.host.empty()) return base::Fail(base::Errorf("{} names no host", base::Quote(url)));
  if (out.port == 0) out.port = out.tls ? 636 : 389;
  return out;
}

// libldap writes its socket with write(): every operation holds SIGPIPE
// off its thread, so a directory that hung up fails the operation only.
class conn final : public Conn {
 public:
  conn(LDAP* ld, int fd, base::Duration op_timeout) : ld_(ld), fd_(fd), opTimeout_(op_timeout) {}
  ~conn() override { (void)Close(); }

  base::Status installTLS(const TLSConfig& tls, std::string_view what) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    TRY(setOpt(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "require_cert"));
    int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    TRY(setOpt(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min, "protocol_min"));
    std::string dir = systemCADir();
    TRY(setOpt(ld_, LDAP_OPT_X_TLS_CACERTDIR, dir.c_str(), "cacertdir"));
    pemFile extra;
    if (!base::TrimSpace(tls.CAPEM).empty()) {
      if (CountPEMCertificates(tls.CAPEM) == 0) return base::Fail(base::Error("tls: no PEM certificate in the CA given"));
      TRY(extra.Write(tls.CAPEM));
      TRY(setOpt(ld_, LDAP_OPT_X_TLS_CACERTFILE, extra.Path().c_str(), "cacertfile"));
    }
    int client = 0;
    TRY(setOpt(ld_, LDAP_OPT_X_TLS_NEWCTX, &client, "newctx"));
    // The handshake blocks on the socket: bound every read and write.
    setSocketTimeouts(fd_, opTimeout_);
    errno = 0;
    int rc = ldap_install_tls(ld_);
    int sockErr = errno;
    setSocketTimeouts(fd_, base::Duration::zero());
    if (rc != LDAP_SUCCESS) {
      std::string diag = diagnosticOf(ld_);
      base::Error e = codeError(fmt::format("{}: tls handshake", what), rc, diag);
      if (sockErr == EAGAIN || sockErr == EWOULDBLOCK || sockErr == ECONNRESET || sockErr == EPIPE)
        e = unreachable(std::move(e));
      return base::Fail(e);
    }
    return base::Ok();
  }

  base::Status Bind(const base::Context& ctx, std::string_view dn, std::string_view password) override {
    base::PipeSignalBlock pipeSignal;
    TRY(open());
    std::string d(dn);
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int msgid = 0;
    int rc = ldap_sasl_bind(ld_, d.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return base::Fail(codeError("bind", rc, diagnosticOf(ld_)));
    return answered(ctx, msgid, "bind");
  }

  base::Status StartTLS(const base::Context& ctx, const TLSConfig& tls) override {
    base::PipeSignalBlock pipeSignal;
    TRY(open());
    int msgid = 0;
    int rc = ldap_start_tls(ld_, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return base::Fail(codeError("starttls", rc, diagnosticOf(ld_)));
    TRY(answered(ctx, msgid, "starttls"));
    return installTLS(tls, "starttls");
  }

  base::Result<SearchResult> Search(const base::Context& ctx, const SearchRequest& req) override {
    base::PipeSignalBlock pipeSignal;
    SearchResult out;
    auto page = searchPage(ctx, req, nullptr, out);
    if (!page) return base::Fail(page.error());
    return out;
  }

  base::Result<SearchResult> SearchWithPaging(const base::Context& ctx, const SearchRequest& req,
                                              int page_size) override {
    base::PipeSignalBlock pipeSignal;
    SearchResult out;
    berval* cookie = nullptr;
    for (;;) {
      LDAPControl* page = nullptr;
      int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(page_size), cookie, 0, &page);
      if (cookie != nullptr) ber_bvfree(cookie);
      cookie = nullptr;
      if (rc != LDAP_SUCCESS) return base::Fail(codeError("search: paging control", rc, ""));
      auto next = searchPage(ctx, req, page, out);
      ldap_control_free(page);
      if (!next) return base::Fail(next.error());
      cookie = *next;
      if (cookie == nullptr || cookie->bv_len == 0) break;
    }
    if (cookie != nullptr) ber_bvfree(cookie);
    return out;
  }

  base::Status Close() override {
    base::PipeSignalBlock pipeSignal;
    if (ld_ != nullptr) {
      ldap_unbind_ext(ld_, nullptr, nullptr);
      ld_ = nullptr;
      fd_ = -1;  // closed with the session
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return base::Ok();
  }

 private:
  base::Status open() const {
    if (ld_ == nullptr) return base::Fail(base::Error("ldap: the connection is closed"));
    return base::Ok();
  }

  // Waits for the single answer of msgid and turns its result code into an
  // error.
  base::Status answered(const base::Context& ctx, int msgid, std::string_view what) {
    LDAPMessage* res = TRY(wait(ctx, msgid, LDAP_MSG_ALL));
    int code = LDAP_OTHER;
    char* diag = nullptr;
    int rc = ldap_parse_result(ld_, res, &code, nullptr, &diag, nullptr, nullptr, 1);
    std::string diagnostic = diag != nullptr ? diag : "";
    if (diag != nullptr) ldap_memfree(diag);
    if (rc != LDAP_SUCCESS) return base::Fail(codeError(what, rc, diagnostic));
    if (code != LDAP_SUCCESS) return base::Fail(codeError(what, code, diagnostic));
    return base::Ok();
  }

  // Waits for the answer of msgid; the message belongs to the caller.
  // The operation timeout counts from the start of the wait, and again
  // from each message a search brings.
  base::Result<LDAPMessage*> wait(const base::Context& ctx, int msgid, int all) {
    auto until = std::chrono::steady_clock::now() + opTimeout_;
    for (;;) {
      if (ctx.Done()) {
        ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
        return base::Fail(contextError(ctx));
      }
      if (std::chrono::steady_clock::now() >= until) {
        ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
        return base::Fail(unreachable(base::Errorf(
            "ldap: no answer within {}", base::FormatDuration(opTimeout_))));
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(kWaitSlice).count();
      timeval tv{0, static_cast<suseconds_t>(us)};
      LDAPMessage* res = nullptr;
      int rc = ldap_result(ld_, msgid, all, &tv, &res);
      if (rc == 0) continue;
      if (rc < 0) {
        int code = sessionCode(ld_);
        return base::Fail(codeError("read", code, diagnosticOf(ld_)));
      }
      return res;
    }
  }

  // One search (one page when page is given): its entries go to out; the
  // paging cookie of the next page, or null.
  base::Result<berval*> searchPage(const base::Context& ctx, const SearchRequest& req, LDAPControl* page,
                                   SearchResult& out) {
    TRY(open());
    std::vector<std::string> names = req.Attributes;
    std::vector<char*> attrs;
    for (auto& n : names) attrs.push_back(n.data());
    attrs.push_back(nullptr);
    LDAPControl* controls[2] = {page, nullptr};
    timeval limit{req.TimeLimit, 0};
    int msgid = 0;
    std::string base = req.BaseDN;
    std::string filter = req.Filter.empty() ? "(objectClass=*)" : req.Filter;
    int scope = req.Scope == Scope::kBaseObject ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
    int rc = ldap_search_ext(ld_, base.c_str(), scope, filter.c_str(), names.empty() ? nullptr : attrs.data(), 0,
                             page != nullptr ? controls : nullptr, nullptr, req.TimeLimit > 0 ? &limit : nullptr,
                             req.SizeLimit, &msgid);
    if (rc != LDAP_SUCCESS) return base::Fail(codeError("search", rc, diagnosticOf(ld_)));
    berval* cookie = nullptr;
    for (;;) {
      LDAPMessage* res = TRY(wait(ctx, msgid, LDAP_MSG_ONE));
      int type = ldap_msgtype(res);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        out.Entries.push_back(readEntry(res));
        ldap_msgfree(res);
        continue;
      }
      if (type == LDAP_RES_SEARCH_REFERENCE) {
        ldap_msgfree(res);
        continue;
      }
      int code = LDAP_OTHER;
      char* diag = nullptr;
      LDAPControl** ctrls = nullptr;
      rc = ldap_parse_result(ld_, res, &code, nullptr, &diag, nullptr, &ctrls, 1);
      std::string diagnostic = diag != nullptr ? diag : "";
      if (diag != nullptr) ldap_memfree(diag);
      if (rc == LDAP_SUCCESS && ctrls != nullptr && page != nullptr) {
        if (LDAPControl* pc = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, nullptr)) {
          ber_int_t estimate = 0;
          berval c{0, nullptr};
          if (ldap_parse_pageresponse_control(ld_, pc, &estimate, &c) == LDAP_SUCCESS) {
            cookie = ber_bvdup(&c);
            ber_memfree(c.bv_val);
          }
        }
      }
      if (ctrls != nullptr) ldap_controls_free(ctrls);
      if (rc != LDAP_SUCCESS) code = rc;
      if (code == LDAP_SUCCESS) return cookie;
      if (cookie != nullptr) ber_bvfree(cookie);
      auto err = codeError("search", code, diagnostic);
      if (code == LDAP_SIZELIMIT_EXCEEDED && !out.Entries.empty()) err = err.WithPayload(PartialResult{out});
      return base::Fail(err);
    }
  }

  Entry readEntry(LDAPMessage* msg) {
    Entry e;
    if (char* dn = ldap_get_dn(ld_, msg)) {
      e.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld_, msg, &ber); a != nullptr; a = ldap_next_attribute(ld_, msg, ber)) {
      Attribute attr;
      attr.Name = a;
      if (berval** vals = ldap_get_values_len(ld_, msg, a)) {
        for (berval** v = vals; *v != nullptr; ++v) attr.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
      e.Attributes.push_back(std::move(attr));
    }
    if (ber != nullptr) ber_free(ber, 0);
    return e;
  }

  LDAP* ld_;
  int fd_;
  base::Duration opTimeout_;
};

}  // namespace

int CodeOf(const base::Error& err) {
  if (const ResultCode* c = base::As<ResultCode>(err)) return c->Code;
  if (base::As<PartialResult>(err) != nullptr) return kSizeLimitExceeded;
  return 0;
}

const SearchResult* PartialOf(const base::Error& err) {
  const PartialResult* p = base::As<PartialResult>(err);
  return p != nullptr ? &p->Result : nullptr;
}

base::Result<std::vector<Entry>> EntriesOf(base::Result<SearchResult> res, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (res) return std::move(res->Entries);
  if (const SearchResult* part = PartialOf(res.error())) {
    if (cut != nullptr) *cut = true;
    return part->Entries;
  }
  return base::Fail(res.error());
}

int CountPEMCertificates(std::string_view pem) {
  auto certs = readPEM(pem);
  int n = static_cast<int>(certs.size());
  for (X509* c : certs) X509_free(c);
  return n;
}

const Attribute* Entry::Find(std::string_view name) const {
  for (const auto& a : Attributes)
    if (a.Name == name) return &a;
  return nullptr;
}

std::string Entry::Value(std::string_view name) const {
  const Attribute* a = Find(name);
  return a != nullptr && !a->Values.empty() ? a->Values.front() : std::string();
}

std::vector<std::string> Entry::Values(std::string_view name) const {
  const Attribute* a = Find(name);
  return a != nullptr ? a->Values : std::vector<std::string>{};
}

std::string URLHost(std::string_view url) {
  auto u = parseURL(url);
  return u ? u->host : std::string();
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, const DialOptions& opts) {
  parsedURL u = TRY(parseURL(url));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(u.port);
  if (int rc = getaddrinfo(u.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Fail(unreachable(base::Errorf("lookup {}: no such host ({})", u.host, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  auto until = stepDeadline(ctx, opts.ConnectTimeout);
  std::optional<base::Error> last;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    inet_ntop(ai->ai_family, raw, text, sizeof(text));
    std::string shown = joinHostPort(text, u.port);
    if (opts.Check) {
      if (auto st = opts.Check(shown); !st) return base::Fail(st.error());
    }
    int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      last = base::Errorf("dial tcp {}: {}", shown, std::strerror(errno));
      continue;
    }
    if (auto st = connectWithin(ctx, s, ai->ai_addr, ai->ai_addrlen, until, shown); !st) {
      ::close(s);
      last = st.error();
      if (ctx.Done()) break;
      continue;
    }
    fd = s;
    break;
  }
  if (fd < 0) {
    if (ctx.Done() && last && (base::Is(*last, base::kErrCanceled) || base::Is(*last, base::kErrDeadlineExceeded)))
      return base::Fail(*last);
    return base::Fail(unreachable(last ? *last : base::Errorf("dial tcp {}: no address", u.host)));
  }

  std::string uri = fmt::format("{}://{}", u.tls ? "ldaps" : "ldap", joinHostPort(u.host, u.port));
  LDAP* ld = nullptr;
  if (int rc = ldap_init_fd(fd, LDAP_PROTO_TCP, uri.c_str(), &ld); rc != LDAP_SUCCESS || ld == nullptr) {
    ::close(fd);
    return base::Fail(codeError("dial", rc, ""));
  }
  base::Duration opTimeout = opts.OperationTimeout > base::Duration::zero() ? opts.OperationTimeout
                                                                            : std::chrono::seconds(10);
  auto c = std::make_unique<conn>(ld, fd, opTimeout);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  auto netUs = std::chrono::duration_cast<std::chrono::microseconds>(opTimeout).count();
  timeval net{static_cast<time_t>(netUs / 1000000), static_cast<suseconds_t>(netUs % 1000000)};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
  if (u.tls) {
    base::PipeSignalBlock pipeSignal;
    TRY(c->installTLS(opts.TLS.value_or(TLSConfig{}), "ldaps"));
  }
  return std::unique_ptr<Conn>(std::move(c));
}

std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '(' || c == ')' || c == '\\' || c == '*' || c == 0 || c > 0x7f) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

base::Result<std::vector<RDN>> ParseDN(std::string_view dn) {
  std::string text(dn);
  LDAPDN parsed = nullptr;
  if (int rc = ldap_str2dn(text.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3); rc != LDAP_SUCCESS) {
    return base::Fail(base::Errorf("parse DN {}: {}", base::Quote(dn), ldap_err2string(rc)));
  }
  std::vector<RDN> out;
  if (parsed != nullptr) {
    for (int i = 0; parsed[i] != nullptr; ++i) {
      RDN rdn;
      for (int j = 0; parsed[i][j] != nullptr; ++j) {
        LDAPAVA* ava = parsed[i][j];
        rdn.emplace_back(std::string(ava->la_attr.bv_val, ava->la_attr.bv_len),
                         std::string(ava->la_value.bv_val, ava->la_value.bv_len));
      }
      out.push_back(std::move(rdn));
    }
    ldap_dnfree(parsed);
  }
  return out;
}

}  // namespace tavmo::ldap
