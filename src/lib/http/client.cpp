#include "lib/http/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/strings.h"

namespace tavmo::http {

namespace {

constexpr size_t kMaxBuffered = 1 << 20;  // body bytes held before pausing the transfer

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An owned curl URL handle.
struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  bool Set(CURLUPart part, const char* value, unsigned flags = 0) {
    return curl_url_set(h, part, value, flags) == CURLUE_OK;
  }
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Resolves host with the system resolver; numeric texts, duplicates dropped.
base::Result<std::vector<std::string>> Resolve(const std::string& host, const std::string& port) {
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Fail(base::Errorf("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string a = SockaddrText(ai->ai_addr);
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(base::Errorf("lookup {}: no addresses", host));
  return out;
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

using Steady = std::chrono::steady_clock;

int64_t Seconds(base::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

ClientRequest ClientRequest::WithBody(std::string method, std::string url, std::string body) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.content_length = static_cast<int64_t>(body.size());
  auto data = std::make_shared<const std::string>(std::move(body));
  r.get_body = [data]() -> base::Result<std::shared_ptr<base::Reader>> {
    return std::make_shared<base::StringReader>(*data);
  };
  r.body = std::make_shared<base::StringReader>(*data);
  return r;
}

// ---- addresses ----

std::optional<std::string> OriginOf(std::string_view url) {
  URLHandle u;
  if (!u.Set(CURLUPART_URL, std::string(url).c_str())) return std::nullopt;
  auto scheme = u.Get(CURLUPART_SCHEME);
  auto host = u.Get(CURLUPART_HOST);
  auto port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  std::string s = base::ToLower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return s + "://" + base::ToLower(*host) + ":" + *port;
}

std::string RedactURL(std::string_view url) {
  URLHandle u;
  if (u.Set(CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    if (!u.Get(CURLUPART_PASSWORD)) return std::string(url);
    if (u.Set(CURLUPART_PASSWORD, "xxxxx")) {
      if (auto s = u.Get(CURLUPART_URL)) return *s;
    }
  }
  // Unparsable: drop whatever user info it seems to carry.
  std::string s(url);
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = s.find_first_of("/?#", start);
  size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
  if (at != std::string::npos && at >= start) s.replace(start, at - start, "xxxxx");
  return s;
}

// ---- client ----

struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<Shared*>(p)->locks[data].unlock(); }
};

namespace {
// Lets a cancelling thread wake the transfer's poll while the transfer lives.
struct Wake {
  std::mutex mu;
  CURLM* multi = nullptr;
};
}  // namespace

struct ClientResponse::Impl final : base::Reader {
  base::Context ctx;
  ClientOptions opts;
  std::shared_ptr<Client::Shared> shared;
  std::optional<base::Time> deadline;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  base::CancelRegistration cancel_reg;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The hop in flight.
  std::string method;
  std::string url;
  std::string host;  // without brackets
  std::shared_ptr<base::Reader> req_body;
  std::optional<base::Error> body_error;
  std::optional<base::Error> guard_error;
  base::Time started;
  bool https = false;
  bool literal = false;  // the host is a numeric address

  // The request's own limits and their clocks.
  base::Duration answer_timeout{0};
  base::Duration send_timeout{0};
  int64_t body_len = -1;   // as declared; -1 chunked
  int64_t body_read = 0;   // bytes taken from req_body
  bool body_done = false;  // req_body is used up
  Steady::time_point last_body_read;
  std::optional<Steady::time_point> sent_at;      // the request began to go out
  std::optional<Steady::time_point> answer_from;  // ... and was all handed over

  // Its answer.
  int status = 0;
  Headers headers;
  bool headers_done = false;
  size_t header_bytes = 0;
  bool header_overflow = false;
  std::string buf;
  size_t buf_pos = 0;
  // A reader's buffer that body bytes go straight into while it waits.
  char* direct = nullptr;
  size_t direct_cap = 0, direct_len = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<base::Error> failed;

  ~Impl() override { Close(); }

  void Close() {
    {
      std::lock_guard lock(wake->mu);
      wake->multi = nullptr;
    }
    cancel_reg.Unregister();
    EndHop();
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  void EndHop() {
    if (easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    curl_slist_free_all(header_list);
    header_list = nullptr;
    curl_slist_free_all(resolve_list);
    resolve_list = nullptr;
  }

  base::Error Failure(base::Error cause) const {
    return base::Wrapf(cause, "http client: {} {}", method, base::Quote(RedactURL(url)));
  }
  base::Error Failure(std::string_view text) const { return Failure(base::Error(std::string(text))); }
  base::Error Failure(base::Error cause, TransportFailure facts) const {
    facts.host = host;
    return Failure(std::move(cause)).WithPayload(std::move(facts));
  }

  curl_off_t Info(CURLINFO what) const {
    curl_off_t v = 0;
    if (easy == nullptr || curl_easy_getinfo(easy, what, &v) != CURLE_OK) return 0;
    return v;
  }

  // Moves the request's send and answer clocks on; the failure when one of
  // them ran out. next is lowered to the moment the next check is due.
  std::optional<base::Error> Watch(Steady::time_point& next) {
    if (status != 0 || (answer_timeout.count() <= 0 && send_timeout.count() <= 0)) return std::nullopt;
    Steady::time_point now = Steady::now();
    if (!sent_at && Info(CURLINFO_PRETRANSFER_TIME_T) > 0) sent_at = now;
    if (!sent_at) return std::nullopt;
    bool body_pending = req_body && !body_done;
    if (!body_pending && !answer_from) answer_from = now;
    if (answer_from && answer_timeout.count() > 0) {
      auto due = *answer_from + answer_timeout;
      if (now >= due) {
        TransportFailure f{"read", true, false, true, answer_timeout, {}};
        return Failure(base::Error(kErrNoAnswer), f);
      }
      next = std::min(next, due);
    }
    if (body_pending && send_timeout.count() > 0) {
      auto due = std::max(*sent_at, last_body_read) + send_timeout;
      if (now >= due) {
        TransportFailure f{"write", true, false, true, send_timeout, {}};
        return Failure(base::Error(kErrSendStalled), f);
      }
      next = std::min(next, due);
    }
    return std::nullopt;
  }

  // The facts of a failed transfer, read from where it stopped.
  TransportFailure Classify(CURLcode rc, std::string_view detail) const {
    TransportFailure f;
    f.started = Info(CURLINFO_PRETRANSFER_TIME_T) > 0 || body_read > 0;
    bool resolved = literal || Info(CURLINFO_NAMELOOKUP_TIME_T) > 0;
    // curl may give no connect time until the handshake is done too.
    bool connected = Info(CURLINFO_CONNECT_TIME_T) > 0 || base::Contains(detail, "SSL connection timeout");
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        f.op = "lookup";
        f.not_found = true;
        break;
      case CURLE_COULDNT_CONNECT:
        f.op = "dial";
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        f.op = "tls";
        break;
      case CURLE_SEND_ERROR:
        f.op = "write";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        f.timeout = true;
        if (f.started) {
          f.op = "read";
        } else if (!resolved) {
          f.op = "lookup";
        } else if (connected && https) {
          f.op = "tls";
        } else {
          f.op = "dial";
        }
        break;
      default:
        f.op = f.started ? "read" : (connected && https ? "tls" : "dial");
    }
    return f;
  }

  // ---- curl callbacks ----

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Impl*>(p);
    size_t len = size * n;
    if (t->headers_done) return len;  // trailers
    t->header_bytes += len;
    if (t->header_bytes > t->opts.max_header_bytes) {
      t->header_overflow = true;
      return 0;
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block (after a 1xx answer or the first one).
      t->headers = Headers();
      t->header_bytes = len;
      auto parts = base::Fields(line);
      t->status = parts.size() >= 2 ? std::atoi(parts[1].c_str()) : 0;
      return len;
    }
    if (line.empty()) {
      if (t->status >= 200) t->headers_done = true;
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding: continue the previous value.
      if (!t->headers.fields().empty()) {
        std::string name = t->headers.fields().back().name;
        auto values = t->headers.Values(name);
        values.back() += " " + std::string(base::TrimSpace(line));
        t->headers.Del(name);
        for (const auto& v : values) t->headers.Add(name, v);
      }
      return len;
    }
    auto cut = base::Cut(line, ":");
    if (cut.found) t->headers.Add(base::TrimSpace(cut.before), base::TrimSpace(cut.after));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Impl*>(p);
    if (t->buf.size() - t->buf_pos >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t len = size * n;
    size_t k = 0;
    if (t->direct != nullptr && t->direct_len < t->direct_cap) {
      k = std::min(len, t->direct_cap - t->direct_len);
      std::memcpy(t->direct + t->direct_len, data, k);
      t->direct_len += k;
    }
    if (k < len) t->buf.append(data + k, len - k);
    return len;
  }

  bool HaveBody() const { return buf_pos < buf.size() || direct_len > 0; }

  static size_t OnRead(char* out, size_t size, size_t n, void* p) {
    auto* t = static_cast<Impl*>(p);
    if (t->ctx.Done()) return CURL_READFUNC_ABORT;
    auto r = t->req_body->Read(out, size * n);
    if (!r) {
      t->body_error = r.error();
      return CURL_READFUNC_ABORT;
    }
    t->last_body_read = Steady::now();
    t->body_read += static_cast<int64_t>(*r);
    if (*r == 0 || (t->body_len >= 0 && t->body_read >= t->body_len)) t->body_done = true;
    return *r;
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(p)->ctx.Done() ? 1 : 0;
  }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Impl*>(p);
    std::string ip = SockaddrText(&addr->addr);
    auto st = t->opts.address_guard(t->host, {ip});
    if (!st) {
      t->guard_error = st.error();
      return CURL_SOCKET_BAD;
    }
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // ---- one hop ----

  base::Status Start(const ClientRequest& req) {
    EndHop();
    method = req.method;
    url = req.url;
    req_body = req.body;
    body_error.reset();
    guard_error.reset();
    status = 0;
    headers = Headers();
    headers_done = false;
    header_bytes = 0;
    header_overflow = false;
    buf.clear();
    buf_pos = 0;
    paused = false;
    finished = false;
    result = CURLE_OK;
    errbuf[0] = 0;
    started = base::Now();

    URLHandle u;
    if (!u.Set(CURLUPART_URL, url.c_str())) return base::Fail(Failure("invalid address"));
    auto scheme = u.Get(CURLUPART_SCHEME);
    auto h = u.Get(CURLUPART_HOST);
    auto port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return base::Fail(Failure("unsupported protocol scheme"));
    if (opts.https_only && *scheme != "https") return base::Fail(Failure("only https addresses are fetched"));
    if (!h || h->empty() || !port) return base::Fail(Failure("no host in address"));
    host = StripBrackets(*h);
    https = *scheme == "https";
    literal = IsIPLiteral(host);
    answer_timeout = req.answer_timeout;
    send_timeout = req.send_timeout;
    body_read = 0;
    body_done = false;
    sent_at.reset();
    answer_from.reset();

    if (opts.address_guard && opts.unix_socket.empty()) {
      auto addrs = opts.resolver && !IsIPLiteral(host) ? opts.resolver(host, *port) : Resolve(host, *port);
      if (!addrs) return base::Fail(Failure(addrs.error()));
      if (auto st = opts.address_guard(host, *addrs); !st) return base::Fail(Failure(st.error()));
      if (!IsIPLiteral(host)) {
        // Pin the host to the checked address so nothing else is dialled.
        const std::string& a = addrs->front();
        std::string entry = *h + ":" + *port + ":" + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        resolve_list = curl_slist_append(nullptr, entry.c_str());
      }
    }

    easy = curl_easy_init();
    if (easy == nullptr) return base::Fail(Failure("cannot start a transfer"));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, opts.https_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, opts.https_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (!opts.proxy_from_environment || opts.address_guard || !opts.unix_socket.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    if (opts.tcp_keepalive.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(Seconds(opts.tcp_keepalive)));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(Seconds(opts.tcp_keepalive)));
    }
    if (opts.idle_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(Seconds(opts.idle_timeout)));
    }
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, opts.insecure_skip_verify ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, opts.insecure_skip_verify ? 0L : 2L);
    if (!opts.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (opts.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, Millis(opts.connect_timeout))));
    }
    // The socket is read and written in pieces of 128 and 256 KiB (curl's
    // own are 16 and 64 KiB): a large body takes a sixth of the calls.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (!opts.unix_socket.empty()) {
      curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
    } else if (opts.address_guard) {
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    }
    if (resolve_list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);

    // Method and body. POST, PUT and PATCH always carry a length.
    if (!req_body && (method == "POST" || method == "PUT" || method == "PATCH")) {
      req_body = std::make_shared<base::StringReader>("");
    }
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req_body) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_off_t len = req_body && req.body ? req.content_length : 0;
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, len);
      body_len = len;
      body_done = len == 0;
      if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    header_list = curl_slist_append(header_list, "Expect:");
    if (!req.headers.Has("User-Agent") && !opts.user_agent.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, opts.user_agent.c_str());
    }
    for (const auto& f : req.headers.fields()) {
      if (f.name.find_first_of(":\r\n") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos) {
        return base::Fail(Failure(base::Errorf("invalid header field {}", base::Quote(f.name))));
      }
      std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return base::Fail(Failure("cannot start a transfer"));
    return base::Ok();
  }

  // Drives the transfer until the answer's headers are in (until_headers) or
  // body bytes are buffered or the transfer ends.
  base::Status Pump(bool until_headers) {
    for (;;) {
      if (until_headers ? headers_done : HaveBody()) return base::Ok();
      if (finished) return Finish(until_headers);
      if (ctx.Done()) return base::Fail(Failure(ctx.Err().error()));
      base::Time now = base::Now();
      if (deadline && now >= *deadline) {
        return base::Fail(Failure(base::Wrap(kErrClientTimeout, "timeout exceeded while the exchange was running")));
      }
      std::optional<base::Time> header_deadline;
      if (!headers_done && opts.response_header_timeout.count() > 0) {
        header_deadline = started + opts.response_header_timeout;
        if (now >= *header_deadline) {
          return base::Fail(Failure(base::Wrap(kErrClientTimeout, "timeout awaiting response headers")));
        }
      }
      if (paused && buf_pos >= buf.size()) {
        buf.clear();
        buf_pos = 0;
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return base::Fail(Failure("transfer failed"));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished || (until_headers ? headers_done : HaveBody())) continue;
      Steady::time_point next = Steady::now() + std::chrono::seconds(1);
      if (auto expired = Watch(next)) return base::Fail(*expired);
      if (paused) continue;
      int64_t wait_ms = 1000;
      for (const auto& d : {deadline, header_deadline}) {
        if (d) wait_ms = std::min<int64_t>(wait_ms, Millis(*d - now) + 1);
      }
      wait_ms = std::min<int64_t>(wait_ms, Millis(next - Steady::now()) + 1);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait_ms, 1)), nullptr);
    }
  }

  base::Status Finish(bool until_headers) {
    if (result == CURLE_OK) {
      if (until_headers && !headers_done) {
        return base::Fail(Failure(base::Wrap(base::kErrUnexpectedEOF, "the peer closed the connection without an answer"),
                                  TransportFailure{"read", false, false, true, {}, {}}));
      }
      return base::Ok();
    }
    if (ctx.Done()) return base::Fail(Failure(ctx.Err().error()));
    if (guard_error) return base::Fail(Failure(*guard_error));
    if (body_error) return base::Fail(Failure(base::Wrap(*body_error, "reading the request body")));
    if (header_overflow) {
      return base::Fail(Failure(base::Errorf("answer headers exceed {} bytes", opts.max_header_bytes)));
    }
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    TransportFailure facts = Classify(result, detail);
    // The system's own words ("Connection refused") where curl leaves them out.
    long os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      std::string words = std::strerror(static_cast<int>(os_errno));
      if (detail.find(words) == std::string::npos) detail += ": " + words;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (facts.op == "tls") detail = "TLS handshake timeout: " + detail;
      return base::Fail(Failure(base::Wrap(kErrClientTimeout, detail), facts));
    }
    if (result == CURLE_GOT_NOTHING || result == CURLE_PARTIAL_FILE) {
      return base::Fail(Failure(base::Wrap(base::kErrUnexpectedEOF, detail), facts));
    }
    return base::Fail(Failure(base::Error(detail), facts));
  }

  // ---- body reader ----

  base::Result<size_t> Read(char* out, size_t n) override {
    if (failed) return base::Fail(*failed);
    if (n == 0) return 0;
    if (buf_pos >= buf.size()) {
      if (finished && result == CURLE_OK && !paused) return 0;
      if (!paused) {
        buf.clear();
        buf_pos = 0;
      }
      // What arrives now goes straight into out; only the rest of a piece
      // larger than out is kept.
      direct = out;
      direct_cap = n;
      direct_len = 0;
      auto st = Pump(false);
      size_t got = direct_len;
      direct = nullptr;
      direct_cap = direct_len = 0;
      if (got > 0) return got;
      if (!st) {
        failed = st.error();
        EndHop();
        return base::Fail(*failed);
      }
      if (buf_pos >= buf.size()) return 0;
    }
    size_t k = std::min(n, buf.size() - buf_pos);
    std::memcpy(out, buf.data() + buf_pos, k);
    buf_pos += k;
    return k;
  }
};

ClientResponse::ClientResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return impl_->status; }
const std::string& ClientResponse::url() const { return impl_->url; }
const Headers& ClientResponse::headers() const { return impl_->headers; }
int64_t ClientResponse::content_length() const {
  curl_off_t len = -1;
  if (impl_->easy == nullptr || curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) {
    return -1;
  }
  return len;
}
base::Reader& ClientResponse::body() { return *impl_; }
base::Result<std::string> ClientResponse::ReadBody(size_t max_bytes) { return base::ReadAll(*impl_, max_bytes); }

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  shared_ = std::make_shared<Shared>();
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return options_; }

base::Result<ClientResponse> Client::Get(const base::Context& ctx, std::string url) const {
  ClientRequest req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

base::Result<ClientResponse> Client::Do(const base::Context& ctx, ClientRequest req) const {
  auto t = std::make_unique<ClientResponse::Impl>();
  t->ctx = ctx;
  t->opts = options_;
  t->shared = shared_;
  if (options_.timeout.count() > 0) t->deadline = base::Now() + options_.timeout;
  t->multi = curl_multi_init();
  if (t->multi == nullptr) return base::Fail(base::Error("http client: cannot start a transfer"));
  if (options_.max_idle_connections > 0) {
    // The connection cache is shared by the client's transfers; each
    // transfer's own handle decides how many of them stay when it ends.
    curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_connections));
  }
  {
    std::lock_guard lock(t->wake->mu);
    t->wake->multi = t->multi;
  }
  t->cancel_reg = ctx.OnCancel([wake = t->wake] {
    std::lock_guard lock(wake->mu);
    if (wake->multi != nullptr) curl_multi_wakeup(wake->multi);
  });

  int requests = 0;
  for (;;) {
    TRY(t->Start(req));
    ++requests;
    TRY(t->Pump(true));

    std::string location = t->headers.Get("Location");
    if (options_.redirects == RedirectMode::kNone || !IsRedirectStatus(t->status) || location.empty()) break;

    // The next hop's request.
    URLHandle u;
    if (!u.Set(CURLUPART_URL, t->url.c_str()) ||
        !u.Set(CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
      return base::Fail(t->Failure(base::Errorf("invalid redirect address {}", base::Quote(location))));
    }
    std::string to = u.Get(CURLUPART_URL).value_or("");
    std::string next_method = req.method;
    bool keep_body = true;
    if (t->status == 303 ? req.method != "HEAD" : (t->status != 307 && t->status != 308 && req.method == "POST")) {
      next_method = "GET";
      keep_body = false;
    }
    if (keep_body && req.body && !req.get_body) break;  // a body that cannot be sent again

    RedirectHop hop{t->status, t->url, to, next_method, requests};
    if (requests > options_.max_redirects) {
      return base::Fail(t->Failure(base::Wrapf(kErrRedirectRefused, "stopped after {} redirects", options_.max_redirects)));
    }
    auto from_origin = OriginOf(t->url);
    auto to_origin = OriginOf(to);
    if (options_.redirects == RedirectMode::kSameOrigin && (!to_origin || to_origin != from_origin)) {
      return base::Fail(t->Failure(
          base::Wrapf(kErrRedirectRefused, "redirect to another origin {}", base::Quote(RedactURL(to)))));
    }
    if (options_.redirects == RedirectMode::kCheck && options_.redirect_check) {
      if (auto st = options_.redirect_check(hop); !st) return base::Fail(t->Failure(st.error()));
    }
    if (!to_origin) {
      auto scheme = u.Get(CURLUPART_SCHEME).value_or("");
      return base::Fail(t->Failure(base::Wrapf(kErrRedirectRefused, "redirect to {}:// is not followed", scheme)));
    }

    if (to_origin != from_origin) {
      // Credentials stay with the origin they were given for.
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
      req.headers.Del("Cookie2");
      u.Set(CURLUPART_USER, nullptr);
      u.Set(CURLUPART_PASSWORD, nullptr);
      to = u.Get(CURLUPART_URL).value_or(to);
    }
    req.url = to;
    req.method = next_method;
    if (!keep_body) {
      req.body.reset();
      req.get_body = nullptr;
      req.content_length = -1;
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
      req.headers.Del("Transfer-Encoding");
    } else if (req.body) {
      req.body = TRY(req.get_body());
    }
  }
  return ClientResponse(std::move(t));
}

}  // namespace tavmo::http
