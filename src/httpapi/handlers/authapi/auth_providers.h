// Sign-in provider administration under /api/admin/auth-providers: the list
// of every provider the server knows (origin, state, settings without
// secrets, tenants), creating and changing providers through one pipeline
// that tests, refuses lockouts, stores and reloads the live set, deleting
// further instances, choosing their tenants, testing settings and
// directory syncs.
//
// The record holds no state of its own: every answer is built from the
// catalogue and the live set's current set at the time of the request, so
// requests run concurrently. The providers apply to the whole instance:
// callers inside a tenant are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "edge/srvtext/srvtext.h"
#include "lib/json/value.h"
#include "lib/http/handler.h"
#include "signin/auth/settings.h"
#include "signin/authsetup/methods_live.h"
#include "httpapi/routes/handler_set.h"

namespace tavmo::handlers::authapi {

inline const base::Sentinel ErrNoSuchProvider{"no such sign-in provider"};
inline constexpr std::string_view kProvidersOperatorDetail =
    "authentication drivers apply to the whole instance and are managed by the platform operator";

class AuthProviders {
 public:
  // May be absent: nothing stored is read.
  std::shared_ptr<db::Store> Store;
  // May be absent: the page then manages nothing.
  std::shared_ptr<authsetup::Live> Live;
  // Every change is refused.
  bool DemoMode = false;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void SetTenants(http::ResponseWriter& w, http::Request& r) const;
  void Test(http::ResponseWriter& w, http::Request& r) const;
  void SyncStatus(http::ResponseWriter& w, http::Request& r) const;
  void SyncStart(http::ResponseWriter& w, http::Request& r) const;

  // Every provider as the list shows it.
  base::Result<nlohmann::ordered_json> views(const http::Request& r) const;
  // The view named exactly name, or JSON null.
  nlohmann::ordered_json viewOf(const http::Request& r, std::string_view name) const;
  // "running", "failed" or "off".
  static std::string stateOf(const authsetup::Set* set, std::string_view name);
  std::optional<authsetup::Entry> envEntry(std::string_view name) const;

  // A change as a body asks for it.
  struct change {
    std::optional<bool> enabled;
    std::optional<std::string> label;
    json::Value config = json::Value::Object();
    bool confirmFailedTest = false;
    bool confirmTenantLockout = false;
    std::string testRealm;
  };
  static change parseUpdate(const nlohmann::json& body);

  struct providerTarget {
    std::string slug;
    std::string driver;
    std::optional<model::AuthInstance> row;
    authsetup::Stored cur;
    authsetup::Adjust guard;
  };
  // ErrNoSuchProvider when name is neither a page kind nor a page or
  // tenant instance.
  base::Result<providerTarget> target(const base::Context& ctx, std::string_view name) const;
  authsetup::Adjust guardOf(const base::Context& ctx, const model::AuthInstance& row) const;

  // Runs the change pipeline and writes the whole answer; probe_ctx
  // carries the probe language and the test account.
  void apply(http::ResponseWriter& w, const http::Request& r, const base::Context& probe_ctx,
             const providerTarget& t, const change& c, const std::optional<auth::TestAccount>& account,
             bool created) const;

  struct scopeOf {
    std::optional<model::Provider> tenant;
    int64_t scope = 0;
    std::string refusal;
  };
  scopeOf testScope(const base::Context& ctx, const providerTarget& t, std::string_view realm) const;

  struct refusal {
    std::string code;  // empty: the change may go ahead
    std::string key;
    srvtext::Vars vars;
  };
  // tenants: the tenants losing the provider (none: those it serves).
  refusal lockout(const base::Context& ctx, std::string_view name, const model::AuthInstance* row,
                  const std::vector<int64_t>* tenants, bool confirm_tenant_lockout) const;
  void notePromoted(const base::Context& ctx, std::string_view slug, int64_t scope) const;
  base::Status save(const base::Context& ctx, const providerTarget& t, const authsetup::Stored& merged,
                    const std::optional<std::string>& label) const;
  // False when the page may not change name (the refusal is written).
  bool writable(http::ResponseWriter& w, const http::Request& r, std::string_view name) const;
  // The ids of a body's tenants value; "tenants_invalid" otherwise.
  base::Result<std::vector<int64_t>> tenantList(const base::Context& ctx, const nlohmann::json* value) const;

 private:
  nlohmann::ordered_json traitsOf(std::string_view kind) const;
};

// Passes an answer on and remembers its status (200 when none was set).
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

// {"error": code, "message": the text of key, then extra's members}.
void writeProviderRefusal(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                          const nlohmann::ordered_json& extra, std::string_view key, const srvtext::Vars& vars = {});
// A setting value as text: a JSON string unchanged, else its JSON.
base::Result<std::string> stringifyValue(const nlohmann::json& value);
// The signed-in caller's id when it is at least 1.
std::optional<int64_t> callerRef(const http::Request& r);

// The rules of a new provider's name: 1 to 63 of a-z, 0-9 and "-", no
// "-" at either end, neither a kind's name nor "local", "api-token" or
// "tenant".
bool SlugValid(std::string_view s);
// Whether name is one of the kinds the page manages a first provider of.
bool isPageKind(std::string_view name);
// Probe checks as the answers show them.
nlohmann::ordered_json checksJSON(const std::vector<auth::ProbeCheck>& checks);
// The request's context with the reader's language for probe texts and
// the body's test account.
base::Context probeContext(const http::Request& r, const nlohmann::json& body);

// Registers "AuthProviders.*".
void RegisterAuthProviders(routes::HandlerSet& set, std::shared_ptr<const AuthProviders> p);

}  // namespace tavmo::handlers::authapi
