// Runs the server's plug-in request service on a data folder whose server
// is stopped, until the administration's requests API does it: the tests
// then read what it wrote, or start the server on it.
//
//   reqtool create DATA JSON            a request (kind, op, name, plugin_id,
//                                       reason and the source's keys)
//   reqtool list DATA STATUS            requests of a status ("all": every one)
//   reqtool get DATA ID
//   reqtool reject DATA ID NOTE
//   reqtool expire DATA                 expires the due requests; prints how many
//   reqtool approve DATA ID             installs what the request froze
//   reqtool create-store DATA JSON      a request from a store's catalogue: the
//                                       entry's keys (store, app, kind, version,
//                                       label, summary, publisher, repo,
//                                       permissions, manifest_sha256,
//                                       wasm_sha256, builds) and reason
//   reqtool complete-store DATA ID      marks a store request installed
//
// --user ID and --name LABEL name the person acting (default: none and
// "reqtool"). DATA holds the catalogue instance.sqlite (made by one start
// of the server), the app folder "app-plugins" and the plug-in folder
// "plugins". The configuration comes from the environment as the server
// reads it: TAVMO_APP_PLUGINS_DISABLED and TAVMO_PLUGINS_DISABLED turn the
// kinds off, TAVMO_APP_GITHUB_RAW_BASE, TAVMO_APP_GITHUB_WEB_BASE and
// TAVMO_PLUGIN_LOOPBACK_SOURCES=1 point the downloads at a test peer,
// TAVMO_PLUGIN_REQUEST_TTL_DAYS sets the lifetime.
//
// create prints {"created":…,"request":{…}}, list a JSON array of records,
// get, reject and approve the record, expire the count. A refusal prints
// {"status":…,"error":…,"message":…,"detail":…} and exits 1; another
// failure goes to standard error with exit 1; a usage error exits 2.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/notify/service.h"
#include "edge/config/config.h"
#include "offline_catalogue.h"
#include "offline_manager.h"

namespace {

using namespace tavmo;
namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: reqtool create DATA JSON | list DATA STATUS | get DATA ID | reject DATA ID NOTE | expire DATA\n"
      "       reqtool approve DATA ID | create-store DATA JSON | complete-store DATA ID\n"
      "       options: --user ID --name LABEL\n",
      stderr);
  return 2;
}

int fail(const base::Error& err) {
  if (auto a = pluginreq::AnswerOf(err, "en")) {
    auto j = nlohmann::ordered_json::parse(a->JSON);
    nlohmann::ordered_json out;
    out["status"] = a->Status;
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
    std::cout << out.dump() << "\n";
    return 1;
  }
  std::fprintf(stderr, "reqtool: %s\n", err.message().c_str());
  return 1;
}

struct tool {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<runtime::Registry> apps;
  std::shared_ptr<storageplugin::Manager> plugins;
  std::shared_ptr<notify::Notifications> bell;
  std::unique_ptr<pluginreq::Service> svc;
  ~tool() {
    svc.reset();
    if (apps) apps->Close(base::Background());
    if (plugins) plugins->Shutdown();
    if (bell) bell->Wait();
  }
};

base::Status open(const base::Context& ctx, const fs::path& data, tool& t) {
  config::Config cfg = TRY(config::Load(""));
  t.store = TRY(testtools::OpenOfflineCatalogue(ctx, data));
  if (!cfg.AppPluginsDisabled) {
    runtime::RegistryOptions o;
    o.Store = t.store;
    o.Dir = (data / "app-plugins").string();
    o.SecretKey = cfg.SecretKey;
    o.GitHubRawBase = cfg.AppGitHubRawBase;
    o.GitHubAPIBase = cfg.AppGitHubAPIBase;
    o.LoopbackSources = cfg.PluginLoopbackSources;
    o.TrustedKeys = testtools::TrustedKeysFromEnv();
    o.MaxWasmBytes = cfg.AppPluginMaxWasmMB * (int64_t{1} << 20);
    std::unique_ptr<runtime::Registry> r = TRY(runtime::Registry::New(std::move(o)));
    TRY(r->Load(ctx));
    t.apps = std::move(r);
  }
  if (!cfg.PluginsDisabled) t.plugins = TRY(testtools::openManager(ctx, data, t.store));
  notify::Options no;
  no.Store = t.store;
  t.bell = notify::Notifications::New(std::move(no));
  pluginreq::Options po;
  po.Store = t.store;
  po.Apps = t.apps;
  po.Plugins = t.plugins;
  po.Notify = t.bell;
  po.TTL = pluginreq::TTLFromDays(cfg.PluginRequestTTLDays);
  po.CodeHostWeb = cfg.AppGitHubWebBase;
  t.svc = std::make_unique<pluginreq::Service>(std::move(po));
  return base::Ok();
}

bool parseID(const std::string& s, int64_t& out) {
  try {
    size_t used = 0;
    out = std::stoll(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

nlohmann::ordered_json record(const model::PluginRequest& r) {
  return nlohmann::ordered_json::parse(pluginreq::RecordJSON(r));
}

// {"created":…,"request":{…}}, or the refusal; the exit code.
int printCreated(const base::Result<pluginreq::Service::Created>& c) {
  if (!c) return fail(c.error());
  nlohmann::ordered_json out;
  out["created"] = c->Created;
  out["request"] = record(c->Request);
  std::cout << out.dump() << "\n";
  return 0;
}

// A store entry and the reason from a JSON object.
base::Result<std::pair<pluginreq::StoreEntry, std::string>> storeEntry(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("the store entry is not a JSON object");
  try {
    pluginreq::StoreEntry e;
    e.Store = j.value("store", "");
    e.App = j.value("app", "");
    e.Kind = j.value("kind", "");
    e.Version = j.value("version", "");
    e.Label = j.value("label", std::map<std::string, std::string>{});
    e.Summary = j.value("summary", std::map<std::string, std::string>{});
    e.Publisher = j.value("publisher", "");
    e.Repo = j.value("repo", "");
    e.Permissions = j.value("permissions", std::vector<std::string>{});
    e.ManifestSHA256 = j.value("manifest_sha256", "");
    e.WasmSHA256 = j.value("wasm_sha256", "");
    e.Builds = j.value("builds", std::map<std::string, std::string>{});
    return std::pair{std::move(e), j.value("reason", "")};
  } catch (const std::exception& ex) {
    return base::Fail(base::Errorf("the store entry does not read: {}", ex.what()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  std::vector<std::string> pos;
  pluginreq::Actor actor;
  actor.Name = "reqtool";
  for (int i = 2; i < argc; ++i) {
    std::string_view w = argv[i];
    if ((w == "--user" || w == "--name") && i + 1 < argc) {
      std::string v = argv[++i];
      if (w == "--name") {
        actor.Name = v;
      } else {
        int64_t id = 0;
        if (!parseID(v, id)) return usage();
        actor.UserID = id;
      }
    } else if (w.starts_with("--")) {
      return usage();
    } else {
      pos.emplace_back(w);
    }
  }
  base::Context ctx = base::Background();
  tool t;
  if (auto st = open(ctx, pos.at(0), t); !st) return fail(st.error());
  pluginreq::Service& s = *t.svc;
  if (cmd == "create" && pos.size() == 2) {
    auto in = pluginreq::ParseCreateInput(pos[1]);
    if (!in) return fail(in.error());
    return printCreated(s.Create(ctx, actor, std::move(*in)));
  }
  if (cmd == "list" && pos.size() == 2) {
    auto l = s.List(ctx, pos[1]);
    if (!l) return fail(l.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *l) out.push_back(record(r));
    std::cout << out.dump() << "\n";
    return 0;
  }
  int64_t id = 0;
  if ((cmd == "get" && pos.size() == 2) || (cmd == "reject" && pos.size() == 3)) {
    if (!parseID(pos[1], id)) return usage();
    auto r = cmd == "get" ? s.Get(ctx, id) : s.Reject(ctx, id, actor, pos[2]);
    if (!r) return fail(r.error());
    std::cout << record(*r).dump() << "\n";
    return 0;
  }
  if (cmd == "approve" && pos.size() == 2) {
    if (!parseID(pos[1], id)) return usage();
    auto d = s.Approve(ctx, id, actor, "en");
    if (!d) return fail(d.error());
    nlohmann::ordered_json out = record(d->Request);
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (cmd == "create-store" && pos.size() == 2) {
    auto e = storeEntry(pos[1]);
    if (!e) return fail(e.error());
    return printCreated(s.CreateStore(ctx, e->second, actor, e->first));
  }
  if (cmd == "complete-store" && pos.size() == 2) {
    if (!parseID(pos[1], id)) return usage();
    auto c = s.CompleteStore(ctx, id, actor, {{"via", "reqtool"}});
    if (!c) return fail(c.error());
    nlohmann::ordered_json out;
    out["changed"] = c->Changed;
    out["request"] = c->Request ? record(*c->Request) : nlohmann::ordered_json();
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (cmd == "expire" && pos.size() == 1) {
    std::cout << s.ExpireDue(ctx) << "\n";
    return 0;
  }
  return usage();
}
