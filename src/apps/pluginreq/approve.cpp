// Approving a request: the source is fetched again and installed pinned to
// the frozen hash, with exactly the frozen permissions; a source or an
// installed plug-in that moved on closes the request as superseded, and
// any other failure keeps it pending with the failure recorded.
#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/refusal.h"
#include "apps/runtime/registry.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::pluginreq {

namespace {

std::string short12(std::string_view h) { return std::string(h.substr(0, 12)); }

base::Error broken(std::string detail) {
  return Refuse(500, "bad_request", "request_broken", std::move(detail));
}

std::string statusJSON(const storageplugin::Status& s) {
  nlohmann::ordered_json j = s;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> Service::permissionsOf(const model::PluginRequest& r) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(r.PermissionsJSON, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& v : j) {
    // A list with anything but texts is unreadable: it grants nothing.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<Service::Decided> Service::Approve(const base::Context& ctx, int64_t id, const Actor& actor,
                                                std::string_view lang) {
  return ApproveWith(ctx, id, actor, lang, nlohmann::json::object());
}

base::Result<Service::Decided> Service::ApproveWith(const base::Context& caller, int64_t id, const Actor& actor,
                                                    std::string_view lang, const nlohmann::json& extras) {
  if (!claim(id)) return base::Fail(Refuse(409, "busy", "busy", "this request is being approved right now"));
  claimHold held{this, id};
  model::PluginRequest r = TRY(pendingOrRefuse(caller, id));
  if (r.SourceKind == "store") {
    return base::Fail(Refuse(409, "store_request", "store_request",
                             "a request from the store is approved through the store's install review: the panel "
                             "asks the store for a fresh link"));
  }
  // An install that has begun is carried to its end when the client goes.
  const base::Context ctx = base::WithoutCancel(caller);
  base::Result<outcome> out = base::Fail("unset");
  if (r.Kind == "app") {
    out = approveApp(ctx, r, actor, lang);
  } else if (r.Kind == "storage") {
    out = approveStorage(ctx, r);
  } else {
    return base::Fail(broken(fmt::format("unknown kind {}", base::Quote(r.Kind))));
  }
  if (out && !out->Why.empty()) {
    model::PluginRequest closed = TRY(supersede(ctx, r, actor, out->Why));
    (void)closed;
    return base::Fail(Superseded{out->Why}.Err());
  }
  if (!out) {
    nlohmann::ordered_json failed;
    failed["at"] = base::FormatRFC3339Nano(now());
    failed["error"] = out.error().message();
    r.ResultJSON = failed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto st = o_.Store->UpdatePluginRequest(ctx, r, true); !st) {
      log().Warn("pluginreq: could not record a failed approval", {{"request", r.ID}, {"err", st.error()}});
    }
    return base::Fail(out.error());
  }
  r.Status = "approved";
  r.DecidedBy = actor.UserID;
  r.Decider = actor.Name;
  r.DecidedAt = now();
  r.DecisionNote.clear();
  r.ResultJSON = out->Result;
  TRY(o_.Store->UpdatePluginRequest(ctx, r, true));
  audit(ctx, "plugin_request.approve", r, actor, extras);
  return Decided{std::move(r), std::move(out->Result)};
}

base::Result<model::PluginRequest> Service::supersede(const base::Context& ctx, model::PluginRequest r,
                                                      const Actor& actor, std::string_view why) {
  r.Status = "superseded";
  r.DecidedBy = actor.UserID;
  r.Decider = actor.Name;
  r.DecidedAt = now();
  r.DecisionNote = std::string(why);
  bool changed = TRY(o_.Store->UpdatePluginRequest(ctx, r, true));
  if (changed) audit(ctx, "plugin_request.supersede", r, actor, {{"why", r.DecisionNote}});
  return r;
}

base::Result<Service::outcome> Service::approveApp(const base::Context& ctx, const model::PluginRequest& r,
                                                   const Actor& actor, std::string_view lang) {
  if (!o_.Apps) {
    return base::Fail(
        Refuse(503, "app_plugins_disabled", "app_plugins_disabled", "app plugins are disabled on this instance"));
  }
  const bool upgrade = r.Op == "upgrade";
  int64_t id = 0;
  if (upgrade) {
    if (!r.PluginID) return base::Fail(broken("an upgrade request names no app"));
    id = *r.PluginID;
    auto app = o_.Apps->ByID(id);
    if (!app || !*app) return outcome{"", "the app it upgrades is no longer installed"};
    if ((*app)->Row.Version != r.FromVersion) {
      return outcome{"", fmt::format("the app is at {} now, not the {} this request would replace", (*app)->Row.Version,
                                     r.FromVersion)};
    }
  }
  const Source src = SourceOf(r.SourceJSON);
  auto fetched = fetchApp(ctx, r.SourceKind, id, false, src);
  if (!fetched) {
    if (const runtime::InstallError* e = runtime::AsInstallError(fetched.error());
        e != nullptr && (e->Code == "up_to_date" || e->Code == "incompatible" || e->Code == "not_found")) {
      return outcome{"", "the source no longer offers the version this request froze: " + e->Message};
    }
    return base::Fail(fetched.error());
  }
  runtime::InstallInput in = std::move(*fetched);
  const std::string served = sha256Hex(in.Manifest);
  if (served != r.ManifestSHA256) {
    return outcome{"", fmt::format("the source now serves a different manifest (sha256 {}…, the request froze {}…)",
                                   short12(served), short12(r.ManifestSHA256))};
  }
  in.SHA256 = r.SHA256;
  in.Granted = permissionsOf(r);
  in.Lang = std::string(lang);
  in.ActorID = actor.UserID;
  in.DryRun = false;
  in.ReviewOnly = false;
  auto st = upgrade ? o_.Apps->Upgrade(ctx, id, in) : o_.Apps->Install(ctx, in);
  if (!st) {
    if (const runtime::InstallError* e = runtime::AsInstallError(st.error()); e != nullptr && e->Code == "sha256_mismatch") {
      return outcome{"", "the source now serves different bytes: " + e->Message};
    }
    return base::Fail(st.error());
  }
  return outcome{runtime::ToJSON(*st).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ""};
}

base::Result<Service::outcome> Service::approveStorage(const base::Context& ctx, const model::PluginRequest& r) {
  if (!o_.Plugins) {
    return base::Fail(Refuse(503, "plugins_disabled", "plugins_disabled",
                             "storage plugins are disabled on this instance (TAVMO_PLUGINS_DISABLED)"));
  }
  const Source src = SourceOf(r.SourceJSON);
  base::Result<storageplugin::Status> done = base::Fail("unset");
  if (r.Op == "upgrade") {
    if (!r.PluginID) return base::Fail(broken("an upgrade request names no plugin"));
    auto row = o_.Store->GetPlugin(ctx, *r.PluginID);
    if (!row) return outcome{"", "the storage plugin it upgrades is no longer installed"};
    if (row->Version != r.FromVersion) {
      return outcome{"", fmt::format("the plugin is at {} now, not the {} this request would replace", row->Version,
                                     r.FromVersion)};
    }
    auto resolved = o_.Plugins->ResolveUpdate(ctx, *r.PluginID);
    if (!resolved) {
      if (base::Is(resolved.error(), storageplugin::ErrRejected)) {
        return outcome{"", "the source no longer offers the version this request froze: " + resolved.error().message()};
      }
      return base::Fail(resolved.error());
    }
    const storageplugin::SourceBuild& b = resolved->first;
    if (b.Binary.SHA256 != r.SHA256) {
      return outcome{"", fmt::format("the source now publishes {} {} (sha256 {}…), not the build this request froze ({}…)",
                                     r.Name, b.Feed.Version, short12(b.Binary.SHA256), short12(r.SHA256))};
    }
    auto [status, err] = o_.Plugins->UpgradeFromSourcePinned(ctx, *r.PluginID, r.SHA256);
    if (!err) {
      done = base::Fail(err.error());
    } else if (status) {
      done = std::move(*status);
    } else {
      done = base::Fail("the upgrade answered no status");
    }
  } else if (r.SourceKind == "source") {
    auto b = o_.Plugins->ResolveSource(ctx, src.Source);
    if (!b) {
      if (base::Is(b.error(), storageplugin::ErrRejected)) {
        return outcome{"", "the source no longer offers the build this request froze: " + b.error().message()};
      }
      return base::Fail(b.error());
    }
    if (b->Binary.SHA256 != r.SHA256) {
      return outcome{"", fmt::format("the source now publishes {} (sha256 {}…), not the build this request froze ({}…)",
                                     b->Feed.Version, short12(b->Binary.SHA256), short12(r.SHA256))};
    }
    done = o_.Plugins->InstallFromSourcePinned(ctx, r.Name, src.Source, r.SHA256);
  } else if (r.SourceKind == "url") {
    done = o_.Plugins->InstallFromURL(ctx, r.Name, src.URL, r.SHA256, src.Signature);
  } else {
    return base::Fail(broken(fmt::format("unknown source {}", base::Quote(r.SourceKind))));
  }
  if (!done) {
    if (base::Is(done.error(), storageplugin::ErrSHA256Mismatch) ||
        base::Is(done.error(), storageplugin::ErrSourceBuildChanged)) {
      return outcome{"", "the source now serves different bytes: " + done.error().message()};
    }
    return base::Fail(done.error());
  }
  return outcome{statusJSON(*done), ""};
}

}  // namespace tavmo::pluginreq
