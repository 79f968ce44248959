#include "apps/runtime/overrides.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appmanifest/applies.h"
#include "content/enginebin/enginebin.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

std::string kindOf(const pluginwire::Applies& r) { return r.Kind.empty() ? "file" : r.Kind; }

void applyScalars(const AppliesDelta& d, pluginwire::Applies& r) {
  if (d.Kind) r.Kind = *d.Kind;
  if (d.Multi) r.Multi = *d.Multi;
  if (d.Min) r.Min = *d.Min;
  if (d.Max) r.Max = *d.Max;
}

// The entries of a that b lacks, both normalised.
std::vector<std::string> minus(Normaliser norm, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Union(norm, b, {&a});
}

// Kind, multi, min and max of changed where they differ from base.
bool recordScalars(AppliesDelta& d, const pluginwire::Applies& base, const pluginwire::Applies& changed) {
  bool any = false;
  if (kindOf(changed) != kindOf(base)) {
    d.Kind = kindOf(changed);
    any = true;
  }
  if (changed.Multi != base.Multi) {
    d.Multi = changed.Multi;
    any = true;
  }
  if (changed.Min != base.Min) {
    d.Min = changed.Min;
    any = true;
  }
  if (changed.Max != base.Max) {
    d.Max = changed.Max;
    any = true;
  }
  return any;
}

bool listsEmpty(const AppliesDelta& d) {
  return d.ExtAdd.empty() && d.ExtRemove.empty() && d.MimeAdd.empty() && d.MimeRemove.empty();
}

bool stringList(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

std::optional<AppliesDelta> decodeDelta(const nlohmann::json& j) {
  AppliesDelta d;
  auto field = [&](std::string_view key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* k = field("kind")) {
    if (!k->is_string()) return std::nullopt;
    d.Kind = k->get<std::string>();
  }
  if (const auto* m = field("multi")) {
    if (!m->is_boolean()) return std::nullopt;
    d.Multi = m->get<bool>();
  }
  for (auto [key, into] : {std::pair{"min", &d.Min}, std::pair{"max", &d.Max}}) {
    if (const auto* n = field(key)) {
      if (!n->is_number_integer()) return std::nullopt;
      *into = n->get<int64_t>();
    }
  }
  if (const auto* a = field("any_file")) {
    if (!a->is_boolean()) return std::nullopt;
    d.AnyFile = a->get<bool>();
  }
  if (!stringList(j, "ext_add", d.ExtAdd) || !stringList(j, "ext_remove", d.ExtRemove) ||
      !stringList(j, "mime_add", d.MimeAdd) || !stringList(j, "mime_remove", d.MimeRemove))
    return std::nullopt;
  return d;
}

std::optional<nlohmann::json> parsed(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool isDelta(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  auto v = j.find("v");
  return v != j.end() && v->is_number_integer() && v->get<int64_t>() == 2;
}

}  // namespace

std::string EncodeDelta(const AppliesDelta& d) {
  nlohmann::ordered_json j;
  j["v"] = 2;
  if (d.Kind) j["kind"] = *d.Kind;
  if (d.Multi) j["multi"] = *d.Multi;
  if (d.Min) j["min"] = *d.Min;
  if (d.Max) j["max"] = *d.Max;
  if (d.AnyFile) j["any_file"] = true;
  if (!d.ExtAdd.empty()) j["ext_add"] = d.ExtAdd;
  if (!d.ExtRemove.empty()) j["ext_remove"] = d.ExtRemove;
  if (!d.MimeAdd.empty()) j["mime_add"] = d.MimeAdd;
  if (!d.MimeRemove.empty()) j["mime_remove"] = d.MimeRemove;
  return j.dump();
}

bool IsDeltaJSON(std::string_view text) {
  auto j = parsed(text);
  return j && isDelta(*j);
}

std::string NormExt(std::string_view e) {
  e = base::TrimSpace(e);
  if (e.starts_with('.')) e.remove_prefix(1);
  return base::ToLower(e);
}

std::string NormMime(std::string_view m) { return base::ToLower(base::TrimSpace(m)); }

std::vector<std::string> Union(Normaliser norm, const std::vector<std::string>& exclude,
                               const std::vector<const std::vector<std::string>*>& lists) {
  std::set<std::string, std::less<>> skip;
  for (const std::string& e : exclude) skip.insert(norm(e));
  std::vector<std::string> out;
  for (const auto* list : lists) {
    if (list == nullptr) continue;
    for (const std::string& e : *list) {
      std::string n = norm(e);
      if (n.empty() || skip.contains(n)) continue;
      skip.insert(n);
      out.push_back(std::move(n));
    }
  }
  return out;
}

std::vector<std::string> EngineExtAll(const EngineTable& table) {
  std::vector<std::string> out;
  for (const auto& [engine, exts] : table) out.insert(out.end(), exts.begin(), exts.end());
  return out;
}

pluginwire::Applies EditorRule(const EngineTable& table, const AppliesDelta* delta, const pluginwire::Applies& rule) {
  pluginwire::Applies r = rule;
  r.Kind = kindOf(rule);
  std::vector<std::string> engines = EngineExtAll(table);
  r.Ext = Union(NormExt, {}, {&rule.Ext, &engines});
  r.Mime = Union(NormMime, {}, {&rule.Mime});
  if (delta != nullptr) {
    applyScalars(*delta, r);
    if (delta->AnyFile) {
      r.Ext.clear();
      r.Mime.clear();
    } else {
      std::vector<std::string> ext = r.Ext, mime = r.Mime;
      r.Ext = Union(NormExt, delta->ExtRemove, {&ext, &delta->ExtAdd});
      r.Mime = Union(NormMime, delta->MimeRemove, {&mime, &delta->MimeAdd});
    }
  }
  r.EngineExt.clear();
  return r;
}

std::optional<AppliesDelta> DeltaFrom(const EngineTable& table, const pluginwire::Applies& rule,
                                      const pluginwire::Applies& edited) {
  pluginwire::Applies e = EditorRule(table, nullptr, rule);
  AppliesDelta d;
  bool scalars = recordScalars(d, e, edited);
  if (edited.Ext.empty() && edited.Mime.empty() && (!e.Ext.empty() || !e.Mime.empty())) {
    d.AnyFile = true;
    return d;
  }
  d.ExtAdd = minus(NormExt, edited.Ext, e.Ext);
  d.ExtRemove = minus(NormExt, e.Ext, edited.Ext);
  d.MimeAdd = minus(NormMime, edited.Mime, e.Mime);
  d.MimeRemove = minus(NormMime, e.Mime, edited.Mime);
  if (!scalars && listsEmpty(d)) return std::nullopt;
  return d;
}

std::optional<AppliesDelta> LegacyDelta(const EngineTable& table, const pluginwire::Applies& rule,
                                        const pluginwire::Applies& old) {
  AppliesDelta d;
  bool scalars = recordScalars(d, rule, old);
  if (old.Ext.empty() && old.Mime.empty() && (!rule.Ext.empty() || !rule.Mime.empty())) {
    d.AnyFile = true;
    return d;
  }
  std::vector<std::string> engines = EngineExtAll(table);
  std::vector<std::string> shown = Union(NormExt, {}, {&rule.Ext, &engines});
  d.ExtAdd = minus(NormExt, old.Ext, shown);
  d.ExtRemove = minus(NormExt, rule.Ext, old.Ext);
  d.MimeAdd = minus(NormMime, old.Mime, rule.Mime);
  d.MimeRemove = minus(NormMime, rule.Mime, old.Mime);
  if (!scalars && listsEmpty(d)) return std::nullopt;
  return d;
}

std::optional<AppliesDelta> StoredDelta(std::string_view text, const pluginwire::Applies& rule) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto j = parsed(text);
  if (j && isDelta(*j)) return decodeDelta(*j);
  auto old = pluginwire::Decode<pluginwire::Applies>(text, pluginwire::Mode::kLenient);
  if (!old) return std::nullopt;
  return LegacyDelta(rule.EngineExt, rule, *old);
}

std::pair<pluginwire::Applies, bool> Resolve(const AppliesDelta& delta, const EngineTable& table,
                                             const UsableEngines& usable, const pluginwire::Applies& rule) {
  pluginwire::Applies r = rule;
  r.Kind = kindOf(rule);
  applyScalars(delta, r);
  r.EngineExt.clear();
  if (delta.AnyFile) {
    r.Ext.clear();
    r.Mime.clear();
    return {r, true};
  }
  std::vector<std::string> gained;
  for (const auto& [engine, exts] : table) {
    auto it = usable.find(engine);
    if (it != usable.end() && it->second) gained.insert(gained.end(), exts.begin(), exts.end());
  }
  r.Ext = Union(NormExt, delta.ExtRemove, {&rule.Ext, &delta.ExtAdd, &gained});
  r.Mime = Union(NormMime, delta.MimeRemove, {&rule.Mime, &delta.MimeAdd});
  bool matches = !r.Ext.empty() || !r.Mime.empty();
  if (!matches) {
    std::vector<std::string> engines = EngineExtAll(table);
    bool namedNone = Union(NormExt, {}, {&rule.Ext, &delta.ExtAdd, &engines}).empty() &&
                     Union(NormMime, {}, {&rule.Mime, &delta.MimeAdd}).empty();
    matches = namedNone;
  }
  return {r, matches};
}

nlohmann::ordered_json ToJSON(const GatedRule& g) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!g.Ext.empty()) j["ext"] = g.Ext;
  j["needs"] = {{"kind", g.Needs.Kind}, {"id", g.Needs.ID}, {"name", g.Needs.Name}};
  return j;
}

std::vector<GatedRule> GatedRules(const AppliesDelta* delta, const UsableEngines& usable, const EngineGrant& granted,
                                  const pluginwire::Applies& rule, const pluginwire::Applies& effective) {
  std::vector<GatedRule> out;
  for (const auto& [engine, exts] : rule.EngineExt) {
    auto it = usable.find(engine);
    if (it != usable.end() && it->second) continue;
    if (!granted || !granted(engine)) continue;
    UsableEngines with = usable;
    with[engine] = true;
    pluginwire::Applies h =
        delta != nullptr ? Resolve(*delta, rule.EngineExt, with, rule).first : appmanifest::WithEngineExt(with, rule);
    std::vector<std::string> gain = Union(NormExt, effective.Ext, {&h.Ext});
    if (gain.empty()) continue;
    bool office = enginebin::Canonical(engine) == "office";
    out.push_back(GatedRule{std::move(gain), Need{office ? "office" : "engine", engine, enginebin::DisplayName(engine)}});
  }
  return out;
}

nlohmann::ordered_json ToJSON(const OverrideRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["enabled"] = r.Enabled;
  j["admin_only"] = r.AdminOnly;
  j["applies"] = r.Applies ? pluginwire::ToJSON(*r.Applies) : nlohmann::ordered_json();
  return j;
}

base::Result<std::vector<OverrideRow>> ParseOverrideRows(const nlohmann::json& list) {
  if (!list.is_array()) return base::Fail(base::Error("actions: expected a list"));
  std::vector<OverrideRow> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& e = list[i];
    std::string where = "actions[" + std::to_string(i) + "]";
    if (!e.is_object()) return base::Fail(base::Error(where + ": expected an object"));
    OverrideRow r;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) return base::Fail(base::Error(where + ".id: expected a string"));
    r.ID = id->get<std::string>();
    for (auto [key, into] : {std::pair{"enabled", &r.Enabled}, std::pair{"admin_only", &r.AdminOnly}}) {
      auto f = e.find(key);
      if (f == e.end() || f->is_null()) continue;
      if (!f->is_boolean()) return base::Fail(base::Error(where + "." + key + ": expected true or false"));
      *into = f->get<bool>();
    }
    if (auto a = e.find("applies"); a != e.end() && !a->is_null()) {
      auto rule = pluginwire::FromJSON<pluginwire::Applies>(*a, pluginwire::Mode::kLenient);
      if (!rule) return base::Fail(base::Wrap(rule.error(), where + ".applies"));
      r.Applies = std::move(*rule);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavmo::runtime
