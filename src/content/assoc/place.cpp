// Where the handlers of an app being installed land: the review's kinds
// with their default places, and the administrator's choices applied as
// rules.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/assoc/service.h"
#include "kit/filekind/filekind.h"

namespace tavmo::assoc {

namespace {

std::vector<std::string> idsWithout(const std::vector<Handler>& list, std::string_view id) {
  std::vector<std::string> out;
  for (const Handler& h : list)
    if (h.ID != id) out.push_back(h.ID);
  return out;
}

}  // namespace

assoc::Place Service::defaultPlace(const base::Context& ctx, std::string_view capability, std::string_view kind,
                                   const AppHandler& h, const std::vector<AppHandler>& installed) const {
  std::string mime = MimeOf(kind);
  // The new handler replaces an installed one of its id (an upgrade).
  std::vector<AppHandler> apps{h};
  for (const AppHandler& other : installed)
    if (other.ID != h.ID && other.Matches(kind, mime)) apps.push_back(other);
  std::stable_sort(apps.begin(), apps.end(), [](const AppHandler& a, const AppHandler& b) { return a.App < b.App; });
  std::vector<Handler> plain(apps.begin(), apps.end());
  std::vector<Handler> defaults = defaultsWith(capability, "file." + std::string(kind), mime, std::move(plain));
  std::optional<assoc::Rule> rule = Rule(ctx, capability, kind);
  OnOff applied = Apply(defaults, rule ? &*rule : nullptr);
  if (!applied.On.empty() && applied.On.front().ID == h.ID) return std::string(kFirst);
  return std::string(kLast);
}

std::vector<InstallKind> Service::InstallKinds(const base::Context& ctx, std::span<const AppHandler> open,
                                               std::span<const AppHandler> thumbnail) const {
  std::vector<InstallKind> out;
  for (auto [cap, handlers] : {std::pair{kOpen, open}, std::pair{kThumbnail, thumbnail}}) {
    std::vector<AppHandler> installed = sortedApps(cap);
    for (const AppHandler& h : handlers) {
      for (const std::string& kind : KindsOf(h)) {
        std::string mime = MimeOf(kind);
        assoc::Chain now = Chain(ctx, cap, "file." + kind, mime);
        out.push_back(InstallKind{std::string(cap), kind, mime, static_cast<const Handler&>(h), std::move(now.On),
                                  defaultPlace(ctx, cap, kind, h, installed)});
      }
    }
  }
  return out;
}

base::Status Service::Place(const base::Context& ctx, std::string_view capability, std::string_view kind,
                            std::string_view id, std::string_view place, std::optional<int64_t> by) {
  if (!KnownCapability(capability) || !filekind::ValidKind(kind) || !ValidID(capability, id)) {
    std::string what = fmt::format("{} .{} {}", capability, kind, id);
    return base::Fail(Refused("placement", fmt::format("placement {} is not well formed", what),
                                   {{"placement", what}}));
  }
  assoc::Chain now = Chain(ctx, capability, "file." + std::string(kind), MimeOf(kind));
  std::vector<std::string> on = idsWithout(now.On, id), off = idsWithout(now.Off, id);
  std::vector<std::string> order;
  if (place == kFirst) {
    order.emplace_back(id);
    order.insert(order.end(), on.begin(), on.end());
  } else if (place == kLast) {
    order = std::move(on);
    order.emplace_back(id);
  } else if (place == kPlaceOff) {
    order = std::move(on);
    off.emplace_back(id);
  } else {
    return base::Fail(Refused("place", fmt::format("place {} must be first, last or off", base::Quote(place)),
                                   {{"place", std::string(place)}}));
  }
  TRY(Put(ctx, capability, kind, order, off, by));
  return base::Ok();
}

std::vector<PlaceFailure> Service::PlaceForAppFailures(const base::Context& ctx, std::string_view app,
                                                       std::span<const Placement> placements,
                                                       const std::set<std::string>* added,
                                                       std::optional<int64_t> by) {
  std::vector<PlaceFailure> out;
  for (const Placement& p : placements) {
    PlaceFailure f{p.Capability, p.Ext, p.Handler, "", {}, ""};
    if (AppOf(p.Handler) != app) {
      f.Say = "place_not_own";
      f.Message = p.Handler + " is not this app's";
    } else if (added && !added->contains(HandledKey(p.Capability, p.Ext))) {
      f.Say = "place_not_new";
      f.Message = "not a kind this version adds; its order stays as it is";
    } else if (auto st = Place(ctx, p.Capability, p.Ext, p.Handler, p.Place, by); !st) {
      f.Say = "place_failed";
      f.Message = st.error().message();
      if (const ErrInvalid* e = base::As<ErrInvalid>(st.error()); e && !e->Say.empty()) {
        f.Say = "rule_" + e->Say;
        f.Params = e->Params;
      }
    } else {
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<PlaceFailure> PlaceForAppFailures(Service* s, const base::Context& ctx, std::string_view app,
                                              std::span<const Placement> placements,
                                              const std::set<std::string>* added, std::optional<int64_t> by) {
  if (!s || placements.empty()) return {};
  return s->PlaceForAppFailures(ctx, app, placements, added, by);
}

std::vector<std::string> PlaceForApp(Service* s, const base::Context& ctx, std::string_view app,
                                     std::span<const Placement> placements, const std::set<std::string>* added,
                                     std::optional<int64_t> by) {
  std::vector<std::string> out;
  for (const PlaceFailure& f : PlaceForAppFailures(s, ctx, app, placements, added, by))
    out.push_back(f.Capability + " ." + f.Ext + ": " + f.Message);
  return out;
}

}  // namespace tavmo::assoc
