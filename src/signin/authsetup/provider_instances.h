// Sign-in provider instance rows and which tenant signs in through which
// instance.
//
// Every configured provider has an instance row; the row named after its
// kind (the primary slug) anchors the page provider, whose settings live
// in "auth.<kind>.<field>" settings; other rows keep theirs in ConfigJSON.
// EnsureAnchors creates the rows the server wants and binds them;
// ReadBindings reads the bindings once per reload into an immutable
// Bindings record that any thread may read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "signin/authsetup/provider_fields.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/areas/tenants.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"

namespace tavmo::authsetup {

struct Entry;

inline constexpr std::string_view kInstancesUpgraded = "auth.instances.upgraded";
inline constexpr std::string_view kInstancesReviewPending = "auth.instances.review_pending";

bool PrimarySlug(std::string_view slug, std::string_view driver);

base::Result<Stored> StoredOfRow(const model::AuthInstance& row);
std::string RowConfigJSON(const Stored& s);

struct anchorWant {
  std::string slug;
  std::string driver;
  std::string origin;
  std::string pin;
  bool wasOn = false;
};
std::vector<anchorWant> wantedAnchors(const std::vector<Entry>& env, const std::map<std::string, Stored>& stored);

base::Status EnsureAnchors(const base::Context& ctx, db::Store& store, const std::vector<Entry>& env,
                           const base::Logger* log = nullptr);

class Bindings {
 public:
  int64_t Main = 0;

  // Null-safe forms (an absent record binds everything).
  static bool Bound(const Bindings* b, int64_t instance, int64_t tenant);
  static std::vector<int64_t> TenantsOf(const Bindings* b, int64_t instance);
  static std::vector<int64_t> Tenants(const Bindings* b);
  static bool Insecure(const Bindings* b, int64_t tenant);

  bool Bound(int64_t instance, int64_t tenant) const { return Bound(this, instance, tenant); }
  std::vector<int64_t> TenantsOf(int64_t instance) const { return TenantsOf(this, instance); }
  std::vector<int64_t> Tenants() const { return Tenants(this); }
  bool Insecure(int64_t tenant) const { return Insecure(this, tenant); }

 private:
  friend base::Result<Bindings> ReadBindings(const base::Context& ctx, db::TenantsStore& store);
  std::map<int64_t, std::set<int64_t>> byInstance;
  std::vector<int64_t> tenants;
  std::set<int64_t> insecure;
};

base::Result<Bindings> ReadBindings(const base::Context& ctx, db::TenantsStore& store);

std::vector<Field> TenantFields(std::string_view kind);

// An adjustment of a driver configuration.
using Adjust = std::function<void(nlohmann::json&)>;
Adjust TenantGuard(bool insecure);

}  // namespace tavmo::authsetup
