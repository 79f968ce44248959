// What the offline test tools (apptool, plugtool) share: the server's data
// folder's catalogue opened while the server is stopped, and the trusted
// signing keys from the environment the server reads them from.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "catalogue/db/drivers/sqlite/driver.h"

namespace tavmo::testtools {

// TAVMO_PLUGIN_TRUSTED_KEYS, split on commas, blanks dropped.
inline std::vector<std::string> TrustedKeysFromEnv() {
  const char* v = std::getenv("TAVMO_PLUGIN_TRUSTED_KEYS");
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const auto& k : base::Split(v, ",")) {
    if (!base::TrimSpace(k).empty()) out.emplace_back(base::TrimSpace(k));
  }
  return out;
}

// The catalogue of a data folder a server has started in once.
inline base::Result<std::shared_ptr<db::Store>> OpenOfflineCatalogue(const base::Context& ctx,
                                                                    const std::filesystem::path& data) {
  std::filesystem::path cat = data / "instance.sqlite";
  if (!std::filesystem::exists(cat)) {
    return base::Fail(base::Errorf("{}: no catalogue (start the server once)", cat.string()));
  }
  static db::sqlite::Driver d;
  auto sdb = TRY(d.Open(ctx, cat.string()));
  std::shared_ptr<db::Store> store = TRY(d.NewStore(sdb));
  return store;
}

}  // namespace tavmo::testtools
