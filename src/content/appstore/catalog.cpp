#include "content/appstore/catalog.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/buildkeys.h"
#include "content/appstore/canonical.h"
#include "content/appstore/error.h"
#include "kit/plugsig/plugsig.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kMediaPath = "/v1/media/";

// Members of the index: absent and null read as empty; any other type than
// the one expected refuses the whole document.
const njson* idxMember(const njson& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void idxWrongType(const char* key, const char* want) {
  throw tavmo::json::DecodeError(fmt::format("{} is not {}", key, want));
}

std::string idxText(const njson& j, const char* key) {
  const njson* m = idxMember(j, key);
  if (!m) return "";
  if (!m->is_string()) idxWrongType(key, "a string");
  return m->get<std::string>();
}

int64_t idxInteger(const njson& j, const char* key) {
  const njson* m = idxMember(j, key);
  if (!m) return 0;
  if (!m->is_number_integer()) idxWrongType(key, "an integer");
  return m->get<int64_t>();
}

bool idxFlag(const njson& j, const char* key) {
  const njson* m = idxMember(j, key);
  if (!m) return false;
  if (!m->is_boolean()) idxWrongType(key, "true or false");
  return m->get<bool>();
}

// Present with any value but null.
bool idxPresent(const njson& j, const char* key) { return idxMember(j, key) != nullptr; }

std::vector<std::string> idxTexts(const njson& j, const char* key) {
  std::vector<std::string> out;
  const njson* m = idxMember(j, key);
  if (!m) return out;
  if (!m->is_array()) idxWrongType(key, "a list");
  for (const njson& e : *m) {
    if (!e.is_string()) idxWrongType(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> idxTextMap(const njson& j, const char* key) {
  std::map<std::string, std::string> out;
  const njson* m = idxMember(j, key);
  if (!m) return out;
  if (!m->is_object()) idxWrongType(key, "an object");
  for (const auto& [k, v] : m->items()) {
    if (!v.is_string()) idxWrongType(key, "an object of strings");
    out[k] = v.get<std::string>();
  }
  return out;
}

const njson* idxObject(const njson& j, const char* key) {
  const njson* m = idxMember(j, key);
  if (m && !m->is_object()) idxWrongType(key, "an object");
  return m;
}

const njson& idxList(const njson& j, const char* key) {
  static const njson empty = njson::array();
  const njson* m = idxMember(j, key);
  if (!m) return empty;
  if (!m->is_array()) idxWrongType(key, "a list");
  return *m;
}

std::string idxDigestOf(const njson& j, const char* key) {
  const njson* m = idxObject(j, key);
  return m ? idxText(*m, "sha256") : "";
}

Conformance idxConformanceOf(const njson& j) {
  Conformance c;
  c.Platform = idxText(j, "platform");
  c.Tavmo = idxText(j, "tavmo");
  c.Verified = idxFlag(j, "verified");
  c.Passed = idxInteger(j, "passed");
  c.Failed = idxInteger(j, "failed");
  c.Skipped = idxInteger(j, "skipped");
  c.Driver = idxText(j, "driver");
  c.Capabilities = idxTexts(j, "capabilities");
  return c;
}

indexVersion idxVersionOf(const njson& j) {
  if (!j.is_object()) idxWrongType("a version", "an object");
  indexVersion v;
  v.Version = idxText(j, "version");
  v.Tavmo = idxText(j, "tavmo");
  v.PublishedAt = idxText(j, "published_at");
  v.Manifest = idxDigestOf(j, "manifest");
  v.Wasm = idxDigestOf(j, "wasm");
  v.UI = idxDigestOf(j, "ui");
  v.Permissions = idxTexts(j, "permissions");
  v.Yanked = idxPresent(j, "yanked");
  if (const njson* b = idxObject(j, "binaries")) {
    for (const auto& [platform, build] : b->items()) {
      if (!build.is_object()) idxWrongType("binaries", "an object of objects");
      v.Binaries[platform] = idxText(build, "sha256");
    }
  }
  if (const njson* c = idxObject(j, "conformance")) v.Conform = idxConformanceOf(*c);
  return v;
}

indexApp idxAppOf(const njson& j) {
  if (!j.is_object()) idxWrongType("an app", "an object");
  indexApp a;
  a.Name = idxText(j, "name");
  a.Kind = idxText(j, "kind");
  a.Publisher = idxText(j, "publisher");
  a.Repo = idxText(j, "repo");
  a.Latest = idxText(j, "latest");
  a.Categories = idxTexts(j, "categories");
  if (idxPresent(j, "label")) a.Label = idxTextMap(j, "label");
  a.Summary = idxTextMap(j, "summary");
  if (const njson* icon = idxObject(j, "icon")) {
    a.IconURL = idxText(*icon, "url");
    a.IconSHA256 = idxText(*icon, "sha256");
  }
  a.Revoked = idxPresent(j, "revoked");
  for (const njson& v : idxList(j, "versions")) a.Versions.push_back(idxVersionOf(v));
  return a;
}

// The extension of a media name, or "".
std::string_view idxExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

const CatalogApp* Catalog::App(std::string_view name) const {
  for (const CatalogApp& a : Apps)
    if (a.Name == name) return &a;
  return nullptr;
}

Standing Catalog::storageStanding(std::string_view name, std::string_view version) const {
  auto it = storage.find(name);
  if (it == storage.end()) return Standing::kNotListed;
  if (it->second.revoked) return Standing::kPluginWithdrawn;
  auto v = it->second.versions.find(normalVersion(version));
  if (v == it->second.versions.end()) return Standing::kNotListed;
  return v->second ? Standing::kVersionWithdrawn : Standing::kListed;
}

void to_json(njson& j, const Conformance& v) {
  j = njson::object();
  j["platform"] = v.Platform;
  j["tavmo"] = v.Tavmo;
  j["verified"] = v.Verified;
  j["passed"] = v.Passed;
  j["failed"] = v.Failed;
  j["skipped"] = v.Skipped;
  if (!v.Driver.empty()) j["driver"] = v.Driver;
  j["capabilities"] = v.Capabilities;
}

void to_json(njson& j, const CatalogApp& v) {
  j = njson::object();
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  j["label"] = v.Label;
  if (!v.Summary.empty()) j["summary"] = v.Summary;
  j["publisher"] = v.Publisher;
  if (v.PublisherVerified) j["publisher_verified"] = true;
  if (v.PublisherOfficial) j["publisher_official"] = true;
  j["categories"] = v.Categories;
  j["repo"] = v.Repo;
  j["version"] = v.Version;
  if (!v.PublishedAt.empty()) j["published_at"] = v.PublishedAt;
  j["tavmo_range"] = v.TavmoRange;
  j["permissions"] = v.Permissions;
  if (!v.Icon.empty()) j["icon"] = v.Icon;
  if (!v.Platforms.empty()) j["platforms"] = v.Platforms;
  if (v.Conform) j["conformance"] = *v.Conform;
}

void to_json(njson& j, const Catalog& v) {
  j = njson::object();
  j["store"] = v.Store;
  j["serial"] = v.Serial;
  j["fetched_at"] = base::FormatRFC3339(v.FetchedAt);
  j["stale"] = v.Stale;
  j["apps"] = v.Apps;
}

bool mediaName(std::string_view name) {
  if (name.size() < 66 || name[64] != '.') return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  std::string_view ext = name.substr(65);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
}

std::string iconName(std::string_view origin, std::string_view url, std::string_view sha256) {
  std::string prefix = std::string(origin) + std::string(kMediaPath);
  if (!url.starts_with(prefix)) return "";
  std::string_view rest = url.substr(prefix.size());
  if (!mediaName(rest) || rest.substr(0, 64) != base::ToLower(sha256)) return "";
  return std::string(rest);
}

bool isPicture(std::string_view bytes, std::string_view ext) {
  if (ext == "png") return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (ext == "jpg" || ext == "jpeg") return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
  if (ext == "webp") return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
  return false;
}

std::string mediaType(std::string_view name) {
  std::string_view ext = idxExtensionOf(name);
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

base::Status verifyIndex(std::string_view index, std::string_view signature, const std::vector<Key>& trusted) {
  std::vector<plugsig::PublicKey> keys;
  for (const Key& k : trusted) {
    if (k.Use != kUseIndex || !(k.Status.empty() || k.Status == kStatusActive)) continue;
    if (auto pk = k.PublicKey()) keys.push_back(*pk);
  }
  if (keys.empty()) return base::Fail(StoreError(kStoreIndexInvalid, "the store is trusted with no index key that signs"));
  auto ok = plugsig::VerifyDetached(keys, sha256Hex(index), base::TrimSpace(signature));
  if (!ok) {
    return base::Fail(StoreError(kStoreIndexInvalid,
                                 "the store's index does not verify with the key it is trusted with: " +
                                     ok.error().message()));
  }
  return base::Ok();
}

base::Result<indexDoc> decodeIndex(std::string_view index) {
  njson j;
  try {
    std::istringstream in{std::string(index)};
    in >> j;
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("json: ") + e.what()));
  }
  try {
    if (!j.is_object()) idxWrongType("the index", "an object");
    indexDoc d;
    d.Schema = idxInteger(j, "schema");
    d.Serial = idxInteger(j, "serial");
    d.ExpiresAt = idxText(j, "expires_at");
    for (const njson& p : idxList(j, "publishers")) {
      if (!p.is_object()) idxWrongType("a publisher", "an object");
      d.Publishers.push_back({idxText(p, "id"), idxText(p, "name"), idxFlag(p, "verified"), idxFlag(p, "official")});
    }
    for (const njson& a : idxList(j, "apps")) d.Apps.push_back(idxAppOf(a));
    return d;
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("json: ") + e.what()));
  }
}

base::Result<Catalog> readIndex(std::string_view origin, std::string_view index, base::Time now) {
  auto doc = decodeIndex(index);
  if (!doc) {
    return base::Fail(StoreError(kStoreIndexInvalid, "the store's index does not read: " + doc.error().message()));
  }
  if (doc->Schema != 1) {
    return base::Fail(StoreError(kStoreIndexInvalid,
                                 fmt::format("the store's index is schema {}; this tavmo reads schema 1", doc->Schema)));
  }
  auto expires = base::ParseRFC3339(doc->ExpiresAt);
  if (!expires || !(now < *expires)) {
    return base::Fail(StoreError(
        kStoreIndexInvalid,
        fmt::format("the store's index expired at {}; the store has not signed a new one", doc->ExpiresAt)));
  }
  return project(origin, *doc, now);
}

Catalog project(std::string_view origin, const indexDoc& index, base::Time fetched) {
  std::map<std::string, const indexPublisher*> publishers;
  for (const indexPublisher& p : index.Publishers) publishers[p.ID] = &p;
  Catalog c;
  c.Store = std::string(origin);
  c.Serial = index.Serial;
  c.FetchedAt = fetched;
  for (const indexApp& a : index.Apps) {
    if (a.Kind == "storage") {
      storageVersions& standing = c.storage[a.Name];
      standing.revoked = a.Revoked;
      for (const indexVersion& v : a.Versions) standing.versions[normalVersion(v.Version)] = v.Yanked;
    }
    if (a.Revoked) continue;
    if (a.Kind != "app" && a.Kind != "language_pack" && a.Kind != "storage") continue;
    const indexVersion* chosen = nullptr;
    for (const indexVersion& v : a.Versions)
      if (!v.Yanked && v.Version == a.Latest) {
        chosen = &v;
        break;
      }
    if (!chosen) {
      for (const indexVersion& v : a.Versions)
        if (!v.Yanked) {
          chosen = &v;
          break;
        }
    }
    if (!chosen) continue;
    if (a.Kind == "storage" && chosen->Binaries.empty()) continue;
    CatalogApp e;
    e.Name = a.Name;
    e.Kind = a.Kind;
    if (a.Label) e.Label = *a.Label;
    else e.Label = {{"en", a.Name}};
    e.Summary = a.Summary;
    e.Publisher = a.Publisher;
    if (auto p = publishers.find(a.Publisher); p != publishers.end()) {
      e.Publisher = p->second->Name;
      e.PublisherVerified = p->second->Verified;
      e.PublisherOfficial = p->second->Official;
    }
    e.Categories = a.Categories;
    e.Repo = a.Repo;
    e.Version = chosen->Version;
    e.PublishedAt = chosen->PublishedAt;
    e.TavmoRange = chosen->Tavmo;
    e.Permissions = chosen->Permissions;
    e.ManifestSHA256 = base::ToLower(chosen->Manifest);
    e.WasmSHA256 = base::ToLower(chosen->Wasm);
    e.UISHA256 = base::ToLower(chosen->UI);
    if (a.Kind == "storage") {
      for (const auto& [platform, digest] : chosen->Binaries) {
        e.Builds[platform] = base::ToLower(digest);
        e.Platforms.push_back(platform);
      }
      e.Conform = chosen->Conform;
      e.Permissions.clear();
    }
    e.Icon = iconName(origin, a.IconURL, a.IconSHA256);
    if (!e.Icon.empty()) c.icons.insert(e.Icon);
    c.Apps.push_back(std::move(e));
  }
  std::stable_sort(c.Apps.begin(), c.Apps.end(), [](const CatalogApp& x, const CatalogApp& y) { return x.Name < y.Name; });
  return c;
}

}  // namespace tavmo::appstore
