// An LDAP client over OpenLDAP's libldap: connect by URL over a socket of
// our own (resolved, checked and connected here, then handed to libldap),
// LDAPS and StartTLS with certificate and host-name checks and TLS 1.2 at
// least, simple bind, searches (also paged), filter-value escaping and DN
// parsing.
//
// A Conn is one connection, used by one thread at a time; Dial and the
// free functions are safe from any thread. Every operation waits for its
// answer in short slices and gives up with the context's error (abandoning
// the operation) when the context ends, or with kErrUnreachable past the
// operation timeout. libldap stays inside ldap.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::ldap {

// Result codes the callers tell apart.
inline constexpr int kSizeLimitExceeded = 4;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kInvalidCredentials = 49;
inline constexpr int kInsufficientAccess = 50;

// The directory could not be reached, hung up, or did not answer within
// the operation's time: an outage, not an answer. Errors with this
// identity keep their own text (the address among it).
inline const base::Sentinel kErrUnreachable{"ldap: the directory cannot be reached"};

// The payload of an error the directory answered with: its result code.
struct ResultCode {
  int Code = 0;
};
// The directory's result code carried by err, or 0.
int CodeOf(const base::Error& err);

// Trust for TLS: the system's CA certificates plus these PEM certificates.
// The certificate must name the URL's host.
struct TLSConfig {
  std::string CAPEM;  // extra CA certificates, PEM; may be empty
};
// The number of PEM certificates in pem (0 when none parses).
int CountPEMCertificates(std::string_view pem);

enum class Scope { kBaseObject, kWholeSubtree };

struct SearchRequest {
  std::string BaseDN;
  ldap::Scope Scope = Scope::kWholeSubtree;
  int SizeLimit = 0;  // 0: none
  int TimeLimit = 0;  // seconds; 0: none
  std::string Filter;
  std::vector<std::string> Attributes;
};

struct Attribute {
  std::string Name;
  std::vector<std::string> Values;  // raw bytes; the text form is the same bytes
};

struct Entry {
  std::string DN;
  std::vector<Attribute> Attributes;

  // The attribute of exactly that name, or null.
  const Attribute* Find(std::string_view name) const;
  // Its first value, or "".
  std::string Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
};

struct SearchResult {
  std::vector<Entry> Entries;
};

// One directory connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status Bind(const base::Context& ctx, std::string_view dn, std::string_view password) = 0;
  virtual base::Status StartTLS(const base::Context& ctx, const TLSConfig& tls) = 0;
  // A result code 4 with entries comes back as an error carrying the
  // entries found (PartialResult).
  virtual base::Result<SearchResult> Search(const base::Context& ctx, const SearchRequest& req) = 0;
  virtual base::Result<SearchResult> SearchWithPaging(const base::Context& ctx, const SearchRequest& req,
                                                      int page_size) = 0;
  virtual base::Status Close() = 0;
};

// The payload of a search cut off at its size limit (code 4): what came
// back.
struct PartialResult {
  SearchResult Result;
};
// The entries of a size-limit error, or null.
const SearchResult* PartialOf(const base::Error& err);
// The entries of a search, also when it was cut off at its size limit
// (cut set then); other errors pass through.
base::Result<std::vector<Entry>> EntriesOf(base::Result<SearchResult> res, bool* cut = nullptr);

struct DialOptions {
  base::Duration ConnectTimeout = std::chrono::seconds(10);
  // The longest wait for the answer of one operation (a bind, a search,
  // the TLS handshake): a directory that took the connection and then
  // stopped answering fails the operation with kErrUnreachable.
  base::Duration OperationTimeout = std::chrono::seconds(10);
  // Called with every address ("ip:port") before it is dialled; an error
  // refuses the address.
  std::function<base::Status(std::string_view address)> Check;
  // Trust for ldaps:// (absent: the system's, the URL's host).
  std::optional<TLSConfig> TLS;
};

// Connects to "ldap://host[:port]" or "ldaps://host[:port]".
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, const DialOptions& opts);

// RFC 4515: "(", ")", "\", "*", NUL and every byte above 0x7F as "\xx".
std::string EscapeFilter(std::string_view value);

// A DN as its parts, each a list of (attribute, value); an error when it
// does not parse.
using RDN = std::vector<std::pair<std::string, std::string>>;
base::Result<std::vector<RDN>> ParseDN(std::string_view dn);

// The host of an LDAP URL (no port, no brackets), or "".
std::string URLHost(std::string_view url);

}  // namespace tavmo::ldap
