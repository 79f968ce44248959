#include "cmd/tavmo/storage.h"

#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backends/storage/guards.h"
#include "backends/storage/registry.h"
#include "backends/storage/sealed.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "cmd/tavmo/catalogue.h"
#include "cmd/tavmo/serve.h"
#include "kit/secretbox/secretbox.h"
#include "lib/json/json.h"
#include "server/server.h"

namespace tavmo::cmd {
namespace {

std::string driverList(std::string_view sep) { return base::Join(storage::Names(), sep); }

// The options as a JSON object; blank counts as {}.
base::Result<nlohmann::json> configObject(const std::string& text) {
  if (base::TrimSpace(text).empty()) return nlohmann::json::object();
  auto j = json::Parse(text);
  if (!j) return base::Fail(base::Wrap(j.error(), "--config is not a JSON object"));
  if (!j->is_object()) {
    return base::Fail(base::Errorf("--config is not a JSON object: json: cannot take a JSON {} as the options",
                                   j->type_name()));
  }
  return std::move(*j);
}

struct addFlags {
  std::string name, driver, mount = "/", config = "{}", sync_mode, lazy_fill;
  int64_t sync_interval = 900, lazy_max_watches = 1024, lazy_watch_ttl = 60;
  std::vector<std::string> words;
};

base::Status storageList(const std::string& config_path, std::ostream& out) {
  auto cfg = TRY(loadConfig(config_path));
  auto cat = TRY(directCatalogue::Open(cfg));
  auto rows = TRY(cat->store().ListStorages(base::Background()));
  for (const auto& s : rows) out << fmt::format("{:4}  {:<10}  {:<20}  {}\n", s.ID, s.Driver, s.Name, s.MountPath);
  return base::Ok();
}

base::Status storageAdd(const std::string& config_path, const addFlags& f, const std::map<std::string, std::string>& lazy,
                        std::ostream& out, std::ostream& err) {
  TRY(validateStorageInput(f.driver, f.config, err));
  storageSync sync = TRY(storageAddSync(f.driver, f.sync_mode, f.sync_interval, f.config, lazy));
  auto cfg = TRY(loadConfig(config_path));
  // Credentials are kept sealed as the storage administration keeps them.
  auto box = TRY(secretbox::Box::New(cfg.SecretKey));
  std::string stored = TRY(storage::SealSecrets(f.driver, sync.config, box));
  auto cat = TRY(directCatalogue::Open(cfg));
  model::Storage s;
  s.Name = f.name;
  s.Driver = f.driver;
  s.MountPath = f.mount;
  s.ConfigJSON.text = stored;
  s.SyncMode = sync.mode;
  s.SyncIntervalS = sync.interval;
  s.Enabled = true;
  auto made = TRY(cat->store().CreateStorage(base::Background(), s));
  out << "created storage " << made.ID << " " << made.Name << "\n";
  return base::Ok();
}

base::Status storageRemove(const std::string& config_path, const std::string& name, std::ostream& out) {
  auto cfg = TRY(loadConfig(config_path));
  auto cat = TRY(directCatalogue::Open(cfg));
  auto s = cat->store().GetStorageByName(base::Background(), name);
  if (!s && db::IsNotFound(s.error())) return base::Fail(base::Errorf("no storage named {}", base::Quote(name)));
  if (!s) return base::Fail(s.error());
  TRY(cat->store().DeleteStorage(base::Background(), s->ID));
  out << "removed " << name << "\n";
  return base::Ok();
}

base::Status storageScanCollisions(const std::string& config_path, const std::string& only, const std::string& path,
                                   std::ostream& out) {
  auto cfg = TRY(loadConfig(config_path));
  server::RegisterStorageDrivers(&cfg);
  auto box = TRY(secretbox::Box::New(cfg.SecretKey));
  auto cat = TRY(directCatalogue::Open(cfg));
  base::Context ctx = base::Background();
  auto rows = TRY(cat->store().ListEnabledStorages(ctx));
  size_t total = 0;
  for (const auto& s : rows) {
    if (!only.empty() && s.Name != only) continue;
    std::string head = fmt::format("{:<20}  ", s.Name);
    auto driver = storage::Get(s.Driver);
    if (!driver) {
      if (s.Driver.starts_with("plugin:")) {
        out << head << "SKIP (" << s.Driver
            << " is provided by a plugin, which only runs inside the server - use the admin API or the web UI for "
               "this storage)\n";
      } else {
        out << head << "SKIP (" << driver.error().message() << ")\n";
      }
      continue;
    }
    nlohmann::json options = nlohmann::json::object();
    if (auto plain = storage::OpenSecrets(s.ConfigJSON.text, box)) {
      auto j = nlohmann::json::parse(*plain, nullptr, false);
      if (j.is_object()) options = std::move(j);
    }
    if (auto st = (*driver)->Init(ctx, options); !st) {
      out << head << "SKIP (init: " << st.error().message() << ")\n";
      continue;
    }
    auto found = storage::ScanKindCollisions(ctx, driver->get(), path);
    if (!found) {
      out << head << "ERROR " << found.error().message() << "\n";
      continue;
    }
    if (found->empty()) out << head << "clean\n";
    for (const auto& c : *found) out << head << "COLLISION  " << c.Path << "\n";
    total += found->size();
  }
  if (total > 0) {
    out << "\n" << total << " collision(s). Each name is both a file and a folder;\n"
        << "decide which one to keep, then remove the other.\n";
  }
  return base::Ok();
}

}  // namespace

base::Status validateStorageInput(const std::string& driver, const std::string& config, std::ostream& err) {
  if (driver.empty()) return base::Fail(base::Errorf("--driver is required (one of: {})", driverList(", ")));
  if (!storage::Get(driver)) {
    return base::Fail(base::Errorf("unknown driver {} (registered: {})", base::Quote(driver), driverList(", ")));
  }
  nlohmann::json options = TRY(configObject(config));
  TRY(storage::ValidateNonRootPath(driver, options));
  if (auto d = storage::DescriptorFor(driver)) {
    auto missing = d->MissingRequired(options);
    if (!missing.empty()) {
      err << "warning: " << driver << " config is missing " << base::Join(missing, ", ")
          << " - the driver will fail to start unless it can pick them up elsewhere\n";
    }
  }
  return base::Ok();
}

base::Result<storageSync> storageAddSync(const std::string& driver, const std::string& mode, int64_t interval,
                                         const std::string& config, const std::map<std::string, std::string>& lazy) {
  storageSync out;
  out.mode = std::string(base::TrimSpace(mode));
  if (out.mode.empty()) out.mode = model::ValidateSyncModeFor("lazy", driver) ? "lazy" : "poll";
  TRY(model::ValidateSyncModeFor(out.mode, driver));
  if (interval <= 0) return base::Fail("--sync-interval must be a positive number of seconds");
  out.interval = interval;
  if (!lazy.empty() && out.mode != "lazy") {
    return base::Fail("--lazy-fill, --lazy-max-watches and --lazy-watch-ttl apply to --sync-mode lazy only");
  }
  if (out.mode != "lazy") {
    out.config = config;
    return out;
  }
  nlohmann::json options = TRY(configObject(config));
  for (const auto& [key, value] : lazy) {
    if (key == "lazy_fill") {
      options[key] = value;
    } else {
      options[key] = std::stoll(value);
    }
  }
  TRY(storage::ValidateLazyConfig(options));
  out.config = options.dump();
  return out;
}

std::shared_ptr<CLI::App> storageCmd(CommandRun& run, const std::string& config_path) {
  auto group = std::make_shared<CLI::App>("Manage storage backends", "storage");
  group->require_subcommand(0, 1);
  helpWhenAlone(group.get(), run);
  auto words = std::make_shared<std::vector<std::string>>();

  CLI::App* list = group->add_subcommand("list", "List configured storages");
  list->add_option("words", *words)->group("");
  list->callback([&run, &config_path, words] {
    run.fn = [&config_path](std::ostream& out, std::ostream&) { return storageList(config_path, out); };
  });

  auto af = std::make_shared<addFlags>();
  CLI::App* add = group->add_subcommand("add", "Add a new storage row");
  add->add_option("--name", af->name, "logical name");
  add->add_option("--driver", af->driver, "driver: " + driverList(" | "));
  add->add_option("--mount", af->mount, "logical mount path");
  add->add_option("--config", af->config, "JSON object with driver-specific options");
  add->add_option("--sync-mode", af->sync_mode,
                  "how the catalogue follows the storage: poll | fsnotify | ondemand | lazy (lazy: local storages only; "
                  "default: lazy for a local storage, poll for the rest)");
  add->add_option("--sync-interval", af->sync_interval,
                  "seconds between two scans (lazy: the age at which a folder nobody watches is read again)");
  CLI::Option* fill = add->add_option(
      "--lazy-fill", af->lazy_fill,
      "lazy: background (catalogue the rest in the background) | on_open (only the folders people open)");
  CLI::Option* watches =
      add->add_option("--lazy-max-watches", af->lazy_max_watches, "lazy: the most visited folders watched at once");
  CLI::Option* ttl = add->add_option("--lazy-watch-ttl", af->lazy_watch_ttl,
                                     "lazy: minutes a visited folder stays watched after it was last opened");
  add->add_option("words", af->words)->group("");
  add->footer(
      "The catalogue's configuration comes from $TAVMO_CONFIG or ~/.tavmo/config.yaml here: --config\n"
      "names the driver's options. Credentials in them are stored sealed with the secret key.");
  add->callback([&run, af, fill, watches, ttl] {
    std::map<std::string, std::string> lazy;
    if (fill->count() > 0) lazy["lazy_fill"] = af->lazy_fill;
    if (watches->count() > 0) lazy["lazy_max_watches"] = std::to_string(af->lazy_max_watches);
    if (ttl->count() > 0) lazy["lazy_watch_ttl"] = std::to_string(af->lazy_watch_ttl);
    // Its --config names the driver's options: the catalogue's
    // configuration comes from TAVMO_CONFIG or the default path.
    run.fn = [af, lazy](std::ostream& out, std::ostream& err) { return storageAdd("", *af, lazy, out, err); };
  });

  auto removeName = std::make_shared<std::string>();
  CLI::App* remove = group->add_subcommand("remove", "Remove a storage by name");
  remove->add_option("--name", *removeName, "storage name");
  remove->add_option("words", *words)->group("");
  remove->footer("Removes the storage's catalogue row; nothing on the storage itself is touched.");
  remove->callback([&run, &config_path, removeName] {
    run.fn = [&config_path, removeName](std::ostream& out, std::ostream&) {
      return storageRemove(config_path, *removeName, out);
    };
  });

  struct scanFlags {
    std::string storage, path;
  };
  auto sf = std::make_shared<scanFlags>();
  CLI::App* scan = group->add_subcommand("scan-collisions", "Report paths that exist as both a file and a folder");
  scan->add_option("--storage", sf->storage, "storage name (default: every enabled storage)");
  scan->add_option("--path", sf->path, "subtree to scan (default: storage root)");
  scan->add_option("words", *words)->group("");
  scan->footer(
      "An object store accepts `X` and `X/…` side by side; a directory-backed\n"
      "mirror (MinIO) cannot represent it, so the prefix stops listing and the\n"
      "objects under it silently lose their backup. This finds those names.");
  scan->callback([&run, &config_path, sf] {
    run.fn = [&config_path, sf](std::ostream& out, std::ostream&) {
      return storageScanCollisions(config_path, sf->storage, sf->path, out);
    };
  });
  return group;
}

}  // namespace tavmo::cmd
