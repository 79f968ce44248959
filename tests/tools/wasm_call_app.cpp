// wasm_call's app calls: the module run by the app runtime as the server
// runs an installed app (see wasm_call.cpp for the flags).
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "apps/runtime/callerstorage.h"
#include "apps/runtime/engines.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/database.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/permissions.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "kit/appclock/appclock.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/pluginwire/codec.h"
#include "kit/pluginwire/manifest.h"
#include "lib/json/json.h"
#include "signin/principal/principal.h"
#include "wasm_call.h"

namespace wasmcall {

namespace {

namespace fs = std::filesystem;

// The installed manifest: the app manifest read leniently (a test's
// manifest may be partial), its permissions parsed; without --manifest an
// app named after the module.
appmanifest::Manifest installedManifest(const Args& a) {
  appmanifest::Manifest m;
  if (!a.manifest.empty()) {
    auto text = base::ReadFile(a.manifest);
    if (!text) refuse("manifest", text.error().message());
    auto decoded = pluginwire::Decode<pluginwire::Manifest>(*text, pluginwire::Mode::kLenient);
    if (!decoded) refuse("manifest", decoded.error().message());
    static_cast<pluginwire::Manifest&>(m) = std::move(*decoded);
  }
  if (m.Name.empty()) m.Name = fs::path(a.module).stem().string();
  for (const std::string& p : m.Permissions) {
    auto parsed = appmanifest::ParsePermission(p);
    if (!parsed) refuse("manifest", "permission \"" + p + "\": " + parsed.error().message());
    m.Perms.push_back(*parsed);
  }
  return m;
}

// The app's settings: the manifest's defaults, then --setting.
std::map<std::string, std::string> settingsOf(const Args& a, const appmanifest::Manifest& m) {
  std::map<std::string, std::string> out;
  for (const pluginwire::Field& f : m.Settings) {
    if (f.Default->is_null()) continue;
    out[f.Key] = f.Default->is_string() ? f.Default->get<std::string>() : f.Default->dump();
  }
  for (const std::string& kv : a.settings) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) usage("--setting is KEY=VALUE");
    out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

// The catalogue (the data folder's, or --store), the storage the calls
// work on (the folder --storage serves, or an existing one named
// --storage-name), the account they act for (--as, or one of --role), and
// the caller's file system over them.
struct StorageSetup {
  db::Database catalogue;
  std::shared_ptr<db::Store> store;
  callerfs::Services services;
  model::Storage storage;
  model::User user;
};

std::unique_ptr<StorageSetup> openStorage(const base::Context& ctx, const Args& a, const std::string& data) {
  db::sqlite::Register();
  auto out = std::make_unique<StorageSetup>();
  std::string file = a.store.empty() ? (fs::path(data) / "instance.sqlite").string() : a.store;
  auto catalogue = db::Database::Open(ctx, "sqlite", file);
  if (!catalogue) refuse("storage", catalogue.error().message());
  out->catalogue = *catalogue;
  // Migration lines are not the tool's to print.
  base::Logger quiet(base::NewTextHandler([](std::string_view) {}, base::Level::kError));
  if (auto m = out->catalogue.Migrate(ctx, quiet); !m) refuse("storage", m.error().message());
  auto store = out->catalogue.NewStore();
  if (!store) refuse("storage", store.error().message());
  out->store = *store;

  std::string root;
  auto found = out->store->GetStorageByName(ctx, a.storageName);
  if (!a.storage.empty()) {
    std::error_code ec;
    root = fs::absolute(a.storage, ec).string();
    std::string config = json::Dump(nlohmann::json{{"path", root}});
    if (found) {
      out->storage = *found;
      if (out->storage.ConfigJSON.text != config) {
        out->storage.ConfigJSON = config;
        if (auto u = out->store->UpdateStorage(ctx, out->storage); !u) refuse("storage", u.error().message());
      }
    } else {
      model::Storage st;
      st.Name = a.storageName;
      st.Driver = "local";
      st.MountPath = "/" + a.storageName;
      st.ConfigJSON = config;
      st.SyncMode = std::string(model::SyncModePoll);
      st.Enabled = true;
      auto made = out->store->CreateStorage(ctx, st);
      if (!made) refuse("storage", made.error().message());
      out->storage = *made;
    }
  } else {
    if (!found) refuse("storage", "no storage named " + a.storageName + " in " + file);
    out->storage = *found;
    auto config = json::Parse(out->storage.ConfigJSON.text);
    if (out->storage.Driver != "local" || !config || !config->is_object())
      refuse("storage", "the storage " + a.storageName + " is not a local folder");
    root = config->value("path", config->value("root", std::string()));
  }
  base::Result<model::User> user = base::Fail(base::Error("no account"));
  if (!a.as.empty()) {
    user = out->store->GetUserByEmail(ctx, a.as);
  } else {
    std::string email = a.role + "@wasm-call.test";
    user = out->store->GetUserByEmail(ctx, email);
    if (!user) user = out->store->CreateUser(ctx, email, "!", a.role, "en", "UTC");
  }
  if (!user) refuse("storage", user.error().message());
  out->user = *user;

  auto drv = std::make_shared<storage::local::Driver>();
  if (auto init = drv->Init(ctx, storage::Config{{"path", root}}); !init) refuse("storage", init.error().message());
  storage::DriverPtr shared = drv;
  out->services.Store = out->store;
  out->services.ACL = std::make_shared<acl::Resolver>(out->store, perm::NewLoader(out->store));
  out->services.Resolver = [shared](int64_t) -> base::Result<storage::DriverPtr> { return shared; };
  out->services.Body = std::make_shared<filebody::Resolver>(out->store, nullptr);
  return out;
}

nlohmann::ordered_json failure(const base::Error& err) {
  nlohmann::ordered_json j;
  j["ok"] = false;
  if (const runtime::CallError* c = runtime::AsCallError(err)) {
    j["export"] = c->Export;
    j["code"] = c->Code;
    j["message"] = c->Message;
  } else {
    j["code"] = "error";
    j["message"] = err.message();
  }
  return j;
}

}  // namespace

int RunApp(const Args& a) {
  if (a.module.empty()) usage("give --module");
  base::Context root = base::Background();
  std::string input = a.input;
  if (!a.inputFile.empty()) {
    auto bytes = base::ReadFile(a.inputFile);
    if (!bytes) usage(bytes.error().message());
    input = std::move(*bytes);
  }

  // The data folder: the one given, or a temporary one gone at the end.
  std::string data = a.data;
  bool temporary = data.empty();
  if (temporary) {
    char tmpl[] = "/tmp/wasm-call-data-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) refuse("data", "cannot make a temporary data folder");
    data = tmpl;
  }
  struct dropAtEnd {
    bool on;
    std::string dir;
    ~dropAtEnd() {
      std::error_code ec;
      if (on) fs::remove_all(dir, ec);
    }
  } dropData{temporary, data};

  auto folders = runtime::PrepareAppFolder((fs::path(data) / "app-plugins").string());
  if (!folders) refuse("data", folders.error().message());
  runtime::Options opt;
  opt.CacheDir = a.cache.empty() ? folders->Cache : a.cache;
  opt.SpoolDir = folders->Spool;
  // The host's engine programs, as the server offers them.
  opt.EngineSet = runtime::EngineSet::Probe();
  if (a.maxInputMB > 0) opt.Limits.MaxInputBytes = a.maxInputMB << 20;
  if (a.maxOutputMB > 0) opt.Limits.MaxOutputBytes = a.maxOutputMB << 20;
  opt.Backend = a.backend == "interpret" ? wasmkernel::RuntimeSettings::Engine::kInterpret
                                         : wasmkernel::RuntimeSettings::Engine::kTranslate;
  opt.Notice = [](std::string_view s) { std::fprintf(stderr, "apps: %.*s\n", static_cast<int>(s.size()), s.data()); };
  if (auto clock = appclock::AppClock::FromEnv(); clock) {
    opt.Clock = *clock;
  } else {
    std::fprintf(stderr, "app-plugins: %s; the apps keep the real clock\n", clock.error().message().c_str());
  }
  std::unique_ptr<StorageSetup> st;
  if (!a.storage.empty() || !a.store.empty()) st = openStorage(root, a, data);
  if (st == nullptr && !a.inputs.empty()) usage("--inputs needs --storage");
  if (st) {
    auto services = std::make_shared<runtime::CallServices>();
    services->Store = st->store;
    services->ACL = st->services.ACL;
    opt.Services = services;
  }
  opt.RoutePool = a.routePool;
  auto rt = runtime::Runtime::New(std::move(opt));
  if (!rt) refuse("runtime", rt.error().message());

  appmanifest::Manifest manifest = installedManifest(a);
  auto app = std::make_shared<runtime::AppHost>();
  app->ID = 1;
  app->Name = manifest.Name;
  std::vector<appmanifest::Permission> granted = manifest.Perms;
  for (const std::string& g : a.grants) {
    auto p = appmanifest::ParsePermission(g);
    if (!p) usage("--grant " + g + ": " + p.error().message());
    granted.push_back(*p);
  }
  app->Grants = appmanifest::Grants(granted);
  // With a catalogue, the app is the row of its name there (made when
  // missing), as the registry's installed apps are.
  if (st) {
    auto row = st->store->GetAppPluginByName(root, manifest.Name);
    if (!row) {
      model::AppPlugin p;
      p.Name = manifest.Name;
      p.Version = manifest.Version.empty() ? "0.0.0" : manifest.Version;
      p.Enabled = true;
      row = st->store->CreateAppPlugin(root, p);
    }
    if (!row) refuse("storage", row.error().message());
    app->ID = row->ID;
  }
  std::map<std::string, std::string> settings = settingsOf(a, manifest);
  app->Settings = [settings](const base::Context&) -> base::Result<std::map<std::string, std::string>> {
    return settings;
  };
  app->Manifest = manifest;
  app->Calls = runtime::CallGate::New(a.gate);
  app->Log = std::make_shared<pluginlog::Log>();
  app->Log->Mirror(base::Logger(base::NewTextHandler(
                       [](std::string_view line) { std::fprintf(stderr, "app log: %.*s", static_cast<int>(line.size()), line.data()); },
                       base::Level::kInfo)),
                   {});

  auto compiled = (*rt)->Compile(root, a.module, "", manifest, [](std::string_view level, std::string_view text) {
    std::fprintf(stderr, "log %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(text.size()), text.data());
  });
  if (!compiled) refuse("compile", compiled.error().message());

  base::Duration limit = a.timeoutMs > 0 ? std::chrono::milliseconds(a.timeoutMs) : base::Duration::zero();
  if (a.hot && limit <= base::Duration::zero()) limit = std::chrono::seconds(1);
  std::mutex printing;
  std::atomic<bool> allOK{true};
  // The calls of the batch running and how many of them had the gate's
  // answer (--keep-places).
  std::mutex batchMu;
  std::condition_variable batchCv;
  int64_t batchSize = 0, asked = 0;
  // One call of the export, as the kind of call asks, its line printed.
  auto one = [&](const std::string& name) {
    runtime::ScopeOptions so;
    so.App = app;
    so.Locale = a.locale;
    so.Writable = a.call == "action";
    if (st) {
      so.StorageID = st->storage.ID;
      auto who = std::make_shared<principal::Principal>(st->user, st->services.ACL, base::Duration::zero());
      so.Storage = runtime::CallerStorage(st->services, who, st->storage.Name, root);
      so.Actor = st->user;
    }
    auto scope = (*rt)->NewScope(std::move(so));
    if (!scope) refuse("scope", scope.error().message());
    (*scope)->System = a.call == "system";
    (*scope)->Thumb = a.call == "thumbnail";
    (*scope)->Route = a.call == "route";
    if (st) {
      (*scope)->StorageName = st->storage.Name;
      for (const std::string& rel : a.inputs) {
        std::error_code ec;
        uintmax_t size = a.storage.empty() ? 0 : fs::file_size(fs::path(a.storage) / rel, ec);
        (*scope)->AddInput(rel, ec ? 0 : static_cast<int64_t>(size), callerfs::MimeOf(rel));
      }
    }
    base::Context ctx = runtime::WithScope(root, *scope);

    nlohmann::ordered_json line;
    // View calls are interactive: they pass the app's gate.
    base::Result<runtime::CallGate::Place> place = runtime::CallGate::Place();
    if (a.call == "view") place = runtime::EnterCall(*app, ctx);
    if (a.keepPlaces) {
      std::lock_guard lock(batchMu);
      ++asked;
      batchCv.notify_all();
    }
    if (!place) {
      line = failure(place.error());
    } else if (name == "describe") {
      auto m = (*compiled)->Describe(ctx, a.locale);
      if (m) {
        line["ok"] = true;
        line["manifest"] = pluginwire::ToJSON(*m);
      } else {
        line = failure(m.error());
      }
    } else {
      auto out = a.hot ? (*compiled)->HotCall(root, *scope, name, input, limit, std::chrono::milliseconds(a.waitMs))
                       : (*compiled)->Call(ctx, name, input, limit);
      if (!out) {
        line = failure(out.error());
      } else {
        line["ok"] = true;
        if (!a.outputFile.empty()) {
          auto w = base::WriteFileAtomic(a.outputFile, *out, 0644);
          if (!w) usage(w.error().message());
          line["output_bytes"] = out->size();
        } else if (validUtf8(*out)) {
          line["output"] = *out;
        } else {
          line["output_base64"] = base::Base64Encode(*out);
        }
      }
    }
    if (place && a.keepPlaces) {
      std::unique_lock lock(batchMu);
      batchCv.wait_for(lock, std::chrono::seconds(60), [&] { return asked >= batchSize; });
    }
    if (place) place->Free();
    std::vector<runtime::ScopeFile> outputs = (*scope)->Outputs();
    if (!outputs.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const runtime::ScopeFile& f : outputs) list.push_back({{"ref", f.Ref}, {"name", f.Name}, {"size", f.Size}});
      line["outputs"] = std::move(list);
    }
    (*scope)->Close();
    if (line["ok"] != true) allOK = false;
    std::lock_guard lock(printing);
    std::printf("%s\n", json::Dump(line).c_str());
    std::fflush(stdout);
  };
  // k calls of the export at once.
  auto together = [&](const std::string& name, int64_t k) {
    {
      std::lock_guard lock(batchMu);
      batchSize = k;
      asked = 0;
    }
    std::vector<std::thread> threads;
    for (int64_t i = 1; i < k; ++i) threads.emplace_back([&] { one(name); });
    one(name);
    for (auto& t : threads) t.join();
  };
  for (const std::string& name : a.exports) {
    for (int64_t r = 0; r < a.repeat; ++r) together(name, a.parallel);
    if (a.thenSleepMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.thenSleepMs));
      together(name, a.thenParallel);
    }
  }
  (void)(*compiled)->Close(root);
  (void)(*rt)->Close(root);
  if (st) (void)st->catalogue.Close();
  return allOK.load() ? 0 : 1;
}

}  // namespace wasmcall
