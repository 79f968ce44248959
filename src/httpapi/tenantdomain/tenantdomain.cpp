#include "httpapi/tenantdomain/tenantdomain.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tavmo::tenantdomain {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::string> Normalize(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  while (!h.empty() && h.front() == '.') h.remove_prefix(1);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  std::string given(h);
  if (isIP(given)) return std::nullopt;
  // ASCII is letters, digits, hyphens and dots only; IDNA mapping would
  // quietly drop some other characters ("a_b" becomes "ab").
  for (char c : given) {
    auto u = static_cast<unsigned char>(c);
    bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.';
    if (u < 0x80 && !plain) return std::nullopt;
  }
  uint8_t* ascii = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(given.c_str()), &ascii,
                          IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK || ascii == nullptr) {
    idn2_free(ascii);
    return std::nullopt;
  }
  std::string name = lower(reinterpret_cast<const char*>(ascii));
  idn2_free(ascii);
  if (name.size() > 253) return std::nullopt;
  size_t labels = 0;
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::string_view label(name.data() + start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    labels++;
    start = dot + 1;
  }
  if (labels < 2) return std::nullopt;
  return name;
}

std::string HostKey(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return lower(h);
}

bool Serves(const base::Context& ctx, Store& store, std::string_view host) {
  auto name = Normalize(host);
  if (!name) return false;
  auto p = store.GetProviderByHost(ctx, *name);
  return p && p->has_value();
}

std::optional<OwnPEM> OwnCertificateBundle(const base::Context& ctx, Store& store, const secretbox::Box& box,
                                           std::string_view host) {
  auto name = Normalize(host);
  if (!name || !box.Enabled()) return std::nullopt;
  auto d = store.GetProviderDomain(ctx, *name);
  if (!d || !*d) return std::nullopt;
  const model::ProviderDomain& dom = **d;
  if (dom.Status != "active" || !dom.HasOwnCertificate()) return std::nullopt;
  auto tenant = store.GetProvider(ctx, dom.ProviderID);
  if (!tenant || !tenant->Enabled) return std::nullopt;
  auto key = box.Open(dom.TLSKeySealed);
  if (!key) return std::nullopt;
  auto ck = crypto::CertKey::FromPEM(dom.TLSCertPEM, key->view());
  if (!ck) return std::nullopt;
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  std::string bundle;
  bundle.reserve(dom.TLSCertPEM.size() + key->size() + 2);
  bundle.append(trimmed(dom.TLSCertPEM)).append("\n").append(trimmed(key->view())).append("\n");
  return OwnPEM{crypto::Secret::Take(std::move(bundle)), *ck};
}

std::shared_ptr<const crypto::CertKey> OwnCertificate(const base::Context& ctx, Store& store,
                                                      const secretbox::Box& box, std::string_view host) {
  auto own = OwnCertificateBundle(ctx, store, box, host);
  return own ? own->Cert : nullptr;
}

base::Status SetCertificate(const base::Context& ctx, CertStore& store, const secretbox::Box* box,
                            const model::ProviderDomain& domain, std::string_view cert_pem, std::string_view key_pem,
                            base::Time now) {
  if (cert_pem.empty()) return store.SetProviderDomainCert(ctx, domain.ID, "", "", std::nullopt);
  if (box == nullptr || !box->Enabled()) return base::Fail(ErrCertificateNeedsSecretKey);
  auto ck = crypto::CertKey::FromPEM(cert_pem, key_pem);
  if (!ck) {
    // The parser's own text may quote the input: only the code goes on.
    if (base::Is(ck.error(), crypto::kErrKeyMismatch)) return base::Fail(ErrCertificateKeyMismatch);
    return base::Fail(ErrCertificateInvalid);
  }
  if (!(*ck)->ValidForHost(domain.Domain)) return base::Fail(ErrCertificateWrongName);
  if ((*ck)->NotAfter() <= now) return base::Fail(ErrCertificateExpired);
  auto sealed = box->Seal(key_pem);
  if (!sealed) return base::Fail(base::Error("the key could not be sealed"));
  return store.SetProviderDomainCert(ctx, domain.ID, cert_pem, *sealed, (*ck)->NotAfter());
}

Certs::Certs(std::shared_ptr<Store> store, secretbox::Box box, base::Duration ttl, size_t max_entries)
    : store_(std::move(store)),
      box_(std::move(box)),
      ttl_(ttl.count() > 0 ? ttl : base::minutes(5)),
      max_(std::max<size_t>(max_entries, 1)) {}

std::shared_ptr<const crypto::CertKey> Certs::For(const base::Context& ctx, std::string_view server_name) {
  std::string key = HostKey(server_name);
  if (key.empty() || !store_) return nullptr;
  base::Time now = Now ? Now() : base::Now();
  {
    std::lock_guard l(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.until > now) return it->second.cert;
  }
  auto cert = OwnCertificate(ctx, *store_, box_, key);
  std::lock_guard l(mu_);
  if (cache_.size() >= max_ && !cache_.count(key)) {
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.until <= now; });
    if (cache_.size() >= max_) cache_.clear();
  }
  cache_[key] = entry{cert, now + ttl_};
  return cert;
}

void ACMEStatus::Obtained(std::string_view host, base::Time not_after) {
  std::string key = HostKey(host);
  if (key.empty()) return;
  std::lock_guard l(mu_);
  ACMEResult& r = last_[key];
  if (r.State == "obtained" && r.NotAfter == not_after) return;
  r = ACMEResult{"obtained", not_after, "", now()};
  problems_.erase(key);
}

void ACMEStatus::Problem(std::string_view host, std::string_view reason) {
  std::string key = HostKey(host);
  std::string_view why = base::TrimSpace(reason);
  if (key.empty() || why.empty()) return;
  std::lock_guard l(mu_);
  problems_[key] = problem{std::string(why), now()};
}

void ACMEStatus::Failed(std::string_view host, const base::Error* err) {
  std::string key = HostKey(host);
  if (key.empty()) return;
  std::lock_guard l(mu_);
  base::Time t = now();
  std::string reason = err ? err->message() : "";
  if (auto it = problems_.find(key); it != problems_.end() && t - it->second.at < base::minutes(10))
    reason = it->second.reason;
  last_[key] = ACMEResult{"failed", std::nullopt, reason, t};
}

ACMEResult ACMEStatus::For(std::string_view host) {
  std::lock_guard l(mu_);
  auto it = last_.find(HostKey(host));
  if (it == last_.end()) return ACMEResult{};
  return it->second;
}

}  // namespace tavmo::tenantdomain
