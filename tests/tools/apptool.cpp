// Installs, reviews, switches and removes apps the way the server does, on
// a data folder whose server is stopped, until the administration does
// it: the tests then start the server on what it wrote.
//
//   apptool install DATA --manifest F [--wasm F] [--ui F] [--grant P ...]
//                        [--sha256 HEX] [--sig FILE] [--dry-run] [--lang L]
//   apptool upgrade DATA ID --manifest F [--wasm F] [--ui F] [--grant P ...]
//                        [--sha256 HEX] [--sig FILE] [--dry-run] [--lang L]
//   apptool enable DATA ID | disable DATA ID | remove DATA ID
//   apptool rollback DATA ID [--lang L]
//   apptool engines DATA
//   apptool settings get DATA ID | settings put DATA ID key=value ... [--lang L]
//   apptool overrides get DATA ID | overrides put DATA ID FILE.json
//   apptool setup status DATA ID | setup view DATA ID EVENT
//   apptool setup add-base DATA ID ROUTE [--host H] [--prefix P] [--tenant N] [--default]
//   apptool setup patch-base DATA ID BASE [--enable | --disable] [--default]
//   apptool setup delete-base DATA ID BASE | setup complete DATA ID [--actor N]
//   apptool setup erase-facts DATA ID | setup reconfigure DATA ID --confirm WORD [--actor N]
//
//   apptool install-repo DATA OWNER/NAME [--ref R] [--commit C] [--review] [--grant P ...] [--lang L]
//   apptool install-url DATA --manifest-url U [--url U] [--sha256 HEX] [--review] [--grant P ...] [--lang L]
//   apptool check-updates DATA
//   apptool signing ca DATA | list DATA | rotate DATA | import DATA --cert F --key F   [--tenant N]
//   apptool extras list DATA ID | extras put DATA ID PATH FILE | extras delete DATA ID PATH
//   apptool extras catalog DATA ID KIND | extras install DATA ID KIND ITEM
//
// install and upgrade take the office engine archive with --engine F.
// install-repo and install-url read the app from the code host or from the
// addresses through the registry's guarded download, as the server does:
// TAVMO_APP_GITHUB_RAW_BASE, TAVMO_PLUGIN_LOOPBACK_SOURCES and
// TAVMO_APP_PLUGIN_MAX_WASM_MB are read as the server reads them; --review
// prints the review read from the manifest alone. check-updates runs one
// update check over every app with a source (TAVMO_APP_GITHUB_API_BASE is
// the release lists' base) and prints its report.
// engines prints the office engines the registry offers, as JSON.
// extras handles the files an administrator adds for an app's interface:
// list prints the app's extras, put streams FILE to PATH and prints the
// stored file, delete prints {"ok":true}, catalog prints the catalogue's
// items of KIND with how far each is stored, install stores an item's
// files and prints {"files": [...]}; a refusal prints {"error": text}
// (with "files" for an install that stored some) and exits 1.
//
// With APPTOOL_KILL_AFTER_STASH=1 an upgrade ends the tool with SIGKILL
// right after the previous folder was set aside, as a crash would.
//
// DATA holds the catalogue instance.sqlite (made by one start of the
// server) and the app folder "app-plugins". With TAVMO_DB_DRIVER=postgres
// the catalogue is the PostgreSQL database TAVMO_DB_DSN names, as for the
// server. TAVMO_PLUGIN_TRUSTED_KEYS (comma-separated) is read as the
// server reads it.
//
// Upgrades and rollbacks write their audit entry and ring the bell
// ("app_updated") as the server's would.
//
// install prints the app's status as JSON, --dry-run the review; enable,
// disable and rollback print the status; remove prints nothing. settings
// prints the administrator's view ({"values", "fields"}; a refused value
// as {"error": "setting_invalid", "field", "reason", "message"} with the
// error's text on standard error); overrides prints {"actions": rows}, and
// put reads rows from FILE.json (a list, or an object with "actions").
// setup prints the setup screen (status), the app step's surface with
// "app_done" (view), the base (add-base, patch-base), {"ok":true}
// (delete-base, complete, reconfigure) or the erase facts; a refused base
// change prints {"error", "field"} and a setup refusal {"error"}, exit 1.
// The instance's own origin is --origin (TAVMO_PUBLIC_URL when not given),
// its reserved path segments the server's own.
// TAVMO_SECRET_KEY is read as the server reads it. A refusal prints
// its record as JSON (the sentence in --lang as "message", the technical
// text as "detail") and exits 1; another error goes to standard error with
// exit 1; a usage error exits 2.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/store.h"
#include "content/notify/service.h"
#include "edge/config/config.h"
#include "httpapi/hostsplit/hostsplit.h"
#include "kit/pluginwire/codec.h"
#include "offline_catalogue.h"

namespace {

using namespace tavmo;
namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: apptool install DATA --manifest F [--wasm F] [--ui F] [--grant P ...] [--sha256 HEX] [--sig FILE]\n"
      "                            [--dry-run] [--lang L]\n"
      "       apptool upgrade DATA ID --manifest F [--wasm F] [--ui F] [--grant P ...] [--dry-run] [--lang L]\n"
      "       apptool enable DATA ID | disable DATA ID | remove DATA ID\n"
      "       apptool rollback DATA ID [--lang L]\n"
      "       apptool engines DATA\n"
      "       apptool settings get DATA ID | settings put DATA ID key=value ... [--lang L]\n"
      "       apptool overrides get DATA ID | overrides put DATA ID FILE.json\n"
      "       apptool setup status|view|add-base|patch-base|delete-base|complete|erase-facts|reconfigure DATA ID ...\n"
      "       apptool install-repo DATA OWNER/NAME [--ref R] [--commit C] [--review] [--grant P ...] [--lang L]\n"
      "       apptool install-url DATA --manifest-url U [--url U] [--sha256 HEX] [--review] [--grant P ...]\n"
      "       apptool check-updates DATA\n"
      "       apptool extras list DATA ID | put DATA ID PATH FILE | delete DATA ID PATH\n"
      "       apptool extras catalog DATA ID KIND | install DATA ID KIND ITEM\n"
      "       apptool signing ca|list|rotate DATA [--tenant N] | signing import DATA --cert F --key F [--tenant N]\n"
      "       (install and upgrade: --engine F for the office engine archive)\n",
      stderr);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "apptool: %s\n", msg.c_str());
  return 1;
}

struct args {
  std::vector<std::string> pos;
  std::string manifest, wasm, ui, engine, sha256, sig, lang = "en";
  std::string ref, commit, url, manifestURL, cert, key;
  bool review = false;
  std::vector<std::string> grants;
  bool dryRun = false;
  std::string host, prefix, confirm, origin;
  bool hasPrefix = false, makeDefault = false;
  std::optional<bool> enable;
  int64_t tenant = 0, actor = 1;
};

bool parse(int argc, char** argv, args& a) {
  for (int i = 2; i < argc; ++i) {
    std::string_view w = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (w == "--manifest") {
      ok = value(a.manifest);
    } else if (w == "--wasm") {
      ok = value(a.wasm);
    } else if (w == "--ui") {
      ok = value(a.ui);
    } else if (w == "--engine") {
      ok = value(a.engine);
    } else if (w == "--sha256") {
      ok = value(a.sha256);
    } else if (w == "--lang") {
      ok = value(a.lang);
    } else if (w == "--sig") {
      std::string file;
      ok = value(file);
      if (ok) {
        auto text = base::ReadFile(file);
        ok = text.has_value();
        if (ok) a.sig = std::string(base::TrimSpace(*text));
      }
    } else if (w == "--grant") {
      std::string g;
      ok = value(g);
      a.grants.push_back(g);
    } else if (w == "--ref") {
      ok = value(a.ref);
    } else if (w == "--commit") {
      ok = value(a.commit);
    } else if (w == "--url") {
      ok = value(a.url);
    } else if (w == "--cert") {
      ok = value(a.cert);
    } else if (w == "--key") {
      ok = value(a.key);
    } else if (w == "--manifest-url") {
      ok = value(a.manifestURL);
    } else if (w == "--review") {
      a.review = true;
    } else if (w == "--dry-run") {
      a.dryRun = true;
    } else if (w == "--host") {
      ok = value(a.host);
    } else if (w == "--prefix") {
      ok = value(a.prefix);
      a.hasPrefix = true;
    } else if (w == "--confirm") {
      ok = value(a.confirm);
    } else if (w == "--origin") {
      ok = value(a.origin);
    } else if (w == "--default") {
      a.makeDefault = true;
    } else if (w == "--enable" || w == "--disable") {
      a.enable = w == "--enable";
    } else if (w == "--tenant" || w == "--actor") {
      std::string n;
      ok = value(n) && !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
      if (ok) (w == "--tenant" ? a.tenant : a.actor) = std::stoll(n);
    } else if (w.starts_with("--")) {
      ok = false;
    } else {
      a.pos.emplace_back(w);
    }
    if (!ok) return false;
  }
  return true;
}

// The catalogue the server of DATA reads.
base::Result<std::shared_ptr<db::Store>> openCatalogue(const base::Context& ctx, const fs::path& data) {
  const char* driver = std::getenv("TAVMO_DB_DRIVER");
  if (driver == nullptr || std::string_view(driver).empty() || std::string_view(driver) == "sqlite") {
    return testtools::OpenOfflineCatalogue(ctx, data);
  }
  if (std::string_view(driver) != "postgres") return base::Fail(base::Errorf("TAVMO_DB_DRIVER {}: not supported", driver));
  const char* dsn = std::getenv("TAVMO_DB_DSN");
  if (dsn == nullptr || std::string_view(dsn).empty()) return base::Fail("TAVMO_DB_DSN is not set");
  static db::postgres::Driver d;
  auto pdb = TRY(d.Open(ctx, dsn));
  return d.NewStore(pdb);
}

base::Result<std::unique_ptr<runtime::Registry>> openRegistry(const base::Context& ctx, const fs::path& data) {
  std::shared_ptr<db::Store> store = TRY(openCatalogue(ctx, data));
  runtime::RegistryOptions o;
  o.Store = store;
  o.Dir = (data / "app-plugins").string();
  o.TrustedKeys = testtools::TrustedKeysFromEnv();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  o.GitHubRawBase = env("TAVMO_APP_GITHUB_RAW_BASE");
  o.GitHubAPIBase = env("TAVMO_APP_GITHUB_API_BASE");
  const std::string loopback = base::ToLower(base::TrimSpace(env("TAVMO_PLUGIN_LOOPBACK_SOURCES")));
  o.LoopbackSources = loopback == "1" || loopback == "true" || loopback == "yes" || loopback == "on";
  if (std::string mb = env("TAVMO_APP_PLUGIN_MAX_WASM_MB"); !mb.empty()) {
    o.MaxWasmBytes = std::strtoll(mb.c_str(), nullptr, 10) * (int64_t{1} << 20);
  }
  if (const char* key = std::getenv("TAVMO_SECRET_KEY"); key != nullptr) o.SecretKey = key;
  if (const char* kill = std::getenv("APPTOOL_KILL_AFTER_STASH"); kill != nullptr && std::string_view(kill) == "1") {
    o.AfterStash = [] { std::raise(SIGKILL); };
  }
  auto r = TRY(runtime::Registry::New(std::move(o)));
  TRY(r->Load(ctx));
  notify::Options no;
  no.Store = store;
  r->SetNotifications(notify::Notifications::New(std::move(no)));
  return r;
}

// Prints a refusal with its sentence; exit 1.
int refused(const base::Error& err, const std::string& lang) {
  std::cout << runtime::ToJSON(runtime::RefusalOf(err).Said(lang)).dump() << "\n";
  return 1;
}

// Prints an answer as JSON, or its refusal; the exit code.
template <typename T>
int printed(const base::Result<T>& r, const std::string& lang) {
  if (!r) return refused(r.error(), lang);
  std::cout << runtime::ToJSON(*r).dump() << "\n";
  return 0;
}

std::shared_ptr<base::Reader> fileReader(const std::string& path) {
  if (path.empty()) return nullptr;
  auto bytes = base::ReadFile(path);
  if (!bytes) return nullptr;
  return std::make_shared<base::StringReader>(std::move(*bytes));
}

int install(const args& a, bool upgrade) {
  if (a.pos.size() != (upgrade ? 2u : 1u) || a.manifest.empty()) return usage();
  int64_t id = 0;
  if (upgrade) {
    try {
      id = std::stoll(a.pos[1]);
    } catch (...) {
      return usage();
    }
  }
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[0]);
  if (!reg) return fail(reg.error().message());
  runtime::InstallInput in;
  auto manifest = base::ReadFile(a.manifest);
  if (!manifest) return fail(manifest.error().message());
  in.Manifest = std::move(*manifest);
  for (const auto& [path, into] :
       {std::pair{a.wasm, &in.Wasm}, std::pair{a.ui, &in.UI}, std::pair{a.engine, &in.Engine}}) {
    if (path.empty()) continue;
    *into = fileReader(path);
    if (!*into) return fail(path + ": cannot be read");
  }
  in.SHA256 = a.sha256;
  in.Signature = a.sig;
  in.Source = "upload";
  in.Granted = a.grants;
  in.Lang = a.lang;
  const int rc = a.dryRun ? printed(upgrade ? (*reg)->ReviewUpgrade(ctx, id, in) : (*reg)->Review(ctx, in), a.lang)
                          : printed(upgrade ? (*reg)->Upgrade(ctx, id, in) : (*reg)->Install(ctx, in), a.lang);
  (*reg)->Close(ctx);
  return rc;
}

// An install from the code host or from addresses: the input read through
// the registry, then reviewed or installed.
int installFetched(const args& a, bool repo) {
  if (a.pos.size() != (repo ? 2u : 1u) || (!repo && a.manifestURL.empty())) return usage();
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[0]);
  if (!reg) return fail(reg.error().message());
  auto fetched = repo ? (*reg)->FetchGitHub(ctx, a.pos[1], a.ref, a.commit, a.review)
                      : (*reg)->FetchURL(ctx, a.url, a.manifestURL, a.sha256, a.sig, a.review);
  int rc = 0;
  if (!fetched) {
    rc = refused(fetched.error(), a.lang);
  } else {
    runtime::InstallInput in = std::move(*fetched);
    in.Granted = a.grants;
    in.Lang = a.lang;
    in.DryRun = a.review;
    rc = a.review ? printed((*reg)->Review(ctx, in), a.lang) : printed((*reg)->Install(ctx, in), a.lang);
  }
  (*reg)->Close(ctx);
  return rc;
}

int checkUpdates(const args& a) {
  if (a.pos.size() != 1) return usage();
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[0]);
  if (!reg) return fail(reg.error().message());
  auto rep = (*reg)->CheckUpdates(ctx);
  int rc = 0;
  if (!rep) {
    rc = refused(rep.error(), a.lang);
  } else {
    nlohmann::ordered_json j;
    j["checked_at"] = base::FormatRFC3339(rep->CheckedAt);
    j["checked"] = rep->Checked;
    j["updated"] = rep->Updated;
    j["available"] = rep->Available;
    j["needs_approval"] = rep->NeedsApproval;
    j["failed"] = rep->Failed;
    std::cout << j.dump() << "\n";
  }
  (*reg)->Close(ctx);
  return rc;
}

int change(std::string_view what, const args& a) {
  if (a.pos.size() != 2) return usage();
  int64_t id = 0;
  try {
    id = std::stoll(a.pos[1]);
  } catch (...) {
    return usage();
  }
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[0]);
  if (!reg) return fail(reg.error().message());
  int rc = 0;
  if (what == "remove") {
    if (auto st = (*reg)->Remove(ctx, id); !st) rc = refused(st.error(), a.lang);
  } else {
    auto st = what == "rollback" ? (*reg)->Rollback(ctx, id, std::nullopt, a.lang)
                                 : (*reg)->SetEnabled(ctx, id, what == "enable");
    if (st) {
      std::cout << runtime::ToJSON(*st).dump() << "\n";
    } else {
      rc = refused(st.error(), a.lang);
    }
  }
  (*reg)->Close(ctx);
  return rc;
}

int engines(const args& a) {
  if (a.pos.size() != 1) return usage();
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[0]);
  if (!reg) return fail(reg.error().message());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const runtime::OfficeEnginePackage& p : (*reg)->OfficeEngines()) {
    list.push_back({{"app", p.App},
                    {"version", p.Version},
                    {"label", p.Label},
                    {"engine", p.Engine},
                    {"engine_sha256", p.EngineSHA256},
                    {"ui", p.UI},
                    {"ui_sha256", p.UISHA256},
                    {"editor", p.EditorDir}});
  }
  std::cout << list.dump() << "\n";
  (*reg)->Close(ctx);
  return 0;
}

// settings get|put and overrides get|put.
int configure(std::string_view what, const args& a) {
  if (a.pos.size() < 3) return usage();
  std::string_view verb = a.pos[0];
  if (verb != "get" && verb != "put") return usage();
  int64_t id = 0;
  try {
    id = std::stoll(a.pos[2]);
  } catch (...) {
    return usage();
  }
  bool settings = what == "settings";
  if (verb == "get" && a.pos.size() != 3) return usage();
  if (verb == "put" && !settings && a.pos.size() != 4) return usage();
  std::map<std::string, std::string> values;
  std::vector<runtime::OverrideRow> rows;
  if (verb == "put" && settings) {
    for (size_t i = 3; i < a.pos.size(); ++i) {
      size_t eq = a.pos[i].find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      values[a.pos[i].substr(0, eq)] = a.pos[i].substr(eq + 1);
    }
  } else if (verb == "put") {
    auto text = base::ReadFile(a.pos[3]);
    if (!text) return fail(text.error().message());
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("actions")) j = j["actions"];
    auto parsed = runtime::ParseOverrideRows(j);
    if (!parsed) return fail(a.pos[3] + ": " + parsed.error().message());
    rows = std::move(*parsed);
  }
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[1]);
  if (!reg) return fail(reg.error().message());
  int rc = 0;
  auto done = [&](const base::Status& st) {
    if (st) return true;
    if (const runtime::SettingError* e = runtime::AsSettingError(st.error())) {
      nlohmann::ordered_json j = {{"error", "setting_invalid"},
                                  {"field", e->Problem.Key},
                                  {"reason", e->Problem.Code},
                                  {"message", e->Problem.Say(a.lang)}};
      std::cout << j.dump() << "\n";
      std::fprintf(stderr, "apptool: %s\n", st.error().message().c_str());
      rc = 1;
    } else {
      rc = refused(st.error(), a.lang);
    }
    return false;
  };
  if (verb == "put") {
    bool ok = settings ? done((*reg)->PutSettings(ctx, id, values)) : done((*reg)->PutOverrides(ctx, id, rows));
    if (!ok) {
      (*reg)->Close(ctx);
      return rc;
    }
  }
  if (settings) {
    auto view = (*reg)->Settings(ctx, id);
    if (view) {
      std::cout << runtime::ToJSON(*view).dump() << "\n";
    } else {
      rc = refused(view.error(), a.lang);
    }
  } else {
    auto list = (*reg)->Overrides(ctx, id);
    if (list) {
      nlohmann::ordered_json j;
      j["actions"] = nlohmann::ordered_json::array();
      for (const auto& r : *list) j["actions"].push_back(runtime::ToJSON(r));
      std::cout << j.dump() << "\n";
    } else {
      rc = refused(list.error(), a.lang);
    }
  }
  (*reg)->Close(ctx);
  return rc;
}

// The setup commands.
int setup(const args& a) {
  if (a.pos.size() < 3) return usage();
  const std::string& verb = a.pos[0];
  int64_t id = 0, num = 0;
  auto number = [](const std::string& s, int64_t& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(s);
    return true;
  };
  if (!number(a.pos[2], id)) return usage();
  bool third = verb == "view" || verb == "add-base" || verb == "patch-base" || verb == "delete-base";
  if (a.pos.size() != (third ? 4u : 3u)) return usage();
  if ((verb == "patch-base" || verb == "delete-base") && !number(a.pos[3], num)) return usage();
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[1]);
  if (!reg) return fail(reg.error().message());
  runtime::Registry& r = **reg;
  config::Config cfg = config::Default();
  cfg.PublicURL = a.origin;
  if (cfg.PublicURL.empty())
    if (const char* u = std::getenv("TAVMO_PUBLIC_URL"); u != nullptr) cfg.PublicURL = u;
  auto store = openCatalogue(ctx, a.pos[1]);
  if (!store) return fail(store.error().message());
  hostsplit::RouteHosts h = hostsplit::NewRouteHosts(cfg, http::Router{}, *store);
  r.SetRouteHosts({h.IsTavmoHost, h.Reserved, h.OwnOrigin, h.TenantExists});
  int rc = 0;
  auto refusal = [&](const base::Error& err) {
    if (runtime::AsInstallError(err)) return refused(err, a.lang);
    nlohmann::ordered_json j = {{"error", err.message()}};
    if (const runtime::RouteBaseError* f = runtime::AsRouteBaseError(err)) j["field"] = f->Field;
    std::cout << j.dump() << "\n";
    return 1;
  };
  auto status = [&](const base::Status& st) {
    if (st) {
      std::cout << R"({"ok":true})" << "\n";
    } else {
      rc = refusal(st.error());
    }
  };
  if (verb == "status") {
    auto j = r.SetupStatus(ctx, id, a.lang);
    if (j) {
      std::cout << j->dump() << "\n";
    } else {
      rc = refusal(j.error());
    }
  } else if (verb == "view") {
    pluginwire::ViewEventInput in;
    in.Event = a.pos[3];
    auto got = r.SetupView(ctx, id, nullptr, a.lang, std::move(in));
    if (got) {
      nlohmann::ordered_json j = {{"surface", pluginwire::ToJSON(got->first)}, {"app_done", got->second}};
      std::cout << j.dump() << "\n";
    } else {
      rc = refusal(got.error());
    }
  } else if (verb == "add-base" || verb == "patch-base") {
    auto b = verb == "add-base" ? r.AddRouteBase(ctx, id, a.pos[3], a.host, a.prefix, a.tenant, a.makeDefault)
                                : r.PatchRouteBase(ctx, id, num, a.enable,
                                                   a.makeDefault ? std::optional<bool>(true) : std::nullopt);
    if (b) {
      std::cout << runtime::ToJSON(*b).dump() << "\n";
    } else {
      rc = refusal(b.error());
    }
  } else if (verb == "delete-base") {
    status(r.DeleteRouteBase(ctx, id, num));
  } else if (verb == "complete") {
    status(r.CompleteSetup(ctx, id, a.actor));
  } else if (verb == "erase-facts") {
    auto f = r.EraseFacts(ctx, id, a.lang);
    if (f) {
      std::cout << runtime::ToJSON(*f).dump() << "\n";
    } else {
      rc = refusal(f.error());
    }
  } else if (verb == "reconfigure") {
    status(r.Reconfigure(ctx, id, a.confirm, a.actor));
  } else {
    rc = usage();
  }
  r.Close(ctx);
  return rc;
}

}  // namespace

// A refusal of the extras: an app error as its record, else its text.
int extrasRefused(const base::Error& err, const std::string& lang,
                  const std::optional<nlohmann::ordered_json>& files = std::nullopt) {
  if (runtime::AsInstallError(err) != nullptr) return refused(err, lang);
  nlohmann::ordered_json j;
  if (files) j["files"] = *files;
  j["error"] = err.message();
  std::cout << j.dump() << "\n";
  std::fprintf(stderr, "apptool: %s\n", err.message().c_str());
  return 1;
}

int extras(const args& a) {
  if (a.pos.size() < 3) return usage();
  const std::string verb = a.pos[0];
  const size_t want = verb == "list" ? 3 : verb == "delete" || verb == "catalog" ? 4 : verb == "put" || verb == "install" ? 5 : 0;
  if (want == 0 || a.pos.size() != want) return usage();
  int64_t id = 0;
  try {
    id = std::stoll(a.pos[2]);
  } catch (...) {
    return usage();
  }
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[1]);
  if (!reg) return fail(reg.error().message());
  runtime::Registry& r = **reg;
  int rc = 0;
  if (verb == "list") {
    auto got = r.Extras(ctx, id);
    rc = got ? (std::cout << runtime::ToJSON(*got).dump() << "\n", 0) : extrasRefused(got.error(), a.lang);
  } else if (verb == "put") {
    auto file = base::File::Open(a.pos[4]);
    if (!file) {
      rc = fail(file.error().message());
    } else {
      auto got = r.PutExtra(ctx, id, a.pos[3], **file);
      (void)(*file)->Close();
      rc = got ? (std::cout << runtime::ToJSON(*got).dump() << "\n", 0) : extrasRefused(got.error(), a.lang);
    }
  } else if (verb == "delete") {
    auto st = r.DeleteExtra(ctx, id, a.pos[3]);
    rc = st ? (std::cout << "{\"ok\":true}\n", 0) : extrasRefused(st.error(), a.lang);
  } else if (verb == "catalog") {
    auto got = r.ExtraCatalog(ctx, id, a.pos[3]);
    rc = got ? (std::cout << runtime::ToJSON(*got).dump() << "\n", 0) : extrasRefused(got.error(), a.lang);
  } else {
    auto [stored, st] = r.InstallExtraItem(ctx, id, a.pos[3], a.pos[4]);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const runtime::ExtraFile& f : stored) files.push_back(runtime::ToJSON(f));
    if (st) {
      nlohmann::ordered_json j;
      j["files"] = std::move(files);
      std::cout << j.dump() << "\n";
    } else {
      rc = extrasRefused(st.error(), a.lang, files);
    }
  }
  r.Close(ctx);
  return rc;
}

// The tenant's signing authorities: the live certificate, the list, a
// rotation, or an import of an administrator's own (its key read into a
// wiped buffer, never printed).
int signing(const args& a) {
  if (a.pos.size() != 2) return usage();
  const std::string verb = a.pos[0];
  base::Context ctx = base::Background();
  auto reg = openRegistry(ctx, a.pos[1]);
  if (!reg) return fail(reg.error().message());
  runtime::Registry& r = **reg;
  auto refusedWith = [](const base::Error& err) {
    std::cout << nlohmann::json{{"error", err.message()}}.dump() << "\n";
    std::fprintf(stderr, "apptool: %s\n", err.message().c_str());
    return 1;
  };
  int rc = 0;
  if (verb == "ca") {
    auto pem = r.CACertPEM(ctx, a.tenant);
    rc = pem ? (std::cout << nlohmann::json{{"cert_pem", *pem}}.dump() << "\n", 0) : refusedWith(pem.error());
  } else if (verb == "list") {
    auto list = r.CAs(ctx, a.tenant);
    if (list) {
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (const runtime::CAList& c : *list) j.push_back(runtime::ToJSON(c));
      std::cout << j.dump() << "\n";
    } else {
      rc = refusedWith(list.error());
    }
  } else if (verb == "rotate") {
    auto st = r.RotateCA(ctx, a.tenant);
    rc = st ? (std::cout << "{\"ok\":true}\n", 0) : refusedWith(st.error());
  } else if (verb == "import" && !a.cert.empty() && !a.key.empty()) {
    auto cert = base::ReadFile(a.cert);
    auto key = base::ReadFile(a.key);
    if (!cert || !key) {
      rc = fail(!cert ? cert.error().message() : key.error().message());
    } else {
      auto row = r.ImportCA(ctx, a.tenant, *cert, crypto::Secret::Take(std::move(*key)));
      if (row) {
        nlohmann::ordered_json j;
        j["id"] = row->ID;
        j["tenant_id"] = row->TenantID;
        j["subject"] = row->Subject;
        j["cert_pem"] = row->CertPEM;
        nlohmann::ordered_json notes = nlohmann::ordered_json::array();
        for (const runtime::CANote& n : r.ImportNotes(*cert)) notes.push_back({{"code", n.Code}, {"message", n.Message}});
        j["notes"] = std::move(notes);
        std::cout << j.dump() << "\n";
      } else {
        rc = refusedWith(row.error());
      }
    }
  } else {
    rc = usage();
  }
  r.Close(ctx);
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  args a;
  if (!parse(argc, argv, a)) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "install" || cmd == "upgrade") return install(a, cmd == "upgrade");
  if (cmd == "enable" || cmd == "disable" || cmd == "remove" || cmd == "rollback") return change(cmd, a);
  if (cmd == "install-repo" || cmd == "install-url") return installFetched(a, cmd == "install-repo");
  if (cmd == "check-updates") return checkUpdates(a);
  if (cmd == "engines") return engines(a);
  if (cmd == "settings" || cmd == "overrides") return configure(cmd, a);
  if (cmd == "setup") return setup(a);
  if (cmd == "extras") return extras(a);
  if (cmd == "signing") return signing(a);
  return usage();
}
