#include "content/appmanifest/applies.h"

#include <algorithm>

#include "base/strings.h"
#include "content/enginebin/enginebin.h"

namespace tavmo::appmanifest {
namespace {

std::string normalExt(std::string_view e) {
  e = base::TrimSpace(e);
  if (e.starts_with('.')) e.remove_prefix(1);
  return base::ToLower(e);
}

bool knownEngine(std::string_view name) {
  std::vector<std::string> names = enginebin::Names();
  return std::find(names.begin(), names.end(), enginebin::Canonical(name)) != names.end();
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Status checkStateKeys(std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string k(base::TrimSpace(keys[i]));
    if (k.empty() || k.size() > 64 || k.find_first_of(": \t\n") != std::string::npos) {
      return base::Fail(
          fmt::format("applies.state[{}] {} must be a bare key (no colon, no spaces, at most 64 chars)", i, base::Quote(k)));
    }
    if (k.find('@') != std::string::npos) {
      bool personal = k.size() > 3 && k.ends_with("@me") && k.find('@') == k.size() - 3;
      if (!personal) {
        return base::Fail(fmt::format("applies.state[{}] {}: a personal key is named `<key>@me`", i, base::Quote(k)));
      }
    }
    keys[i] = std::move(k);
  }
  return base::Ok();
}

bool mimeMatches(const std::vector<std::string>& rules, std::string_view mime) {
  for (const std::string& m : rules) {
    if (m == mime) return true;
    if (m.ends_with("/*") && mime.starts_with(std::string_view(m).substr(0, m.size() - 1))) return true;
  }
  return false;
}

}  // namespace

base::Status ValidateApplies(pluginwire::Applies& r) {
  if (r.Kind.empty()) r.Kind = "file";
  if (r.Kind != "file" && r.Kind != "dir" && r.Kind != "any") {
    return base::Fail("applies.kind " + base::Quote(r.Kind) + " must be file, dir or any");
  }
  for (size_t i = 0; i < r.Ext.size(); ++i) {
    r.Ext[i] = normalExt(r.Ext[i]);
    if (r.Ext[i].empty()) return base::Fail(fmt::format("applies.ext[{}] is empty", i));
  }
  for (size_t i = 0; i < r.Mime.size(); ++i) {
    r.Mime[i] = base::ToLower(base::TrimSpace(r.Mime[i]));
    if (r.Mime[i].empty()) return base::Fail(fmt::format("applies.mime[{}] is empty", i));
  }
  if (r.Min < 0 || r.Max < 0 || (r.Max != 0 && r.Max < r.Min)) return base::Fail("applies.min/max are inconsistent");
  TRY(checkStateKeys(r.State));
  TRY(checkStateKeys(r.NoState));
  if (r.Max > 1 && !r.Multi) return base::Fail("applies.max > 1 needs multi: true");
  if (!r.EngineExt.empty() && r.Ext.empty() && r.Mime.empty()) {
    return base::Fail("applies.engine_ext needs a non-empty ext or mime list to add to");
  }
  for (auto& [engine, exts] : r.EngineExt) {
    if (!knownEngine(engine)) {
      return base::Fail(fmt::format("applies.engine_ext: unknown engine {} (known: {})", base::Quote(engine),
                                    base::Join(enginebin::Names(), ", ")));
    }
    for (size_t i = 0; i < exts.size(); ++i) {
      exts[i] = normalExt(exts[i]);
      if (exts[i].empty()) return base::Fail(fmt::format("applies.engine_ext[{}][{}] is empty", engine, i));
    }
  }
  return base::Ok();
}

std::vector<std::string> PersonalStateKeys(const std::vector<std::string>& rows, std::string_view app, int64_t user_id) {
  std::vector<std::string> out;
  const std::string prefix = std::string(app) + ":";
  const std::string me = std::to_string(user_id);
  for (const std::string& row : rows) {
    if (!row.starts_with(prefix)) continue;
    std::string key = row.substr(prefix.size());
    size_t at = key.rfind('@');
    std::string_view after = at == std::string::npos ? std::string_view() : std::string_view(key).substr(at + 1);
    bool personal = !after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos;
    if (!personal) {
      out.push_back(std::move(key));
    } else if (user_id > 0 && after == me) {
      out.push_back(key.substr(0, at) + "@me");
    }
  }
  return out;
}

bool Matches(const std::vector<Item>& items, const pluginwire::Applies& r) {
  if (items.empty() || (items.size() > 1 && !r.Multi)) return false;
  if (r.Min > 0 && static_cast<int64_t>(items.size()) < r.Min) return false;
  if (r.Max > 0 && static_cast<int64_t>(items.size()) > r.Max) return false;
  for (const Item& it : items) {
    if (r.Kind != "any" && r.Kind != it.Kind) return false;
    if (!r.State.empty() &&
        std::none_of(r.State.begin(), r.State.end(), [&](const std::string& k) { return contains(it.State, k); })) {
      return false;
    }
    if (std::any_of(r.NoState.begin(), r.NoState.end(), [&](const std::string& k) { return contains(it.State, k); })) {
      return false;
    }
    if (!r.Ext.empty() || !r.Mime.empty()) {
      if (!contains(r.Ext, base::ToLower(it.Ext)) && !mimeMatches(r.Mime, base::ToLower(it.Mime))) return false;
    }
  }
  return true;
}

pluginwire::Applies WithEngineExt(const std::map<std::string, bool>& available, const pluginwire::Applies& rule) {
  if (rule.EngineExt.empty()) return rule;
  pluginwire::Applies out = rule;
  // std::map keeps the engines in name order.
  for (const auto& [engine, exts] : rule.EngineExt) {
    auto a = available.find(engine);
    if (a != available.end() && a->second) out.Ext.insert(out.Ext.end(), exts.begin(), exts.end());
  }
  out.EngineExt.clear();
  return out;
}

}  // namespace tavmo::appmanifest
