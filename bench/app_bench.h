// What the app benches share: a runtime over an app plug-in folder in a
// temporary folder, one guest compiled for an app of that name holding the
// given permissions, and the app as calls see it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "content/appmanifest/manifest.h"

namespace tavmo::bench {

// Ends the bench with the reason.
[[noreturn]] inline void AppBenchFail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct BenchApp {
  runtime::RuntimePtr rt;
  runtime::CompiledPtr compiled;
  std::shared_ptr<runtime::AppHost> app;
};

// Ends the bench with the reason when the app cannot be set up.
inline BenchApp OpenBenchApp(const base::Context& ctx, const std::filesystem::path& tmp,
                             const std::filesystem::path& module, const std::string& name,
                             std::vector<std::string> perms) {
  auto fail = AppBenchFail;
  auto folders = runtime::PrepareAppFolder((tmp / "app-plugins").string());
  if (!folders) fail(folders.error().message());
  runtime::Options opt;
  opt.CacheDir = folders->Cache;
  opt.SpoolDir = folders->Spool;
  auto rt = runtime::Runtime::New(std::move(opt));
  if (!rt) fail(rt.error().message());
  appmanifest::Manifest m;
  m.ManifestVersion = 1;
  m.Name = name;
  m.Version = "1.0.0";
  m.Perms = std::move(perms);
  auto compiled = (*rt)->Compile(ctx, module.string(), "", m, nullptr);
  if (!compiled) fail(compiled.error().message());
  auto app = std::make_shared<runtime::AppHost>();
  app->Name = name;
  app->Manifest = m;
  app->Grants = appmanifest::Grants(m.Perms);
  return BenchApp{*rt, *compiled, app};
}

}  // namespace tavmo::bench
