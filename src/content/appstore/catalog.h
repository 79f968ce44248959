// A trusted store's catalogue: the signed index document (/v1/index.json
// with its detached signature /v1/index.json.sig over the hex SHA-256 of
// the index bytes exactly as served), verified with the store's trusted
// index keys and turned into one entry per offering at the version to
// install; and the icons the index pins by their SHA-256 (/v1/media/...),
// served only when their bytes are the pinned ones and a picture of their
// name's type. The storage plug-in versions a store lists or withdrew are
// kept with the catalogue for the storage build gate.
//
// The fetching and caching are methods of Service (service.h); the records
// and the pure steps are here. A Catalog handed out is shared by every
// caller and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "content/appstore/signed.h"

namespace tavmo::appstore {

// A store's conformance run of a storage plug-in build.
struct Conformance {
  std::string Platform;                   // "platform"
  std::string Tavmo;                      // "tavmo": the host version it ran against
  bool Verified = false;                  // "verified"
  int64_t Passed = 0;                     // "passed"
  int64_t Failed = 0;                     // "failed"
  int64_t Skipped = 0;                    // "skipped"
  std::string Driver;                     // "driver", left out when empty
  std::vector<std::string> Capabilities;  // "capabilities"
};

// One catalogue entry: an offering at the version to install.
struct CatalogApp {
  std::string Name;                            // "name"
  std::string Kind;                            // "kind": app, language_pack or storage
  std::map<std::string, std::string> Label;    // "label": language -> text
  std::map<std::string, std::string> Summary;  // "summary", left out when empty
  std::string Publisher;                       // "publisher": the publisher's name, else its id
  bool PublisherVerified = false;              // "publisher_verified", left out when false
  bool PublisherOfficial = false;              // "publisher_official", left out when false
  std::vector<std::string> Categories;         // "categories"
  std::string Repo;                            // "repo"
  std::string Version;                         // "version"
  std::string PublishedAt;                     // "published_at", left out when empty
  std::string TavmoRange;                      // "tavmo_range"
  std::vector<std::string> Permissions;        // "permissions": always empty for storage
  std::string Icon;                            // "icon": its media name, left out when none
  std::vector<std::string> Platforms;          // "platforms" (storage), left out when empty
  std::optional<Conformance> Conform;          // "conformance" (storage), left out when none
  // Not written.
  std::string ManifestSHA256;
  std::string WasmSHA256;
  std::string UISHA256;
  std::map<std::string, std::string> Builds;  // storage: platform -> build digest
};

// What a store says of a storage plug-in's versions.
struct storageVersions {
  bool revoked = false;
  std::map<std::string, bool> versions;  // normalised version -> yanked
};

enum class Standing { kNotListed, kListed, kVersionWithdrawn, kPluginWithdrawn };

struct Catalog {
  std::string Store;             // "store": the origin
  int64_t Serial = 0;            // "serial"
  base::Time FetchedAt;          // "fetched_at"
  bool Stale = false;            // "stale": a last good copy served while the store is unreachable
  std::vector<CatalogApp> Apps;  // "apps", by name
  // Not written.
  std::set<std::string, std::less<>> icons;
  std::map<std::string, storageVersions, std::less<>> storage;

  // The first entry of the name, or nullptr.
  const CatalogApp* App(std::string_view name) const;
  // The standing of a storage plug-in's version (compared normalised).
  Standing storageStanding(std::string_view name, std::string_view version) const;
};

// The index document as the store serves it (members not listed are
// ignored).
struct indexVersion {
  std::string Version, Tavmo, PublishedAt, Manifest, Wasm, UI;
  std::vector<std::string> Permissions;
  bool Yanked = false;                          // "yanked" present and not null
  std::map<std::string, std::string> Binaries;  // platform -> digest
  std::optional<Conformance> Conform;
};
struct indexApp {
  std::string Name, Kind, Publisher, Repo, Latest;
  std::vector<std::string> Categories;
  std::optional<std::map<std::string, std::string>> Label;
  std::map<std::string, std::string> Summary;
  std::string IconURL, IconSHA256;
  bool Revoked = false;  // "revoked" present and not null
  std::vector<indexVersion> Versions;
};
struct indexPublisher {
  std::string ID, Name;
  bool Verified = false, Official = false;
};
struct indexDoc {
  int64_t Schema = 0;
  int64_t Serial = 0;
  std::string ExpiresAt;
  std::vector<indexPublisher> Publishers;
  std::vector<indexApp> Apps;
};

// An icon's bytes and media type.
struct Media {
  std::string Bytes;
  std::string Type;
};

void to_json(nlohmann::json& j, const Conformance& v);
void to_json(nlohmann::json& j, const CatalogApp& v);
void to_json(nlohmann::json& j, const Catalog& v);

// Checks the index signature with the trusted index keys that sign now;
// store_index_invalid when none does or none verifies.
base::Status verifyIndex(std::string_view index, std::string_view signature, const std::vector<Key>& trusted);
// Reads the index bytes (their first JSON value) and projects them, as of
// now: store_index_invalid when they do not read, are of another schema or
// expired.
base::Result<Catalog> readIndex(std::string_view origin, std::string_view index, base::Time now);
// Decodes the first JSON value of the bytes ("json: ..." when it does not
// read or a member has the wrong type).
base::Result<indexDoc> decodeIndex(std::string_view index);
// The catalogue of an index document, fetched at the given time.
Catalog project(std::string_view origin, const indexDoc& index, base::Time fetched);
// The media name an icon URL pins ("<64 hex>.<ext>") when it lies under
// the store's /v1/media/ and its digest is the given one; else "".
std::string iconName(std::string_view origin, std::string_view url, std::string_view sha256);
// Whether the bytes begin with the signature of the extension's picture
// type (png, jpg, jpeg, webp).
bool isPicture(std::string_view bytes, std::string_view ext);
// Whether a name is an icon's media name.
bool mediaName(std::string_view name);
// The media type of a media name's extension.
std::string mediaType(std::string_view name);

}  // namespace tavmo::appstore
