// Tenant domains as TLS needs them: whether a host is a tenant's
// (Serves), a tenant's own uploaded certificate for an active domain
// (OwnCertificate, cached per name by Certs) and the per-host outcome of
// the server's own certificate requests (ACMEStatus). SetCertificate
// checks and stores the certificate a tenant brings for its domain; the
// Service interface adds and checks domains.
//
// Certs and ACMEStatus are shared by every handshake and request; each
// guards its table with its own mutex, held only around the table.
// Nothing here fails: a store error, a missing row, a disabled tenant, no
// box or a key that does not open all mean "no certificate" or "not
// served".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "kit/secretbox/secretbox.h"
#include "lib/crypto/certkey.h"
#include "lib/crypto/secret.h"
#include "lib/dns/dns.h"

namespace tavmo::tenantdomain {

// Refusals of adding a domain and of storing a certificate; each carries
// its code as its text.
inline const base::Sentinel ErrDomainInvalid{"domain_invalid"};
inline const base::Sentinel ErrDomainReserved{"domain_reserved"};
inline const base::Sentinel ErrNoTenantDomain{"no_tenant_domain"};
inline const base::Sentinel ErrDomainTaken{"domain_taken"};
inline const base::Sentinel ErrCertificateInvalid{"certificate_invalid"};
inline const base::Sentinel ErrCertificateKeyMismatch{"certificate_key_mismatch"};
inline const base::Sentinel ErrCertificateWrongName{"certificate_wrong_name"};
inline const base::Sentinel ErrCertificateExpired{"certificate_expired"};
inline const base::Sentinel ErrCertificateNeedsSecretKey{"certificate_needs_secret_key"};

// What these read of the catalogue.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<model::Provider> GetProvider(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx,
                                                                         std::string_view host) = 0;
  virtual base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context& ctx,
                                                                               std::string_view domain) = 0;
};

template <class S>
class StoreOver final : public Store {
 public:
  explicit StoreOver(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Result<model::Provider> GetProvider(const base::Context& ctx, int64_t id) override { return s_->GetProvider(ctx, id); }
  base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context& ctx, std::string_view host) override {
    return s_->GetProviderByHost(ctx, host);
  }
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context& ctx,
                                                                       std::string_view domain) override {
    return s_->GetProviderDomain(ctx, domain);
  }

 private:
  std::shared_ptr<S> s_;
};

// What storing a certificate writes.
class CertStore {
 public:
  virtual ~CertStore() = default;
  virtual base::Status SetProviderDomainCert(const base::Context& ctx, int64_t id, std::string_view cert_pem,
                                             std::string_view key_sealed, std::optional<base::Time> not_after) = 0;
};

template <class S>
class CertStoreOver final : public CertStore {
 public:
  explicit CertStoreOver(S& s) : s_(s) {}
  base::Status SetProviderDomainCert(const base::Context& ctx, int64_t id, std::string_view cert_pem,
                                     std::string_view key_sealed, std::optional<base::Time> not_after) override {
    return s_.SetProviderDomainCert(ctx, id, cert_pem, key_sealed, not_after);
  }

 private:
  S& s_;
};

// Stores the certificate and key a tenant brings for its domain, or with
// an empty certificate clears certificate, key and end of validity. The
// pair is checked completely before anything is written, in this order:
// a box that can seal (ErrCertificateNeedsSecretKey), a key of this
// certificate (ErrCertificateKeyMismatch), both readable
// (ErrCertificateInvalid), the first certificate valid for the domain
// (ErrCertificateWrongName) and not past its end (ErrCertificateExpired).
// Only the sealed key is stored; the key's text is never part of an error.
base::Status SetCertificate(const base::Context& ctx, CertStore& store, const secretbox::Box* box,
                            const model::ProviderDomain& domain, std::string_view cert_pem, std::string_view key_pem,
                            base::Time now);

// A host name as a DNS name of ASCII labels: trimmed, dots at both ends
// removed, converted from Unicode by IDNA lookup rules (UTS #46,
// non-transitional, STD3) to its "xn--" form, lower case, 2 or more labels
// of letters, digits and inner hyphens, at most 253 bytes; nullopt for
// anything else (IP addresses, ports, paths and addresses included).
std::optional<std::string> Normalize(std::string_view host);

// The key of the tables below: trimmed, one trailing "." dropped, lower case.
std::string HostKey(std::string_view host);

// Whether the catalogue's host resolution finds a tenant for host: its own
// host, an active custom domain or a platform subdomain.
bool Serves(const base::Context& ctx, Store& store, std::string_view host);

// The domain's own certificate: the row active with a certificate and a
// sealed key, its tenant enabled, the key opened by the box and matching
// the certificate. An expired certificate is still given.
std::shared_ptr<const crypto::CertKey> OwnCertificate(const base::Context& ctx, Store& store,
                                                      const secretbox::Box& box, std::string_view host);

// The same certificate as one PEM text for a proxy: the chain as stored,
// then the opened key, each with one final line feed.
struct OwnPEM {
  crypto::Secret Bundle;
  std::shared_ptr<const crypto::CertKey> Cert;
};
std::optional<OwnPEM> OwnCertificateBundle(const base::Context& ctx, Store& store, const secretbox::Box& box,
                                           std::string_view host);

// OwnCertificate cached per host key, answers and their absence alike, for
// TTL (5 minutes when not positive), in a table of at most max_entries
// names (handshakes bring names from anyone): when it is full the expired
// entries go, and if that frees nothing, all of them.
class Certs {
 public:
  Certs(std::shared_ptr<Store> store, secretbox::Box box, base::Duration ttl = {}, size_t max_entries = 8192);
  std::shared_ptr<const crypto::CertKey> For(const base::Context& ctx, std::string_view server_name);

  // The clock (tests); the current time when unset.
  std::function<base::Time()> Now;

 private:
  struct entry {
    std::shared_ptr<const crypto::CertKey> cert;
    base::Time until;
  };
  std::shared_ptr<Store> store_;
  secretbox::Box box_;
  base::Duration ttl_;
  size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> cache_;
};

// The last outcome of the server's certificate request per host, and the
// last problem the authority reported. Kept in memory only.
struct ACMEResult {
  std::string State = "none";  // "obtained", "failed" or "none"
  std::optional<base::Time> NotAfter;
  std::string Reason;
  std::optional<base::Time> At;
};

class ACMEStatus {
 public:
  void Obtained(std::string_view host, base::Time not_after);
  void Problem(std::string_view host, std::string_view reason);
  void Failed(std::string_view host, const base::Error* err);
  ACMEResult For(std::string_view host);

  // The clock (tests); the current time when unset. Times are UTC.
  std::function<base::Time()> Now;

 private:
  struct problem {
    std::string reason;
    base::Time at;
  };
  base::Time now() const { return Now ? Now() : base::Now(); }
  std::mutex mu_;
  std::unordered_map<std::string, ACMEResult> last_;
  std::unordered_map<std::string, problem> problems_;
};

// The tenant-domain service: adds a tenant's domains and checks their
// CNAME records. Safe to call from many request threads.
class Service {
 public:
  virtual ~Service() = default;
  // Adds domain for tenant as "pending", recorded as made by creator.
  // Refuses ErrNoTenantDomain, ErrDomainInvalid, ErrDomainReserved and
  // ErrDomainTaken.
  virtual base::Result<model::ProviderDomain> Add(const base::Context& ctx, const model::Provider& tenant,
                                                  std::string_view domain, std::optional<int64_t> creator) = 0;
  struct Checked {
    model::ProviderDomain Domain;  // as stored after the check
    bool Changed = false;          // it became or stopped being active
  };
  // Looks the domain's CNAME up now and stores the outcome.
  virtual base::Result<Checked> Check(const base::Context& ctx, const model::ProviderDomain& domain) = 0;
  // The results of the server's own certificate requests; null when the
  // service keeps none.
  virtual ACMEStatus* ACME() { return nullptr; }
};

// What a DNS look found for a domain.
struct Finding {
  bool Pointed = false;   // its CNAME is the tenant's platform subdomain
  bool Definite = false;  // DNS answered; false only when it could not be asked
  std::string Found;      // the canonical name found, lower case, no final dot
  std::string Why;        // the explanation when not pointed
  std::string Code;       // its code: no_record, dns_failed, no_cname, points_elsewhere, wildcard_cname
  std::map<std::string, std::string> Params;
};

// What the domain service reads and writes of the catalogue.
class DomainStore {
 public:
  virtual ~DomainStore() = default;
  virtual base::Result<model::Provider> GetProvider(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<std::vector<model::Provider>> ListProviders(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context& ctx,
                                                                               std::string_view domain) = 0;
  virtual base::Result<std::optional<model::ProviderDomain>> GetProviderDomainByID(const base::Context& ctx,
                                                                                   int64_t id) = 0;
  // Every domain of the install for tenant 0, by name.
  virtual base::Result<std::vector<model::ProviderDomain>> ListProviderDomains(const base::Context& ctx,
                                                                               int64_t tenant) = 0;
  virtual base::Result<model::ProviderDomain> CreateProviderDomain(const base::Context& ctx,
                                                                   const model::ProviderDomain& domain) = 0;
  virtual base::Status SetProviderDomainStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                               const model::DomainCheck& check, base::Time at) = 0;
};

template <class S>
class DomainStoreOver final : public DomainStore {
 public:
  explicit DomainStoreOver(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Result<model::Provider> GetProvider(const base::Context& ctx, int64_t id) override { return s_->GetProvider(ctx, id); }
  base::Result<std::vector<model::Provider>> ListProviders(const base::Context& ctx) override {
    return s_->ListProviders(ctx);
  }
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context& ctx,
                                                                       std::string_view domain) override {
    return s_->GetProviderDomain(ctx, domain);
  }
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomainByID(const base::Context& ctx,
                                                                           int64_t id) override {
    return s_->GetProviderDomainByID(ctx, id);
  }
  base::Result<std::vector<model::ProviderDomain>> ListProviderDomains(const base::Context& ctx,
                                                                       int64_t tenant) override {
    return s_->ListProviderDomains(ctx, tenant);
  }
  base::Result<model::ProviderDomain> CreateProviderDomain(const base::Context& ctx,
                                                           const model::ProviderDomain& domain) override {
    return s_->CreateProviderDomain(ctx, domain);
  }
  base::Status SetProviderDomainStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                       const model::DomainCheck& check, base::Time at) override {
    return s_->SetProviderDomainStatus(ctx, id, status, check, at);
  }

 private:
  std::shared_ptr<S> s_;
};

// Told on the checking thread when an active domain is suspended ("suspended")
// or a suspended one is restored ("active").
using Notifier = std::function<void(const base::Context& ctx, const model::Provider& tenant,
                                    const model::ProviderDomain& domain, const std::string& status)>;

// The domain service: a tenant's custom domains are names its owner points
// at the tenant's platform subdomain ("<realm>.<tenant domain>") with a
// CNAME. A domain is "pending" until a check sees it pointed, "active"
// from then on and "suspended" once a check gets a definite answer that it
// no longer points there; DNS that cannot be asked changes nothing.
// Holds no lock: checks of one domain from a request and the loop may
// overlap, and the last write wins.
class DomainService final : public Service {
 public:
  std::shared_ptr<DomainStore> Store;
  // The DNS client; the system's resolvers when null.
  std::shared_ptr<dns::Resolver> Resolver;
  // The platform's own host names (the public URL's host); never a tenant's domain.
  std::vector<std::string> PlatformHosts;
  Notifier Notify;                      // may be empty
  std::function<base::Time()> Now;      // the current time when empty
  std::shared_ptr<ACMEStatus> ACMEs;    // the server's own certificates' outcomes, when it requests them
  base::Duration LookTimeout = base::seconds(10);  // the DNS questions of one look, together

  base::Result<model::ProviderDomain> Add(const base::Context& ctx, const model::Provider& tenant,
                                          std::string_view domain, std::optional<int64_t> creator) override;
  // Asks DNS where domain points; fails only with ErrNoTenantDomain.
  base::Result<Finding> Look(const base::Context& ctx, const model::Provider& tenant, std::string_view domain);
  base::Result<Checked> Check(const base::Context& ctx, const model::ProviderDomain& domain) override;
  struct Swept {
    int Checked = 0;  // checks that stored their outcome
    int Changed = 0;  // of those, domains that became or stopped being active
  };
  // Checks every domain of the install, by name; stops early (with the
  // counts so far and the context's error) when ctx ends.
  base::Result<Swept> Sweep(const base::Context& ctx);
  // Sweeps every interval (6 hours when not positive), the first one
  // interval after the start, until ctx ends.
  void Run(const base::Context& ctx, base::Duration interval);
  ACMEStatus* ACME() override { return ACMEs.get(); }

 private:
  base::Time now() const;
  base::Status refuseReserved(const base::Context& ctx, const std::string& name);
};

}  // namespace tavmo::tenantdomain
