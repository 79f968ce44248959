// The protocol credentials the server mints itself: S3 access keys (an id
// and a signing secret, kept sealed with the secret box) and NFS exports
// (a secret mount path, kept only as its digest). Both belong to an
// account, may be bound to the API token they were minted through, may be
// confined to one storage and a prefix inside it (never wider than the
// token), and may expire. Minting and lookup are operations of Resolver;
// the helpers here are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "edge/clientip/addr.h"
#include "lib/crypto/secret.h"

namespace tavmo::protocolauth {

struct IssueRequest {
  const model::User* User = nullptr;  // the owner, required
  const model::APIToken* Token = nullptr;
  std::string Label;
  std::string Bucket;
  std::string Prefix;
  std::optional<base::Time> ExpiresAt;
};

struct IssuedKey {
  model::S3AccessKey Key;
  crypto::Secret Secret;  // shown to the owner once
};

struct IssueExportRequest {
  const model::User* User = nullptr;
  const model::APIToken* Token = nullptr;
  std::string Label;
  std::string Storage;
  std::string Prefix;
  bool ReadOnly = false;
  std::string AllowCIDRs;
  std::optional<base::Time> ExpiresAt;
};

struct IssuedExport {
  model::NFSExport Export;
  std::string Path;  // "/x/" and the secret; shown to the owner once
};

// "TVM" and 17 base32 characters (A-Z, 2-7).
base::Result<std::string> NewAccessKeyID();
// 30 random bytes as 40 characters of unpadded standard Base64.
base::Result<crypto::Secret> NewAccessKeySecret();
// Lower-case hex SHA-256 of an export secret.
std::string HashExportSecret(std::string_view secret);

// A comma-separated allow-list of addresses and CIDR networks: empty
// entries skipped, a bare address a one-address network. The error names
// the first entry that is neither.
base::Result<std::vector<clientip::Prefix>> ParseCIDRs(std::string_view list);
// Whether client passes the networks: any address when there are none,
// none when the client address is missing or unreadable.
bool CIDRAllows(const std::vector<clientip::Prefix>& nets, std::string_view client);

}  // namespace tavmo::protocolauth
