// What a public demo installation hides in the answers of its
// administration endpoints: client addresses, the networks of its lists,
// and sign-in names that belong to no account. Every hidden value reads
// the one mask text. Nothing stored is changed; only answers are.
//
// Each caller checks its own demo flag. A demoMask made without a names
// set (outside demo mode) changes nothing, so row maskers may be called
// unconditionally. All functions work on values the calling request owns
// and are safe from any number of threads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/model/fwd.h"

namespace tavmo::db {
struct AuditEntryWithUser;
}

namespace tavmo::handlers::demomask {

// The text every hidden value is replaced by.
inline constexpr std::string_view kMask = "hidden on the demo";

// An IPv4 or IPv6 address, bracketed or not, with or without a zone, or an
// address with a port ("1.2.3.4:80", "[::1]:8080"). Blanks are trimmed.
bool isAddressText(std::string_view text);
// An IP network in prefix notation ("10.0.0.0/8", "fd00::/8").
bool isNetworkText(std::string_view text);

// A new list in which every address or network is the mask.
std::vector<std::string> maskAddressList(const std::vector<std::string>& list);
// The same on a JSON array of texts, in place; anything else is left.
void maskAddressList(nlohmann::ordered_json& list);
// The text with each address or network among its tokens (runs between
// commas, semicolons and white space) replaced by the mask; brackets,
// quotes and a trailing full stop or colon around it stay.
std::string maskAddressesInText(std::string_view text);
// A masked copy: texts as maskAddressesInText, lists and objects item by
// item, other values unchanged.
nlohmann::json maskAddressesInValue(const nlohmann::json& value);

// The normalised e-mail addresses and usernames of all accounts.
class demoNames {
 public:
  // Whether a sign-in name belongs to an account, as the sign-in limit
  // would count it (letter case and a realm aside).
  bool known(std::string_view name) const;
  void add(std::string_view name);
  size_t size() const { return names_.size(); }

 private:
  std::set<std::string, std::less<>> names_;
};

// Every account's names; empty without a store or when the list fails,
// so every name then counts as unknown.
demoNames loadDemoNames(const base::Context& ctx, db::UsersStore* store);

// The row maskers over a names set; the default one (no set) does nothing.
class demoMask {
 public:
  demoMask() = default;
  explicit demoMask(const demoNames* names) : names_(names) {}
  bool active() const { return names_ != nullptr; }

  // The address, addresses in the target id and the metadata; on sign-in
  // rows (target type "login") names that no account has.
  void auditRow(model::AuditEntry& entry) const;
  void auditRows(std::vector<db::AuditEntryWithUser>& rows) const;
  // One lock item of the sign-in security view ({"scope", "subject",
  // "last_ip", ...}), in place.
  void lock(nlohmann::ordered_json& item) const;
  // A sign-in name that is not empty, not the mask and belongs to no
  // account becomes the mask.
  void loginName(std::string& name) const;

 private:
  const demoNames* names_ = nullptr;
};

// The address lists of the settings map ("login.ip_allowlist",
// "login.trusted_proxies") with their addresses masked, in place; other
// settings are untouched. settings is a JSON object of texts.
void maskSettingsForDemo(nlohmann::json& settings);

// The body the router's demo guard refuses a change with (status 403):
// {"error": ..., "demo": "read-only"}.
nlohmann::ordered_json DemoRefusal();

}  // namespace tavmo::handlers::demomask
