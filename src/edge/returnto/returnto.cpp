#include "edge/returnto/returnto.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/strings.h"

namespace tavmo::returnto {
namespace {

base::Error Refuse(std::string_view reason) {
  return base::Error(fmt::format("return address refused: {}", reason)).WithPayload(Refused{std::string(reason)});
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  for (const auto& label : base::Split(h, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

struct HostPort {
  std::string host;
  std::string port;
  bool v6 = false;
};

std::optional<HostPort> SplitHostPort(std::string_view auth) {
  HostPort hp;
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string ip(auth.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !ValidPort(rest.substr(1))) return std::nullopt;
      hp.port = std::string(rest.substr(1));
    }
    hp.host = base::ToLower(ip);
    hp.v6 = true;
    return hp;
  }
  size_t colon = auth.rfind(':');
  std::string_view host = auth;
  if (colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    if (!ValidPort(auth.substr(colon + 1))) return std::nullopt;
    hp.port = std::string(auth.substr(colon + 1));
  }
  if (!ValidHostName(host)) return std::nullopt;
  hp.host = base::ToLower(host);
  return hp;
}

}  // namespace

bool Loopback(std::string_view host) {
  std::string_view h = base::TrimRight(base::TrimLeft(host, "["), "]");
  if (base::EqualFold(h, "localhost")) return true;
  std::string s(h);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<Address> Parse(std::string_view raw) {
  if (raw.empty()) return base::Fail(Refuse("empty"));
  if (raw.size() > 2048) return base::Fail(Refuse("too_long"));
  for (unsigned char c : raw) {
    if (c < 33 || c > 126) return base::Fail(Refuse("character"));
    if (c == '\\') return base::Fail(Refuse("backslash"));
    if (c == '#') return base::Fail(Refuse("fragment"));
  }
  std::string scheme;
  std::string_view rest;
  if (raw.starts_with("https://")) {
    scheme = "https";
    rest = raw.substr(8);
  } else if (raw.starts_with("http://")) {
    scheme = "http";
    rest = raw.substr(7);
  } else {
    return base::Fail(Refuse("scheme"));
  }
  std::string_view authority = rest.substr(0, std::min(rest.find('/'), rest.find('?')));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find('%') != std::string_view::npos)
    return base::Fail(Refuse("authority"));
  auto u = base::ParseURL(raw);
  if (!u || u->scheme != scheme || !u->opaque.empty() || u->has_user || !u->fragment.empty() ||
      !u->raw_fragment.empty() || u->host != authority)
    return base::Fail(Refuse("malformed"));
  auto hp = SplitHostPort(authority);
  if (!hp) return base::Fail(Refuse("host"));
  if (scheme == "http" && !Loopback(hp->host)) return base::Fail(Refuse("scheme"));
  Address a;
  a.Raw = std::string(raw);
  a.Host = hp->host;
  a.Origin = scheme + "://" + (hp->v6 ? "[" + hp->host + "]" : hp->host);
  bool default_port = (scheme == "https" && hp->port == "443") || (scheme == "http" && hp->port == "80");
  if (!hp->port.empty() && !default_port) a.Origin += ":" + hp->port;
  return a;
}

base::Result<std::string> ParseOrigin(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.ends_with("/")) t.remove_suffix(1);
  auto a = TRY(Parse(t));
  std::string_view after = t.substr(t.find("://") + 3);
  if (after.find('/') != std::string_view::npos || after.find('?') != std::string_view::npos)
    return base::Fail(Refuse("malformed"));
  return a.Origin;
}

base::Result<std::vector<std::string>> ParseList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view t = base::TrimSpace(item);
    if (t.empty()) continue;
    auto o = ParseOrigin(t);
    if (!o) {
      std::string reason = ReasonOf(o.error());
      return base::Fail(base::Error(fmt::format("not an address such as https://app.example.com: {}", t))
                            .WithPayload(EntryError{std::string(t), reason}));
    }
    if (std::find(out.begin(), out.end(), *o) == out.end()) out.push_back(*o);
  }
  return out;
}

std::vector<std::string> Split(std::string_view text) { return base::FieldsAny(text, " \t\r\n,;"); }

std::string ReasonOf(const base::Error& err) {
  const auto* r = base::As<Refused>(err);
  return r ? r->Reason : "";
}

std::string With(std::string_view address, const base::Values& params) {
  if (params.empty()) return std::string(address);
  std::string out(address);
  if (out.find('?') == std::string::npos) out += '?';
  else if (!out.ends_with("?") && !out.ends_with("&")) out += '&';
  return out + params.Encode();
}

std::string Failed(std::string_view address) {
  base::Values v;
  v.Set("tavmo_sso", "failed");
  return With(address, v);
}

void Origins::Set(const std::vector<std::string>& items) {
  auto list = std::make_shared<std::vector<std::string>>();
  for (const auto& item : items) {
    auto o = ParseOrigin(item);
    if (!o) continue;
    if (std::find(list->begin(), list->end(), *o) == list->end()) list->push_back(*o);
  }
  list_.store(std::move(list));
}

std::vector<std::string> Origins::List() const {
  auto l = list_.load();
  return l ? *l : std::vector<std::string>{};
}

bool Origins::Has(std::string_view origin) const {
  auto l = list_.load();
  return l && std::find(l->begin(), l->end(), origin) != l->end();
}

base::Result<Address> Origins::Target(std::string_view address) const {
  auto a = TRY(Parse(address));
  auto l = list_.load();
  if (!l || l->empty()) return base::Fail(Refuse("no_list"));
  if (std::find(l->begin(), l->end(), a.Origin) == l->end()) return base::Fail(Refuse("not_listed"));
  return a;
}

std::shared_ptr<Origins> NewOrigins(const std::vector<std::string>& items) {
  auto o = std::make_shared<Origins>();
  o->Set(items);
  return o;
}

}  // namespace tavmo::returnto
