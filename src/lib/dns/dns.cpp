#include "lib/dns/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/time.h"

namespace tavmo::dns {

namespace {

constexpr int kMaxHops = 8;
constexpr base::Duration kDefaultWait = base::seconds(10);

// What one question came to.
struct asked {
  enum kind { answered, nodata, nxdomain, failed } k = failed;
  std::optional<std::string> cname;  // the first CNAME of the answer
  bool address = false;              // an A or AAAA record in the answer
  std::string why;                   // for failed
};

// "a.b.c:53" or "a.b.c" as an IPv4 socket address.
std::optional<sockaddr_in> serverAddress(std::string_view text) {
  std::string host(text);
  uint16_t port = 53;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    std::string_view p = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port == 0) return std::nullopt;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

class session {
 public:
  session() { std::memset(&st_, 0, sizeof st_); }
  ~session() {
    if (open_) res_nclose(&st_);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  base::Status Open(const std::string& server) {
    if (res_ninit(&st_) != 0) return base::Fail("dns: the resolver configuration could not be read");
    open_ = true;
    if (server.empty()) return base::Ok();
    auto a = serverAddress(server);
    if (!a) return base::Fail(base::Errorf("dns: {} is not an IPv4 address with an optional port", server));
    st_.nscount = 1;
    st_.nsaddr_list[0] = *a;
    return base::Ok();
  }

  asked Ask(const base::Context& ctx, const std::string& name, int type) {
    asked out;
    base::Time until = ctx.Deadline().value_or(base::Now() + kDefaultWait);
    base::Duration left = until - base::Now();
    if (ctx.Done() || left <= base::Duration::zero()) {
      out.why = "no answer in time";
      return out;
    }
    // The resolver counts whole seconds: one try that waits what is left.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left + base::milliseconds(999)).count();
    st_.retrans = static_cast<int>(std::clamp<int64_t>(secs, 1, 60));
    st_.retry = 1;
    // With pfcode set the resolver hands back a failing server's answer
    // (SERVFAIL, REFUSED) instead of waiting for another, so its code can
    // be read; no answer at all is -1.
    st_.pfcode = RES_PRF_REPLY;
    unsigned char query[NS_PACKETSZ], buf[4096];
    int qn = res_nmkquery(&st_, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr, query, sizeof query);
    if (qn < 0) {
      out.why = "the name cannot be asked";
      return out;
    }
    int n = res_nsend(&st_, query, qn, buf, sizeof buf);
    if (n < 0) {
      out.why = "no answer in time";
      return out;
    }
    ns_msg msg;
    if (ns_initparse(buf, n, &msg) != 0) {
      out.why = "the answer could not be read";
      return out;
    }
    // A name that does not exist may still come with the CNAME that led to it.
    bool missing = false;
    switch (ns_msg_getflag(msg, ns_f_rcode)) {
      case ns_r_noerror:
        break;
      case ns_r_nxdomain:
        missing = true;
        break;
      case ns_r_servfail:
        out.why = "the server failed to answer (SERVFAIL)";
        return out;
      case ns_r_refused:
        out.why = "the server refused the question (REFUSED)";
        return out;
      default:
        out.why = "the server could not answer the question";
        return out;
    }
    out.k = asked::nodata;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
      if (ns_rr_type(rr) == ns_t_cname && !out.cname) {
        char target[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target, sizeof target) < 0) continue;
        out.cname = target;
        out.k = asked::answered;
      } else if (ns_rr_type(rr) == ns_t_a || ns_rr_type(rr) == ns_t_aaaa) {
        out.address = true;
        out.k = asked::answered;
      }
    }
    if (missing && out.k == asked::nodata) out.k = asked::nxdomain;
    return out;
  }

 private:
  struct __res_state st_;
  bool open_ = false;
};

std::string bare(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

base::Result<std::string> System::LookupCNAME(const base::Context& ctx, std::string_view host) {
  std::string name = bare(host);
  if (name.empty()) return base::Fail(ErrNotFound);
  session s;
  TRY(s.Open(server_));
  auto failure = [&](const asked& a) {
    return base::Fail(base::Errorf("lookup {}: {}", name, a.why));
  };
  std::string at = name;
  for (int hop = 0; hop < kMaxHops; hop++) {
    asked a = s.Ask(ctx, at, ns_t_cname);
    if (a.cname) {
      at = bare(*a.cname);
      continue;
    }
    if (hop > 0) return at + ".";  // the end of the chain, whatever the last question came to
    if (a.k == asked::nxdomain) return base::Fail(base::Error(ErrNotFound));
    if (a.k == asked::failed) return failure(a);
    // No CNAME: the name is its own canonical name when it has addresses.
    for (int type : {ns_t_a, ns_t_aaaa}) {
      asked addr = s.Ask(ctx, at, type);
      if (addr.cname) return bare(*addr.cname) + ".";
      if (addr.address) return at + ".";
      if (addr.k == asked::failed) return failure(addr);
      if (addr.k == asked::nxdomain) break;
    }
    return base::Fail(base::Error(ErrNotFound));
  }
  return at + ".";
}

}  // namespace tavmo::dns
