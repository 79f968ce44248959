// The catalogue and icons of a trusted store: fetched, verified, cached
// for 10 minutes (icons for an hour), with the last good catalogue served
// marked stale while the store cannot be reached.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "content/appstore/catalog.h"
#include "content/appstore/error.h"
#include "content/appstore/service.h"
#include "lib/http/response_writer.h"

namespace tavmo::appstore {

base::Result<appstore::Catalog> Service::fetchCatalog(const base::Context& ctx, std::string_view origin) {
  Trust trust = TRY(trustFor(ctx, origin, true));
  Answer index = TRY(opts.Client->doRaw(ctx, "GET", origin, "/v1/index.json", std::nullopt, nullptr, kIndexLimit));
  if (index.Status != 200) {
    return base::Fail(StoreError(
        kStoreUnreachable, fmt::format("the store answered {} for its index", http::StatusText(index.Status))));
  }
  Answer sig = TRY(opts.Client->doRaw(ctx, "GET", origin, "/v1/index.json.sig", std::nullopt, nullptr, kIndexSigLimit));
  if (sig.Status != 200) {
    return base::Fail(StoreError(
        kStoreUnreachable, fmt::format("the store answered {} for its index signature", http::StatusText(sig.Status))));
  }
  TRY(verifyIndex(index.Body, sig.Body, trust.Keys));
  return readIndex(origin, index.Body, opts.Now());
}

base::Result<std::shared_ptr<const appstore::Catalog>> Service::Catalog(const base::Context& ctx,
                                                                       std::string_view origin) {
  std::string key(origin);
  if (auto cached = catalogs.Get(key)) return *cached;
  auto fetched = fetchCatalog(ctx, origin);
  if (fetched) {
    auto c = std::make_shared<const appstore::Catalog>(std::move(*fetched));
    catalogs.Put(key, c);
    lastGood.Put(key, c);
    return std::shared_ptr<const appstore::Catalog>(c);
  }
  const Error* e = AsStoreError(fetched.error());
  if (e && e->Code == kStoreUnreachable) {
    if (auto good = lastGood.Get(key)) {
      auto stale = std::make_shared<appstore::Catalog>(**good);
      stale->Stale = true;
      return std::shared_ptr<const appstore::Catalog>(std::move(stale));
    }
  }
  return base::Fail(fetched.error());
}

base::Result<std::shared_ptr<const appstore::Media>> Service::Media(const base::Context& ctx, std::string_view origin,
                                                                   std::string_view name) {
  if (!mediaName(name)) return base::Fail(StoreError(kStoreMediaInvalid, "not an icon's name"));
  auto catalog = TRY(Catalog(ctx, origin));
  if (!catalog->icons.contains(name)) {
    return base::Fail(StoreError(kStoreMediaInvalid, "the catalog names no such icon"));
  }
  std::string key = std::string(origin) + "/" + std::string(name);
  if (auto cached = media.Get(key)) return *cached;
  Answer got = TRY(opts.Client->doRaw(ctx, "GET", origin, "/v1/media/" + std::string(name), std::nullopt, nullptr,
                                      kMediaLimit));
  if (got.Status != 200) {
    return base::Fail(StoreError(kStoreMediaInvalid, fmt::format("the store answered {} for the icon", got.Status)));
  }
  std::string_view ext = name.substr(65);
  if (sha256Hex(got.Body) != name.substr(0, 64) || !isPicture(got.Body, ext)) {
    return base::Fail(StoreError(kStoreMediaInvalid, "the icon's bytes are not the ones its name pins"));
  }
  auto m = std::make_shared<const appstore::Media>(appstore::Media{std::move(got.Body), mediaType(name)});
  media.Put(key, m);
  return std::shared_ptr<const appstore::Media>(m);
}

base::Status Service::storageListed(const base::Context& ctx, std::string_view origin, std::string_view name,
                                    std::string_view version) {
  auto catalog = Catalog(ctx, origin);
  if (!catalog) {
    return base::Fail(fmt::format(
        "{} {} is signed by the store {}, which could not be asked whether that version is still listed: {}", name,
        version, origin, catalog.error().message()));
  }
  if ((*catalog)->Stale) {
    return base::Fail(fmt::format(
        "{} {} is signed by the store {}, which could not be reached to say whether that version is still listed", name,
        version, origin));
  }
  switch ((*catalog)->storageStanding(name, version)) {
    case Standing::kListed:
      return base::Ok();
    case Standing::kVersionWithdrawn:
      return base::Fail(fmt::format("the store {} has withdrawn {} {}", origin, name, version));
    case Standing::kPluginWithdrawn:
      return base::Fail(fmt::format("the store {} has withdrawn {}", origin, name));
    case Standing::kNotListed:
      break;
  }
  return base::Fail(fmt::format("the store {} does not list {} {}", origin, name, version));
}

}  // namespace tavmo::appstore
