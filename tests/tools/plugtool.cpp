// Installs, upgrades and checks storage plug-in executables the way the
// server does, on a data folder whose server is stopped, until the
// administration does it: the tests then start the server on what it
// wrote.
//
//   plugtool install DATA NAME FILE [--sig SIGFILE] [--version V] [--sha256 HEX]
//   plugtool upgrade DATA ID FILE [--sig SIGFILE] [--version V]
//   plugtool check FILE [--name N]
//   plugtool install-url DATA NAME URL SHA256 [--sig SIGFILE] [--version V]
//   plugtool remote DATA NAME URL TOKEN
//   plugtool list DATA
//   plugtool get DATA ID
//   plugtool enable DATA ID on|off
//   plugtool restart DATA ID
//   plugtool remove DATA ID
//   plugtool source DATA ID TEXT
//   plugtool check-updates DATA
//   plugtool upgrade-source DATA ID [PIN]
//   plugtool install-source DATA NAME SOURCE [PIN]
//
// DATA holds the catalogue instance.sqlite (made by one start of the
// server) and the plug-in folder "plugins". SIGFILE holds the signature
// text (hex or Base64). TAVMO_PLUGIN_TRUSTED_KEYS (comma-separated) and
// TAVMO_PLUGIN_CONFORMANCE are read as the server reads them, and so are
// TAVMO_SECRET_KEY (remote plug-ins' tokens) and
// TAVMO_PLUGIN_LOOPBACK_SOURCES=1 (downloads from this machine). Builds a
// store signed pass the server's build gate: the app store client comes
// from the environment as the server's does (TAVMO_APP_STORE_URLS, ...,
// SSL_CERT_FILE).
// list prints one status a line; remove prints nothing. source, the
// upgrade and the install from a source print the status, check-updates
// the report; sources are read on TAVMO_APP_GITHUB_WEB_BASE when it is set.
//
// install and upgrade print the plug-in's status as JSON once its start
// settled; check prints the check's result as JSON. Exit 0 on success,
// 1 with the error on standard error (after the status, when there is
// one), 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storageplugin/check.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "offline_catalogue.h"
#include "offline_manager.h"
#include "content/appstore/buildgate.h"
#include "edge/config/config.h"
#include "server/app_store.h"
#include "server/plugin_updates.h"
#include "content/appmanifest/ranges.h"
#include "kit/version/version.h"

namespace {

using namespace tavmo;
using testtools::openManager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int usage() {
  std::fputs(
      "usage: plugtool install DATA NAME FILE [--sig SIGFILE] [--version V] [--sha256 HEX]\n"
      "       plugtool upgrade DATA ID FILE [--sig SIGFILE] [--version V]\n"
      "       plugtool check FILE [--name N]\n"
      "       plugtool install-url DATA NAME URL SHA256 [--sig SIGFILE] [--version V]\n"
      "       plugtool remote DATA NAME URL TOKEN\n"
      "       plugtool list DATA | get DATA ID | enable DATA ID on|off | restart DATA ID | remove DATA ID\n"
      "       plugtool source DATA ID TEXT | check-updates DATA | upgrade-source DATA ID [PIN]\n"
      "       plugtool install-source DATA NAME SOURCE [PIN]\n",
      stderr);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "plugtool: %s\n", msg.c_str());
  return 1;
}

struct args {
  std::vector<std::string> pos;
  std::string sig, version, sha256, name;
};

bool parse(int argc, char** argv, args& a) {
  for (int i = 2; i < argc; ++i) {
    std::string_view w = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (w == "--sig") {
      std::string file;
      if (!value(file)) return false;
      auto text = base::ReadFile(file);
      if (!text) return false;
      a.sig = std::string(base::TrimSpace(*text));
    } else if (w == "--version") {
      if (!value(a.version)) return false;
    } else if (w == "--sha256") {
      if (!value(a.sha256)) return false;
    } else if (w == "--name") {
      if (!value(a.name)) return false;
    } else if (w.starts_with("--")) {
      return false;
    } else {
      a.pos.emplace_back(w);
    }
  }
  return true;
}

void printStatus(const storageplugin::Status& s) {
  nlohmann::ordered_json j = s;
  std::cout << j.dump() << "\n";
  std::cout.flush();
}

// Waits for the entry's start to settle.
storageplugin::Status settled(storageplugin::Manager& m, int64_t id) {
  auto e = m.entryFor(base::Background(), id).value();
  auto end = std::chrono::steady_clock::now() + 45s;
  for (;;) {
    storageplugin::Status s = m.statusOf(base::Background(), e);
    if (s.State != storageplugin::kStateStarting || std::chrono::steady_clock::now() >= end) return s;
    std::this_thread::sleep_for(50ms);
  }
}

int install(const args& a) {
  if (a.pos.size() != 3) return usage();
  base::Context ctx = base::Background();
  auto m = openManager(ctx, a.pos[0]);
  if (!m) return fail(m.error().message());
  auto f = base::File::Open(a.pos[2]);
  if (!f) return fail(f.error().message());
  auto s = (*m)->install(ctx, a.pos[1], fs::path(a.pos[2]).filename().string(), **f, a.sig, a.sha256, a.version, "");
  if (!s) return fail(s.error().message());
  storageplugin::Status now = settled(**m, s->Plugin.ID);
  printStatus(now);
  (*m)->Shutdown();
  return 0;
}

int upgrade(const args& a) {
  if (a.pos.size() != 3) return usage();
  int64_t id = 0;
  try {
    id = std::stoll(a.pos[1]);
  } catch (...) {
    return usage();
  }
  base::Context ctx = base::Background();
  auto m = openManager(ctx, a.pos[0]);
  if (!m) return fail(m.error().message());
  auto f = base::File::Open(a.pos[2]);
  if (!f) return fail(f.error().message());
  auto [s, st] = (*m)->UpgradeVersion(ctx, id, a.pos[2], **f, a.sig, a.version);
  if (s) printStatus(settled(**m, id));
  (*m)->Shutdown();
  if (!st) return fail(st.error().message());
  return 0;
}

int check(const args& a) {
  if (a.pos.size() != 1) return usage();
  std::string name = a.name.empty() ? "plugin" : a.name;
  if (!storageplugin::validName(name)) name = "plugin";
  fs::path work = base::MakeTestDir("plugtool-check");
  storageplugin::CheckResult r =
      storageplugin::CheckBinary(base::Background(), fs::absolute(a.pos[0]).string(), work.string(), name,
                                 std::nullopt, nullptr, base::Duration::zero());
  std::error_code ec;
  fs::remove_all(work, ec);
  nlohmann::ordered_json j = r;
  std::cout << j.dump() << "\n";
  return r.OK ? 0 : 1;
}

int installURL(const args& a) {
  if (a.pos.size() != 4) return usage();
  base::Context ctx = base::Background();
  auto m = openManager(ctx, a.pos[0]);
  if (!m) return fail(m.error().message());
  auto s = (*m)->InstallFromURLVersion(ctx, a.pos[1], a.pos[2], a.pos[3], a.sig, a.version);
  if (!s) return fail(s.error().message());
  printStatus(settled(**m, s->Plugin.ID));
  (*m)->Shutdown();
  return 0;
}

int remote(const args& a) {
  if (a.pos.size() != 4) return usage();
  base::Context ctx = base::Background();
  auto m = openManager(ctx, a.pos[0]);
  if (!m) return fail(m.error().message());
  auto s = (*m)->InstallRemote(ctx, a.pos[1], a.pos[2], crypto::Secret(a.pos[3]));
  if (!s) return fail(s.error().message());
  printStatus(*s);
  (*m)->Shutdown();
  return 0;
}

// list, get, enable, restart and remove: the manager loaded as the server
// loads it (enabled plug-ins started, waited for up to 10 s), then the one
// operation.
int admin(std::string_view cmd, const args& a) {
  size_t want = cmd == "list" ? 1 : cmd == "enable" ? 3 : 2;
  if (a.pos.size() != want) return usage();
  int64_t id = 0;
  if (want > 1) {
    try {
      id = std::stoll(a.pos[1]);
    } catch (...) {
      return usage();
    }
  }
  if (cmd == "enable" && a.pos[2] != "on" && a.pos[2] != "off") return usage();
  base::Context ctx = base::Background();
  auto m = openManager(ctx, a.pos[0]);
  if (!m) return fail(m.error().message());
  if (auto st = (*m)->Load(ctx); !st) return fail(st.error().message());
  (*m)->WaitReady(10s);
  int rc = 0;
  auto answer = [&](const base::Result<storageplugin::Status>& s, bool wait) {
    if (!s) {
      rc = fail(s.error().message());
      return;
    }
    printStatus(wait ? settled(**m, s->Plugin.ID) : *s);
  };
  if (cmd == "list") {
    auto all = (*m)->List(ctx);
    if (!all) {
      rc = fail(all.error().message());
    } else {
      for (const auto& s : *all) printStatus(s);
    }
  } else if (cmd == "get") {
    answer((*m)->Get(ctx, id), false);
  } else if (cmd == "enable") {
    answer((*m)->SetEnabled(ctx, id, a.pos[2] == "on"), true);
  } else if (cmd == "restart") {
    answer((*m)->Restart(ctx, id), true);
  } else if (auto st = (*m)->Remove(ctx, id); !st) {
    rc = fail(st.error().message());
  }
  (*m)->Shutdown();
  return rc;
}

// source, check-updates, upgrade-source and install-source: the manager
// loaded as the server loads it, then the one operation.
int sources(std::string_view cmd, const args& a) {
  size_t lo = cmd == "check-updates" ? 1 : cmd == "upgrade-source" ? 2 : 3;
  size_t hi = cmd == "check-updates" ? 1 : cmd == "source" ? 3 : lo + 1;
  if (a.pos.size() < lo || a.pos.size() > hi) return usage();
  int64_t id = 0;
  if (cmd == "source" || cmd == "upgrade-source") {
    try {
      id = std::stoll(a.pos[1]);
    } catch (...) {
      return usage();
    }
  }
  base::Context ctx = base::Background();
  auto m = openManager(ctx, a.pos[0]);
  if (!m) return fail(m.error().message());
  if (auto st = (*m)->Load(ctx); !st) return fail(st.error().message());
  (*m)->WaitReady(10s);
  int rc = 0;
  auto answer = [&](const std::optional<storageplugin::Status>& s, const base::Status& st) {
    if (s) printStatus(*s);
    if (!st) rc = fail(st.error().message());
  };
  if (cmd == "source") {
    auto [s, st] = (*m)->SetSource(ctx, id, a.pos[2]);
    answer(s, st);
  } else if (cmd == "check-updates") {
    auto r = (*m)->CheckUpdates(ctx);
    if (r) {
      nlohmann::ordered_json j = {{"checked", r->Checked}, {"available", r->Available}, {"failed", r->Failed}};
      std::cout << j.dump() << "\n";
    } else {
      rc = fail(r.error().message());
    }
  } else if (cmd == "upgrade-source") {
    auto [s, st] = (*m)->UpgradeFromSourcePinned(ctx, id, a.pos.size() > 2 ? a.pos[2] : "");
    answer(s ? std::optional(settled(**m, id)) : std::nullopt, st);
  } else {
    auto s = (*m)->InstallFromSourcePinned(ctx, a.pos[1], a.pos[2], a.pos.size() > 3 ? a.pos[3] : "");
    if (s) {
      printStatus(settled(**m, s->Plugin.ID));
    } else {
      rc = fail(s.error().message());
    }
  }
  (*m)->Shutdown();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  args a;
  if (!parse(argc, argv, a)) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "install") return install(a);
  if (cmd == "upgrade") return upgrade(a);
  if (cmd == "check") return check(a);
  if (cmd == "install-url") return installURL(a);
  if (cmd == "remote") return remote(a);
  if (cmd == "list" || cmd == "get" || cmd == "enable" || cmd == "restart" || cmd == "remove") return admin(cmd, a);
  if (cmd == "source" || cmd == "check-updates" || cmd == "upgrade-source" || cmd == "install-source") {
    return sources(cmd, a);
  }
  return usage();
}
