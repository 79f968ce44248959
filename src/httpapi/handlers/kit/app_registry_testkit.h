// Tests only: an app registry that holds nothing (no route is answered, no
// page, shortener or plug-in is known), for test doubles to derive from and
// answer what their case needs. It keeps no state, so it is as safe for
// concurrent use as the overrides a test adds.
#pragma once

#include "httpapi/handlers/kit/app_registry.h"

namespace tavmo::handlers::kit::test {

struct EmptyRegistry : AppRegistry {
  void WakeSoon(const base::Context&, int64_t, std::string_view) override {}
  base::Result<RouteOutput> Route(const base::Context&, std::string_view, std::string_view, int64_t,
                                  const RouteInput&) override {
    return base::Fail(base::Error(kErrRouteNotAnswered));
  }
  std::optional<int64_t> TenantKey(int64_t) override { return std::nullopt; }
  std::optional<Text> PageTitle(const base::Context&, const model::Share&) override { return std::nullopt; }
  base::Result<AppPage> LoadPage(const base::Context&, std::string_view) override {
    return base::Fail(base::Error(kErrPageNotFound));
  }
  base::Result<Surface> PageEvent(const base::Context&, const AppPage&, std::string_view,
                                  const ViewEventInput&) override {
    return base::Fail(base::Error("no plug-in").WithPayload(CallError{"unsupported", "no plug-in"}));
  }
  std::optional<PageAnchor> PageAnchorOf(const base::Context&, const model::Share&) override { return std::nullopt; }
  bool LinkHolds(const base::Context&, const model::Share&, int64_t, std::string_view) override { return false; }
  base::Result<ResolvedAction> ResolveAction(const base::Context&, std::string_view, std::string_view, bool) override {
    return base::Fail(base::Error("no plug-in").WithPayload(CallError{"unsupported", "no plug-in"}));
  }
  base::Result<PageFileOf> PageFile(const base::Context&, const model::Share&, std::string_view) override {
    return base::Fail(base::Error(kErrPageNotFound));
  }
  std::optional<Shortener> ShortenerApp(const base::Context&) override { return std::nullopt; }
  base::Result<ShortenOutput> Shorten(const base::Context&, const model::User&, std::string_view, std::string_view,
                                      const ShortenInput&) override {
    return base::Fail(base::Error(kErrRouteNotAnswered));
  }
};

}  // namespace tavmo::handlers::kit::test
