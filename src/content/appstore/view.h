// Who sees the store screen: per scope ("default", or "t<tenant id>" in
// multi-tenant mode; opaque here) whether it is shown, which trusted
// stores it shows and to whom (everyone, some roles, members of some
// groups). Kept under "view:<scope>"; a store that loses its trust drops
// out of every setting on the next read.
//
// The reading and storing are methods of Service (service.h); plain values
// otherwise, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::appstore {

inline constexpr std::string_view kViewPrefix = "view:";

struct ViewSettings {
  bool Enabled = false;             // "enabled"
  std::vector<std::string> Stores;  // "stores": origins, in the administrator's order
  std::string Audience;             // "audience": everyone, roles or groups
  std::vector<std::string> Roles;   // "roles": admin, user, viewer
  std::vector<int64_t> Groups;      // "groups": group ids
  base::Time UpdatedAt;             // "updated_at"
  std::string UpdatedByName;        // "updated_by_name", left out when empty

  // Checks and tidies the settings in place against the trusted origins:
  // store_invalid or store_trust_required saying the first fault.
  base::Status Normalize(const std::vector<std::string>& trusted);
  // Whether a user of the role and groups sees the screen.
  bool Allows(std::string_view role, const std::vector<int64_t>& groups) const;
};

// Allows of settings that may be absent (none: false).
bool Allows(const ViewSettings* settings, std::string_view role, const std::vector<int64_t>& groups);

void to_json(nlohmann::json& j, const ViewSettings& v);
void from_json(const nlohmann::json& j, ViewSettings& v);

}  // namespace tavmo::appstore
