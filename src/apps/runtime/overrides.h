// Administrators' overrides of an app's actions: each action may be
// switched off, kept for administrators, and given another applies rule.
// A changed rule is stored as a delta against the manifest's own rule
// (version 2: kind, multi, min, max, any_file and the extensions and media
// types added and removed), so that a later version of the app still
// brings its own changes to the rule unless the administrator removed
// them. Rows of older servers hold a whole rule; they are read as the
// delta they amount to and rewritten as one at start.
//
// A rule may list extensions per host engine (engine_ext): they count only
// while that engine is usable (available now and granted to the app). The
// override editor shows every engine's extensions; a gated rule tells
// administrators what an action would gain once a granted engine becomes
// available.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "kit/pluginwire/manifest.h"

namespace tavmo::runtime {

// The difference an administrator made to an action's applies rule.
struct AppliesDelta {
  std::optional<std::string> Kind;
  std::optional<bool> Multi;
  std::optional<int64_t> Min, Max;
  // Any item of the kind: no extensions and no media types.
  bool AnyFile = false;
  std::vector<std::string> ExtAdd, ExtRemove, MimeAdd, MimeRemove;

  bool operator==(const AppliesDelta&) const = default;
};

// An action's engine table: its manifest rule's engine_ext.
using EngineTable = std::map<std::string, std::vector<std::string>>;
// Engine names and aliases to whether the app may use them now.
using UsableEngines = std::map<std::string, bool>;
// Whether the app is granted an engine.
using EngineGrant = std::function<bool(std::string_view engine)>;

// {"v":2, then kind, multi, min, max when recorded, any_file when set, and
// the four lists when not empty}.
std::string EncodeDelta(const AppliesDelta& d);
// Whether a stored text is an object whose "v" is the integer 2.
bool IsDeltaJSON(std::string_view text);

// Trimmed, one leading "." dropped, lower case.
std::string NormExt(std::string_view e);
// Trimmed, lower case.
std::string NormMime(std::string_view m);
using Normaliser = std::string (*)(std::string_view);
// The normalised entries of the lists in order of first appearance,
// without empty ones, repeats and those of exclude.
std::vector<std::string> Union(Normaliser norm, const std::vector<std::string>& exclude,
                               const std::vector<const std::vector<std::string>*>& lists);
// Every engine's extensions, engines in name order, as written.
std::vector<std::string> EngineExtAll(const EngineTable& table);

// The rule as the override editor shows it: the manifest's extensions with
// every engine's, the delta applied, no engine_ext.
pluginwire::Applies EditorRule(const EngineTable& table, const AppliesDelta* delta, const pluginwire::Applies& rule);
// The delta of a rule edited in the editor form; none when it changes
// nothing.
std::optional<AppliesDelta> DeltaFrom(const EngineTable& table, const pluginwire::Applies& rule,
                                      const pluginwire::Applies& edited);
// The delta an older whole rule amounts to: it never listed engine
// extensions, so their absence removes nothing.
std::optional<AppliesDelta> LegacyDelta(const EngineTable& table, const pluginwire::Applies& rule,
                                        const pluginwire::Applies& old);
// The delta of a stored text: none when blank or unreadable; an older
// whole rule converted.
std::optional<AppliesDelta> StoredDelta(std::string_view text, const pluginwire::Applies& rule);
// The rule a delta makes of the manifest's rule with the usable engines'
// extensions, and whether it still matches something (false: the delta
// removed all the rule could match now).
std::pair<pluginwire::Applies, bool> Resolve(const AppliesDelta& delta, const EngineTable& table,
                                             const UsableEngines& usable, const pluginwire::Applies& rule);

// What an action would gain once an engine becomes usable.
struct Need {
  std::string Kind;  // "office" for the office engine, else "engine"
  std::string ID;    // the engine as the rule writes it
  std::string Name;  // its name for people
};
struct GatedRule {
  std::vector<std::string> Ext;
  Need Needs;

  bool operator==(const GatedRule& o) const {
    return Ext == o.Ext && Needs.Kind == o.Needs.Kind && Needs.ID == o.Needs.ID && Needs.Name == o.Needs.Name;
  }
};
// ext (left out when empty), needs {kind, id, name}.
nlohmann::ordered_json ToJSON(const GatedRule& g);
// One gated rule per engine of the rule's table (name order) that is
// granted but not usable and would add extensions to the effective rule.
std::vector<GatedRule> GatedRules(const AppliesDelta* delta, const UsableEngines& usable, const EngineGrant& granted,
                                  const pluginwire::Applies& rule, const pluginwire::Applies& effective);

// One manifest action as it applies now: the administrator's flags and
// rule applied, the usable engines' extensions added, and what waits for
// an engine.
struct EffectiveAction {
  pluginwire::Action Action;
  pluginwire::Applies Applies;
  bool Enabled = true;
  bool AdminOnly = false;
  std::vector<GatedRule> Gated;
};

// An override as the administration reads and sends it: the action, its
// flags and the rule in the editor's form (none: the manifest's own).
struct OverrideRow {
  std::string ID;
  bool Enabled = true;
  bool AdminOnly = false;
  std::optional<pluginwire::Applies> Applies;
};
// id, enabled, admin_only, applies (null for none).
nlohmann::ordered_json ToJSON(const OverrideRow& r);
// A list of override rows as sent ("applies" null or absent for none);
// the first fault as "actions[i]: ...".
base::Result<std::vector<OverrideRow>> ParseOverrideRows(const nlohmann::json& list);

}  // namespace tavmo::runtime
