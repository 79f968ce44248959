// Turning a kind name and a settings map into a running sign-in driver,
// and the drivers the environment configures into entries of the live set.
//
// The local driver is built here; every other kind is built by the builder
// its driver package registers (RegisterBuilder), given the kind's
// defaults under the settings. A kind whose package is not part of the
// build fails to build with a clear error, and its entry stays off. The
// builder table is filled once at start; everything else is stateless.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "signin/auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::authsetup {

struct Entry;

// The one form of a kind or provider name.
std::string Canonical(std::string_view name);

// Builds and starts a driver of one kind from its settings (defaults
// already applied); the store is never null.
using Builder = std::function<base::Result<std::shared_ptr<auth::Driver>>(
    const base::Context& ctx, std::shared_ptr<db::Store> store, const nlohmann::json& settings)>;
// Adds the builder of a kind (canonical name); a second one replaces it.
void RegisterBuilder(std::string_view kind, Builder b);

base::Result<std::shared_ptr<auth::Driver>> Build(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                  std::string_view name, const nlohmann::json& settings);

Entry NewEnvEntry(std::string_view name, std::string_view from, const nlohmann::json& settings,
                  std::shared_ptr<auth::Driver> driver, std::optional<base::Error> build_err, bool directory);

std::string FromWords(std::string_view from, std::string_view lang);

std::vector<std::string> ExtraScopes(std::string_view text);

std::pair<std::vector<std::shared_ptr<auth::LoginDriver>>, bool> WithRecoveryLogin(
    std::vector<std::shared_ptr<auth::LoginDriver>> drivers, bool on, std::shared_ptr<db::Store> store);

std::vector<std::shared_ptr<auth::Driver>> WithSessionAuthenticator(std::vector<std::shared_ptr<auth::Driver>> drivers,
                                                                    std::shared_ptr<db::Store> store);

// The settings the configuration gives an environment driver of kind, and
// whether its passwords count on the file protocols.
std::pair<nlohmann::json, bool> EnvSettings(const config::Config& cfg, std::string_view kind);

// The environment entries: one per configured driver (pam and windows are
// never taken from the environment).
std::vector<Entry> EnvEntries(const base::Context& ctx, const config::Config& cfg, std::shared_ptr<db::Store> store);

}  // namespace tavmo::authsetup
