// Detached Ed25519 signatures over plug-in software and documents: the
// trusted keys a server is configured with, the check of a signature over
// a text (a module's digest, a catalogue, an answer), and the check of a
// storage plug-in build's signature over its claim (name, version,
// platform, digest).
//
// Whether a caller demands a signature, and what it does with a failure,
// is its own policy. With no trusted keys configured nothing can be
// verified: the checks answer kUnverified, which callers must record as
// such, never as verified.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::plugsig {

// An empty signature text.
inline const base::Sentinel kErrSignatureRequired{"signature required"};
// A signature that is neither hex nor Base64, or that no trusted key made.
inline const base::Sentinel kErrSignatureInvalid{"signature invalid"};

// A 32-byte Ed25519 public key.
using PublicKey = std::string;

// The text trimmed and read as 64 hex digits (either case), else as
// standard padded Base64 of 32 bytes; else `not a 32-byte ed25519 public
// key in hex or base64` (the text itself is not repeated: a caller may be
// reading a setting it must not echo).
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Each text trimmed and read as 64 hex digits (either case) or standard
// padded Base64 of 32 bytes; the first that is neither fails the whole
// list: `trusted key "<its first 12 bytes>…": not a 32-byte ed25519 public
// key in hex or base64`.
base::Result<std::vector<PublicKey>> ParsePublicKeys(const std::vector<std::string>& texts);

enum class Verdict {
  kVerified,    // a trusted key made the signature
  kUnverified,  // no trusted key is configured: nothing was checked
};

// Checks signature (hex or standard Base64, trimmed) over text with each
// key in order. A text that is a hex digest is checked in lower case, so a
// digest pinned in either case verifies; every other text byte for byte.
// Errors: kErrSignatureRequired, kErrSignatureInvalid ("signature invalid:
// neither hex nor base64", "signature invalid: does not verify against any
// trusted key").
base::Result<Verdict> VerifyDetached(const std::vector<PublicKey>& keys, std::string_view text,
                                     std::string_view signature);

// What a storage plug-in build's signature covers.
struct BuildClaim {
  std::string Name;
  std::string Version;
  std::string Platform;
  std::string SHA256;  // the build's digest in hex

  // Trimmed; the version without one leading lower-case "v"; platform and
  // digest lower-cased.
  BuildClaim Normal() const;
  // The signed bytes: kBuildClaimLabel, then the normal name, version,
  // platform and digest, joined by line feeds with none after the last.
  std::string Payload() const;
  // Whether all four normal fields are non-empty.
  bool Complete() const;
  // "<name> <version or (no version named)> on <platform>", for messages.
  std::string Describe() const;
};

// The first line of a build claim's payload (22 ASCII bytes).
inline constexpr std::string_view kBuildClaimLabel = "tavmo-storage-build-v1";

struct BuildVerdict {
  plugsig::Verdict Verdict = plugsig::Verdict::kUnverified;
  // The key that verified.
  std::optional<PublicKey> Key;
  // The signature covers only the digest, not the name, version and
  // platform: the build is signed in the legacy way.
  bool Legacy = false;
};

// Checks signature over the claim's payload when the claim is complete,
// then (also for an incomplete claim) over its normal digest alone, which
// verifies with Legacy set. Errors as VerifyDetached, the last "...
// against any trusted key for <Describe()>".
base::Result<BuildVerdict> VerifyBuild(const std::vector<PublicKey>& keys, const BuildClaim& claim,
                                       std::string_view signature);

}  // namespace tavmo::plugsig
