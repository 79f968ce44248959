// POST /api/admin/storages/test and /discover: a configuration tried on a
// driver of its own, with saved credentials filled in for "***".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backends/storage/registry.h"
#include "backends/storage/sealed.h"
#include "backends/storage/secrets.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/wake.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/storagesadmin/storages_common.h"
#include "httpapi/handlers/storagesadmin/storagesadmin.h"

namespace tavmo::handlers::storagesadmin {

namespace {

constexpr base::Duration kProbeLimit = std::chrono::seconds(10);
constexpr base::Duration kCloseLimit = std::chrono::seconds(10);
constexpr int kMaxPendingCloses = 8;
constexpr size_t kSampleSize = 10;

// Probe drivers whose close has not returned yet.
std::atomic<int> pendingCloses{0};

// Closes the probe's driver after the answer, on a thread of its own that
// waits for the close at most kCloseLimit. A close that hangs keeps its
// slot until it returns, so at most kMaxPendingCloses pile up.
class probeClose {
 public:
  probeClose() = default;
  probeClose(const probeClose&) = delete;
  probeClose& operator=(const probeClose&) = delete;
  ~probeClose() {
    if (!drv_) return;
    std::thread([drv = std::move(drv_)]() mutable {
      base::Wake done;
      std::thread([drv = std::move(drv), done]() mutable {
        (void)storage::CloseDriver(*drv);
        drv.reset();
        pendingCloses.fetch_sub(1);
        done.Notify();
      }).detach();
      if (!done.WaitFor(kCloseLimit)) {
        base::DefaultLogger().Warn("storages: a probe's connection did not close in time; it is left to close on its own",
                                   {{"limit", base::FormatDuration(kCloseLimit)}});
      }
    }).detach();
  }
  // Takes a slot for the driver's close; false when too many are pending.
  bool Hold(storage::DriverPtr drv) {
    if (pendingCloses.fetch_add(1) >= kMaxPendingCloses) {
      pendingCloses.fetch_sub(1);
      return false;
    }
    drv_ = std::move(drv);
    return true;
  }

 private:
  storage::DriverPtr drv_;
};

// The body of a test or discovery.
struct probeRequest {
  std::string driver;
  storage::Config config = storage::Config::object();
  int64_t id = 0;
};

std::optional<probeRequest> decodeProbe(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  probeRequest p;
  if (auto it = j.find("driver"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.driver = it->get<std::string>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    p.config = *it;
  }
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    p.id = it->get<int64_t>();
  }
  return p;
}

// The listing, or the text of why the probe failed.
struct probeOutcome {
  std::vector<storage::Object> listing;
  std::string error;
  bool ok = false;
};

std::string probeError(const base::Context& probe, const base::Context& request, const base::Error& err) {
  if (probe.Done() && !request.Done()) {
    return fmt::format("timed out after {} - the endpoint did not answer: {}", base::FormatDuration(kProbeLimit),
                       err.message());
  }
  return err.message();
}

// Init and the root listing under one limit of kProbeLimit.
probeOutcome runProbe(const base::Context& request, storage::Driver& drv, const storage::Config& cfg,
                      const storage::DialGuard* guard) {
  base::Context parent = guard && *guard ? storage::WithDialGuard(request, *guard) : request;
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  probeOutcome out;
  if (auto s = drv.Init(ctx, cfg); !s) {
    out.error = probeError(ctx, request, s.error());
  } else if (auto listed = drv.List(ctx, ""); !listed) {
    out.error = probeError(ctx, request, listed.error());
  } else {
    out.listing = std::move(*listed);
    out.ok = true;
  }
  cancel();
  return out;
}

// A text without the configuration's credential values (a driver that
// quotes what it was given must not hand them back).
std::string withoutSecrets(std::string text, std::string_view driver, const storage::Config& cfg) {
  for (const auto& [k, v] : cfg.items()) {
    if (!v.is_string() || !storage::IsSecretField(driver, k)) continue;
    const auto& secret = v.get_ref<const std::string&>();
    if (base::TrimSpace(secret).size() < 3) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), storage::kMasked);
    }
  }
  return text;
}

// A probe ready to dial: the request, its fresh driver and the config with
// saved credentials filled in.
struct preparedProbe {
  probeRequest req;
  storage::DriverPtr drv;
  storage::Config config;
};

}  // namespace

std::string childRoot(std::string_view base, std::string_view name) {
  std::string_view b = base::TrimRight(base::TrimSpace(base), "/\\");
  if (b.empty()) return std::string(name);
  bool backslash = b.find('\\') != std::string_view::npos && b.find('/') == std::string_view::npos;
  return fmt::format("{}{}{}", b, backslash ? '\\' : '/', name);
}

namespace {

// Saved secrets for "***" and the tenant's reach; false after answering.
bool withSaved(http::ResponseWriter& w, http::Request& r, db::Store& store, const secretbox::Box& box,
               const storage::DialGuard& guard, preparedProbe& p) {
  std::string given = p.req.config.dump();
  std::string savedDriver, savedConfig;
  if (p.req.id > 0) {
    if (!kit::OwnsStorage(w, r, p.req.id, "")) return false;
    auto saved = store.GetStorage(r.Context(), p.req.id);
    if (!saved || saved->ID == 0) {
      kit::WriteErrorText(w, 404, "not found");
      return false;
    }
    auto opened = storage::OpenSecrets(saved->ConfigJSON.text, box);
    if (!opened) {
      writeStoreFailure(w, opened.error());
      return false;
    }
    savedDriver = saved->Driver;
    savedConfig = std::move(*opened);
  }
  auto kept = storage::KeepSecrets(p.req.driver, given, savedDriver, savedConfig);
  if (!kept) {
    kit::RefuseStorageConfig(w, r, kept.error(), rootFieldKey(p.req.driver));
    return false;
  }
  auto cfg = nlohmann::json::parse(*kept, nullptr, false);
  p.config = cfg.is_object() ? std::move(cfg) : storage::Config::object();
  return tenantMayReach(w, r, p.req.driver, p.config, guard);
}

void tooManyCloses(http::ResponseWriter& w) {
  kit::WriteErrorText(w, 503, "too many storage probes are still closing their connections; try again in a minute");
}

// Builds the driver, fills in saved credentials, checks the caller's reach
// and lists the backend's root; none after answering (a refusal, or the
// probe's failure as {"ok": false, "error"}). closer holds the driver for
// its close after the answer.
std::optional<std::vector<storage::Object>> probeRoot(http::ResponseWriter& w, http::Request& r, probeRequest req,
                                                      db::Store& store, const secretbox::Box& box,
                                                      const storage::DialGuard& tenantGuard, probeClose& closer,
                                                      storage::Config& config) {
  preparedProbe p;
  p.req = std::move(req);
  auto drv = storage::Get(p.req.driver);
  if (!drv) {
    kit::WriteErrorText(w, 400, "unknown driver");
    return std::nullopt;
  }
  p.drv = std::move(*drv);
  if (!withSaved(w, r, store, box, tenantGuard, p)) return std::nullopt;
  if (!closer.Hold(p.drv)) {
    tooManyCloses(w);
    return std::nullopt;
  }
  const storage::DialGuard* guard = kit::ConfinedScope(r.Context()) ? &tenantGuard : nullptr;
  probeOutcome got = runProbe(r.Context(), *p.drv, p.config, guard);
  if (!got.ok) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", false}, {"error", withoutSecrets(got.error, p.req.driver, p.config)}});
    return std::nullopt;
  }
  config = std::move(p.config);
  return std::move(got.listing);
}

}  // namespace

void StoragesAdmin::Test(http::ResponseWriter& w, http::Request& r) const {
  auto body = readStorageBody(w, r);
  if (!body) return;
  auto req = decodeProbe(*body);
  if (!req) return kit::WriteBadJSON(w, r);
  probeClose closer;
  storage::Config config;
  auto listing = probeRoot(w, r, std::move(*req), *Store, Box, TenantGuard, closer, config);
  if (!listing) return;
  nlohmann::ordered_json sample = nlohmann::ordered_json::array();
  for (size_t i = 0; i < listing->size() && i < kSampleSize; i++) {
    nlohmann::ordered_json j;
    storage::to_json(j, (*listing)[i]);
    sample.push_back(std::move(j));
  }
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"ok", true},
                                        {"sample_listing", std::move(sample)},
                                        {"object_count", static_cast<int64_t>(listing->size())}});
}

void StoragesAdmin::Discover(http::ResponseWriter& w, http::Request& r) const {
  auto body = readStorageBody(w, r);
  if (!body) return;
  auto req = decodeProbe(*body);
  if (!req) return kit::WriteBadJSON(w, r);
  auto desc = storage::DescriptorFor(req->driver);
  if (!desc) return kit::WriteErrorText(w, 400, "unknown driver");
  auto field = desc->RootField();
  if (!field) return kit::WriteErrorText(w, 400, "this driver has no root folder to look under");
  probeClose closer;
  storage::Config config;
  auto listing = probeRoot(w, r, std::move(*req), *Store, Box, TenantGuard, closer, config);
  if (!listing) return;
  std::string base = storage::ConfigString(config, field->Key, field->Aliases);
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& o : *listing) {
    if (o.Kind != storage::KindDir || o.Name.empty() || o.Name.starts_with('.')) continue;
    found.emplace_back(o.Name, childRoot(base, o.Name));
  }
  std::sort(found.begin(), found.end());
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (auto& [name, root] : found) folders.push_back(nlohmann::ordered_json{{"name", name}, {"root", root}});
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"ok", true}, {"root_key", field->Key}, {"folders", std::move(folders)}});
}

}  // namespace tavmo::handlers::storagesadmin
