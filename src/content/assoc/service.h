// The file association service: for a capability and a file, the handlers
// that serve it in the order they are asked (its chain), the
// administrator's rules that reorder or switch off handlers per kind
// (checked, stored in the catalogue, cached for 10 seconds), removing a
// removed app from every rule, the administration's list of kinds, and
// where the handlers of an app being installed land.
//
// One Service is shared by every request task. The sources and tests are
// replaced whole under a reader-writer lock and called after it is let go;
// the rule cache is an immutable map replaced whole, so a reader keeps
// the map it got. Callers holding no service use the free functions at
// the end, which answer as if nothing were installed or stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/assoc/assoc.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::assoc {

// Where the installed apps' viewers and thumbnail drawers come from (the
// app registry).
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<AppHandler> OpenHandlers() const = 0;
  virtual std::vector<AppHandler> ThumbnailHandlers() const = 0;
};

// Where the apps that bring an office engine come from; a Source that also
// is one serves the engine capability.
class EngineSource {
 public:
  virtual ~EngineSource() = default;
  virtual std::vector<AppHandler> EngineHandlers() const = 0;
};

// Whether a handler serves a file of that name (or path) and media type.
using FileTest = std::function<bool(std::string_view path, std::string_view mime)>;
using FlagTest = std::function<bool()>;
using Clock = std::function<base::Time()>;

// Rules by capability ("open", "thumbnail", "engine"), then kind.
using RuleMap = std::map<std::string, std::map<std::string, Rule>, std::less<>>;

// How long a loaded rule cache is used before the catalogue is read again.
inline constexpr base::Duration kRulesTTL = std::chrono::seconds(10);

class Service {
 public:
  // store may be null (rules are then never stored); now must be set.
  Service(std::shared_ptr<db::Store> store, Clock now);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaced under the write lock; may be called while the service is in
  // use. A source that is also an EngineSource serves engines too.
  void SetSource(std::shared_ptr<const Source> src);
  // A source of engine apps alone (replaces the engine part only).
  void SetEngineSource(std::shared_ptr<const EngineSource> src);
  void SetBuiltinThumb(FileTest t);
  void SetOnlyOfficeThumb(FileTest t);
  void SetOnlyOfficeOpen(FileTest t);
  void SetOnlyOfficeEngine(FlagTest t);

  // The tests; false when none is set. OnlyOfficeOpen is false for kinds
  // outside OnlyOfficeOpenExts.
  bool BuiltinThumb(std::string_view path, std::string_view mime) const;
  bool OnlyOfficeThumb(std::string_view path, std::string_view mime) const;
  bool OnlyOfficeOpen(std::string_view path, std::string_view mime) const;

  // The default handlers of a file before any rule.
  std::vector<Handler> Available(std::string_view capability, std::string_view path, std::string_view mime) const;
  // The file's chain: the defaults with the kind's rule applied.
  assoc::Chain Chain(const base::Context& ctx, std::string_view capability, std::string_view path,
                     std::string_view mime) const;
  // The chain of an engine kind ("office").
  assoc::Chain EngineChain(const base::Context& ctx, std::string_view kind) const;
  // A copy of the stored rule; none for an empty kind.
  std::optional<assoc::Rule> Rule(const base::Context& ctx, std::string_view capability, std::string_view kind) const;
  std::map<std::string, assoc::Rule> Rules(const base::Context& ctx, std::string_view capability) const;
  // False only when the open rule of the path's kind switches the id off.
  bool OpenAllowed(const base::Context& ctx, std::string_view path, std::string_view id) const;

  // The refusal (an ErrInvalid payload) of a rule, or none.
  base::Status Check(std::string_view capability, std::string_view kind, std::span<const std::string> order,
                     std::span<const std::string> off) const;
  // Checks, cleans and stores a rule; the stored rule. Changes show at
  // once in this process, within 10 s in others sharing the catalogue.
  base::Result<assoc::Rule> Put(const base::Context& ctx, std::string_view capability, std::string_view kind,
                                std::span<const std::string> order, std::span<const std::string> off,
                                std::optional<int64_t> by);
  // Deletes a rule; whether there was one.
  base::Result<bool> Reset(const base::Context& ctx, std::string_view capability, std::string_view kind);
  // Removes the app's ids from every rule of every capability; a rule left
  // empty is deleted. Stops at the first store failure.
  base::Status PruneApp(const base::Context& ctx, std::string_view app);
  // Drops the rule cache; the next reader loads again.
  void Forget();
  // The kinds the administration lists, sorted.
  std::vector<Kind> Kinds(const base::Context& ctx) const;

  // The review of an app version being installed: every kind its handlers
  // would serve, what serves it today and where it would land.
  std::vector<InstallKind> InstallKinds(const base::Context& ctx, std::span<const AppHandler> open,
                                        std::span<const AppHandler> thumbnail) const;
  // Stores the kind's current chain as its rule with the handler moved
  // first, last or off.
  base::Status Place(const base::Context& ctx, std::string_view capability, std::string_view kind,
                     std::string_view id, std::string_view place, std::optional<int64_t> by);
  // Applies an app's placements in turn; the ones that failed. added:
  // the HandledKinds keys the version adds (none: every kind).
  std::vector<PlaceFailure> PlaceForAppFailures(const base::Context& ctx, std::string_view app,
                                                std::span<const Placement> placements,
                                                const std::set<std::string>* added, std::optional<int64_t> by);

 private:
  struct tests {
    std::shared_ptr<const Source> src;
    std::shared_ptr<const EngineSource> eng;
    FileTest builtinThumb, ooThumb, ooOpen;
    FlagTest ooEngine;
  };
  tests copyTests() const;
  std::vector<Handler> appHandlers(std::string_view capability, std::string_view kind, std::string_view mime) const;
  std::vector<AppHandler> sortedApps(std::string_view capability) const;
  std::vector<Handler> defaultsWith(std::string_view capability, std::string_view path, std::string_view mime,
                                    std::vector<Handler> apps) const;
  assoc::Place defaultPlace(const base::Context& ctx, std::string_view capability, std::string_view kind,
                     const AppHandler& h, const std::vector<AppHandler>& installed) const;
  std::shared_ptr<const RuleMap> load(const base::Context& ctx) const;

  const std::shared_ptr<db::Store> store_;
  const Clock now_;
  mutable std::shared_mutex mu_;
  tests tests_;
  mutable std::mutex rulesMu_;
  mutable std::shared_ptr<const RuleMap> rules_;
  mutable base::Time loaded_{};
};

// An ErrInvalid as the error that carries it (its text is the message).
base::Error Refused(std::string say, std::string message, std::map<std::string, std::string> params);

// The answers of a service that may be absent: with none, nothing is
// installed or stored (empty chains, no rule, allowed, false, no error,
// no failures).
assoc::Chain ChainOf(const Service* s, const base::Context& ctx, std::string_view capability, std::string_view path,
                     std::string_view mime);
assoc::Chain EngineChainOf(const Service* s, const base::Context& ctx, std::string_view kind);
std::optional<Rule> RuleOf(const Service* s, const base::Context& ctx, std::string_view capability,
                           std::string_view kind);
std::map<std::string, Rule> RulesOf(const Service* s, const base::Context& ctx, std::string_view capability);
bool OpenAllowed(const Service* s, const base::Context& ctx, std::string_view path, std::string_view id);
bool BuiltinThumb(const Service* s, std::string_view path, std::string_view mime);
bool OnlyOfficeThumb(const Service* s, std::string_view path, std::string_view mime);
bool OnlyOfficeOpen(const Service* s, std::string_view path, std::string_view mime);
base::Status PruneApp(Service* s, const base::Context& ctx, std::string_view app);
std::vector<PlaceFailure> PlaceForAppFailures(Service* s, const base::Context& ctx, std::string_view app,
                                              std::span<const Placement> placements,
                                              const std::set<std::string>* added, std::optional<int64_t> by);
// Each failure as "<capability> .<kind>: <message>".
std::vector<std::string> PlaceForApp(Service* s, const base::Context& ctx, std::string_view app,
                                     std::span<const Placement> placements, const std::set<std::string>* added,
                                     std::optional<int64_t> by);

}  // namespace tavmo::assoc
