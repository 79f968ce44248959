// The release manifest: the JSON document that lists every published
// release with its builds, how it is fetched, and how the newest release
// and the releases between two versions are picked out of it.
//
// A manifest is only ever trusted once its detached Ed25519 signature
// (the file at the manifest's address with ".sig" added to its path,
// Base64 or hex of the 64 signature bytes) verifies against one of the
// configured release keys; each build it lists carries its own SHA-256,
// so the signature covers the binaries too. Only https:// addresses are
// fetched.
//
// Values are plain; Fetch is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/update/version.h"
#include "kit/plugsig/plugsig.h"

namespace tavmo::http {
class Client;
}

namespace tavmo::update {

// Where releases are published when no address is configured.
inline constexpr std::string_view kDefaultManifestURL = "https://releases.tavmo.org/updates/stable.json";
// The most of a manifest body that is read; the rest is left unread, so a
// larger document fails to decode.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// No release key is configured: nothing can be verified, so nothing is
// fetched.
inline const base::Sentinel kErrNoReleaseKey{"no update signing key configured (update.public_key)"};
// The manifest's signature is missing or no configured key made it.
inline const base::Sentinel kErrBadSignature{"update manifest: signature does not verify"};
// An address that is not https://.
inline const base::Sentinel kErrNotHTTPS{"only https:// addresses are fetched for updates"};

// One build of a release.
struct Asset {
  std::string OS;      // darwin, linux, windows
  std::string Arch;    // amd64, arm64, ...
  std::string URL;     // the archive
  std::string SHA256;  // of the archive, 64 hex digits in either case
  std::string Binary;  // the executable's name inside the archive; "" for the default
};

struct Release {
  std::string Version;  // as the manifest writes it
  std::string Date;
  bool AutoOK = false;
  bool Migrations = false;
  std::string MinVersion;
  std::string Notes;
  std::string NotesURL;
  std::string Severity;
  std::vector<Asset> Assets;
  std::string Image;

  // The first asset for os and arch, compared without regard to case.
  std::optional<Asset> AssetFor(std::string_view os, std::string_view arch) const;
  // Severity is "security" in any case.
  bool IsSecurity() const;
};

struct Manifest {
  std::string Channel;
  std::vector<Release> Releases;

  // The highest release (pre-releases and unreadable versions left out).
  std::optional<Release> Latest() const;
  // The releases above from and not above to, lowest first.
  std::vector<Release> Between(const Version& from, const Version& to) const;
};

// The manifest's JSON (unknown keys ignored). Error: "update manifest: "
// and the decoding failure.
base::Result<Manifest> DecodeManifest(std::string_view text);

// The address of the manifest's detached signature: ".sig" added to the
// path, before any query.
std::string SignatureURL(std::string_view manifest_url);

// Fails with kErrNotHTTPS (wrapped with what names the address) unless
// url is an https:// address.
base::Status RequireHTTPS(std::string_view what, std::string_view url);

// Fetches, decodes and verifies the manifest at url (kDefaultManifestURL
// when empty) with client (a fresh one with a 10 s timeout when null),
// sending "tavmo-updater/<running>" as User-Agent. Errors: kErrNoReleaseKey
// before anything is sent; kErrNotHTTPS; a transport error unchanged;
// "update manifest: HTTP <status>"; "update manifest: <decoding error>";
// kErrBadSignature (with the cause when the signature could not be read).
base::Result<Manifest> Fetch(const base::Context& ctx, const http::Client* client, std::string_view url,
                             std::string_view running, const std::vector<plugsig::PublicKey>& keys);

}  // namespace tavmo::update
