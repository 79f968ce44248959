// The install review (registry.h): what a staged install is, which
// permissions it asks for with their labels and the app's reasons, which
// host engines it needs that this host lacks, whether the host version
// fits, and for an upgrade what changes against the installed version.
#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/uicheck.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/enginebin/enginebin.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

constexpr size_t kDiffListMax = 200;

nlohmann::ordered_json textJSON(const pluginwire::Text& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [lang, text] : t) j[lang] = text;
  return j;
}

// Whether perm is in perms, an engine permission also under its other name.
bool permIn(const std::vector<appmanifest::Permission>& perms, const std::string& perm) {
  if (std::find(perms.begin(), perms.end(), perm) != perms.end()) return true;
  std::string other = appmanifest::SameEngineGrant(perm);
  return !other.empty() && std::find(perms.begin(), perms.end(), other) != perms.end();
}

// The files of staged that installed lacks (added), that differ in size or
// CRC (changed) and that only installed has (removed).
UIFileDiff diffOf(const UIIndex* installed, const UIIndex* staged) {
  static const UIIndex kNone;
  const UIIndex& a = installed ? *installed : kNone;
  const UIIndex& b = staged ? *staged : kNone;
  UIFileDiff d;
  auto note = [](std::vector<std::string>& list, int64_t& count, const std::string& name) {
    ++count;
    if (list.size() < kDiffListMax) list.push_back(name);
  };
  for (const auto& [name, e] : b.Files) {
    auto old = a.Files.find(name);
    if (old == a.Files.end()) {
      note(d.Added, d.AddedCount, name);
    } else if (old->second.USize != e.USize || old->second.CRC != e.CRC) {
      note(d.Changed, d.ChangedCount, name);
    }
  }
  for (const auto& [name, e] : a.Files) {
    if (!b.Files.contains(name)) note(d.Removed, d.RemovedCount, name);
  }
  for (auto* l : {&d.Added, &d.Changed, &d.Removed}) std::sort(l->begin(), l->end());
  return d;
}

}  // namespace

std::vector<PermissionRow> PermissionRows(const appmanifest::Manifest& m, std::string_view lang) {
  std::vector<PermissionRow> rows;
  for (const appmanifest::Permission& p : m.Perms) {
    PermissionRow r{p, appmanifest::Label(p, lang), {}};
    if (auto it = m.PermissionReasons.find(p); it != m.PermissionReasons.end() && !it->second.empty()) {
      r.Reason = it->second;
    } else if (auto ui = m.UIReasons.find(p); ui != m.UIReasons.end()) {
      r.Reason = ui->second;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string RangeText(const appmanifest::Manifest* m) {
  if (m == nullptr) return "";
  auto r = appmanifest::CompatRange(*m);
  return r ? r->Text : "";
}

DryRunUpgrade UpgradeOf(const Installed& installed, const appmanifest::Manifest& m) {
  DryRunUpgrade u;
  u.From = installed.Row.Version;
  for (const appmanifest::Permission& p : m.Perms) {
    if (!installed.Grants.Has(p)) u.Added.push_back(p);
  }
  for (const appmanifest::Permission& p : installed.Perms) {
    if (!permIn(m.Perms, p)) u.Removed.push_back(p);
  }
  u.AddsModule = installed.Manifest.IsLanguagePack() && !m.IsLanguagePack();
  return u;
}

void UpgradeReview(DryRunUpgrade& u, const Installed& installed, const Staged& s, std::string_view notes) {
  if (installed.HasModule()) u.ModuleFrom = installed.Row.SHA256;
  if (s.HasModule()) u.ModuleTo = s.Sum;
  u.UIFrom = installed.Row.UISHA256;
  u.UITo = s.UI ? s.UI->Idx.Sum : "";
  u.SignedFrom = installed.Row.Signed;
  u.SignedTo = s.Signed;
  u.TavmoFrom = RangeText(&installed.Manifest);
  u.TavmoTo = RangeText(&s.M);
  u.Notes = std::string(notes);
  if (s.UI && s.UI->Pinned) return;
  UIBundlePtr now = installed.UI();
  if (!now && !s.UI) return;
  u.UIFiles = diffOf(now ? &now->Idx : nullptr, s.UI ? &s.UI->Idx : nullptr);
}

DryRunAnswer Registry::DryRun(const base::Context& ctx, const Staged& s, std::string_view lang,
                              const Installed* installed, std::string_view notes) const {
  DryRunAnswer a;
  a.Manifest = pluginwire::Encode(static_cast<const pluginwire::Manifest&>(s.M));
  a.Permissions = PermissionRows(s.M, lang);
  a.Signed = s.Signed;
  a.Kind = KindOf(s.M);
  a.Languages = LanguageRows(&s.M);
  if (auto c = appmanifest::CompatOf(s.M)) a.Compat = c->Said(lang, s.M.Name, s.M.Version);
  if (installed != nullptr) {
    a.Upgrade = UpgradeOf(*installed, s.M);
    UpgradeReview(*a.Upgrade, *installed, s, notes);
  }
  if (s.HasModule()) {
    a.WasmSHA256 = s.Sum;
    a.WasmBytes = static_cast<int64_t>(s.Wasm.size());
  } else {
    a.ManifestSHA256 = s.Sum;
  }
  a.Engine = s.HasModule();
  a.FromManifest = s.FromManifest;
  if (s.M.UI) a.UI = StagedUIInfo(s.UI ? &*s.UI : nullptr, s.M);
  if (installed == nullptr) {
    if (auto app = ByName(s.M.Name)) {
      a.InstalledID = (*app)->Row.ID;
      a.InstalledVersion = (*app)->Row.Version;
    } else if (auto row = opts_.Store->GetAppPluginByName(ctx, s.M.Name)) {
      a.InstalledID = row->ID;
      a.InstalledVersion = row->Version;
    }
  }
  const std::map<std::string, bool> engines = Engines(ctx);
  for (const appmanifest::Permission& p : s.M.Perms) {
    if (!p.starts_with("engines:")) continue;
    const std::string id = p.substr(8);
    auto e = engines.find(id);
    if (e != engines.end() && e->second) continue;
    const std::string canonical = enginebin::Canonical(id);
    a.EnginesMissing.push_back({id, enginebin::DisplayName(canonical), canonical == "office" ? "office" : ""});
  }
  return a;
}

base::Result<DryRunAnswer> Registry::Review(const base::Context& ctx, const InstallInput& in) const {
  InstallInput review = in;
  review.DryRun = true;
  Staged s = TRY(Stage(ctx, review));
  return DryRun(ctx, s, in.Lang, nullptr, "");
}

nlohmann::ordered_json ToJSON(const DryRunAnswer& a) {
  nlohmann::ordered_json j;
  j["manifest"] = nlohmann::ordered_json::parse(a.Manifest);
  nlohmann::ordered_json perms = nlohmann::ordered_json::array();
  for (const PermissionRow& r : a.Permissions) {
    nlohmann::ordered_json row;
    row["id"] = r.ID;
    row["label"] = r.Label;
    if (!r.Reason.empty()) row["reason"] = textJSON(r.Reason);
    perms.push_back(std::move(row));
  }
  j["permissions"] = std::move(perms);
  j["wasm_sha256"] = a.WasmSHA256;
  j["wasm_bytes"] = a.WasmBytes;
  j["signed"] = a.Signed;
  j["kind"] = a.Kind;
  if (!a.ManifestSHA256.empty()) j["manifest_sha256"] = a.ManifestSHA256;
  if (!a.Languages.empty()) {
    j["languages"] = nlohmann::ordered_json::array();
    for (const LanguageRow& r : a.Languages) j["languages"].push_back(ToJSON(r));
  }
  if (a.InstalledID) j["installed"] = {{"id", *a.InstalledID}, {"version", a.InstalledVersion}};
  if (!a.EnginesMissing.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DryRunEngine& e : a.EnginesMissing) {
      nlohmann::ordered_json row;
      row["id"] = e.ID;
      row["name"] = e.Name;
      if (!e.Kind.empty()) row["kind"] = e.Kind;
      list.push_back(std::move(row));
    }
    j["engines_missing"] = std::move(list);
  }
  if (a.Compat) j["compat"] = nlohmann::ordered_json::parse(appmanifest::CompatJSON(*a.Compat));
  if (a.Upgrade) {
    const DryRunUpgrade& u = *a.Upgrade;
    nlohmann::ordered_json up;
    up["from"] = u.From;
    if (!u.Added.empty()) up["added"] = u.Added;
    if (!u.Removed.empty()) up["removed"] = u.Removed;
    if (u.AddsModule) up["adds_module"] = true;
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) up[key] = v;
    };
    text("module_from", u.ModuleFrom);
    text("module_to", u.ModuleTo);
    text("ui_from", u.UIFrom);
    text("ui_to", u.UITo);
    if (u.UIFiles) {
      const UIFileDiff& d = *u.UIFiles;
      nlohmann::ordered_json f;
      if (!d.Added.empty()) f["added"] = d.Added;
      if (!d.Removed.empty()) f["removed"] = d.Removed;
      if (!d.Changed.empty()) f["changed"] = d.Changed;
      f["added_count"] = d.AddedCount;
      f["removed_count"] = d.RemovedCount;
      f["changed_count"] = d.ChangedCount;
      up["ui_files"] = std::move(f);
    }
    text("tavmo_from", u.TavmoFrom);
    text("tavmo_to", u.TavmoTo);
    up["signed_from"] = u.SignedFrom;
    up["signed_to"] = u.SignedTo;
    text("notes", u.Notes);
    j["upgrade"] = std::move(up);
  }
  j["engine"] = a.Engine;
  if (a.UI) j["ui"] = ToJSON(*a.UI);
  if (a.FromManifest) j["from_manifest"] = true;
  return j;
}

}  // namespace tavmo::runtime
