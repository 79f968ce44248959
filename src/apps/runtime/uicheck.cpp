// Interface and module (uicheck.h).
#include "apps/runtime/uicheck.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appmanifest/permissions.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {

namespace {

bool interfacePermission(const std::string& p) {
  static const std::vector<std::string> kept = {"settings",       "files:read",    "files:write",
                                                "files:co-edit",  "office-engine", "files:e2e-plaintext"};
  return std::find(kept.begin(), kept.end(), p) != kept.end() || appmanifest::IsUIPermission(p);
}

const pluginwire::View* viewOf(const appmanifest::Manifest& m, const std::string& id) {
  for (const auto& v : m.Views)
    if (v.ID == id) return &v;
  return nullptr;
}

std::string lowTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

std::string listText(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return "[" + base::Join(v, " ") + "]";
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

bool NeedsModule(const appmanifest::Manifest& m) {
  if (m.IsLanguagePack()) return false;
  if (!m.UI || !m.PublicPages.empty() || m.Thumbnails) return true;
  for (const auto& v : m.Views)
    if (v.UI.empty()) return true;
  for (const auto& a : m.Actions) {
    const pluginwire::View* v = viewOf(m, a.View);
    if (v == nullptr || v->UI.empty()) return true;
  }
  return !std::all_of(m.Perms.begin(), m.Perms.end(), interfacePermission);
}

std::string ModuleOnlyReason(const appmanifest::Manifest& m) {
  if (!m.UI) return "it has no interface of its own";
  if (!m.PublicPages.empty()) return "it declares public pages";
  if (m.Thumbnails) return "it draws thumbnails (the module's thumbnail export)";
  for (const auto& v : m.Views)
    if (v.UI.empty()) return "view " + v.ID + " is drawn by the module (it has no ui file)";
  for (const auto& a : m.Actions) {
    const pluginwire::View* v = viewOf(m, a.View);
    if (v == nullptr || v->UI.empty()) return "action " + a.ID + " runs the module";
  }
  std::vector<std::string> others;
  for (const auto& p : m.Perms)
    if (!interfacePermission(p)) others.push_back(p);
  std::sort(others.begin(), others.end());
  return "the permissions " + base::Join(others, ", ") + " are used by a module";
}

base::Status CheckDescribedUI(const appmanifest::Manifest& installed, const pluginwire::Manifest& described,
                              bool signed_only) {
  if (!installed.UI) return {};
  if (!described.UI) {
    if (!signed_only) return {};
    return base::Fail(
        "this instance only runs signed apps and the signature covers the module: the module's describe must declare "
        "the same interface (ui) as the manifest, and it declares none");
  }
  const pluginwire::UISpec& d = *described.UI;
  const pluginwire::UISpec& m = *installed.UI;
  if (lowTrim(d.Bundle.SHA256) != lowTrim(m.Bundle.SHA256))
    return base::Fail("the module describes another interface bundle (sha256 " +
                      base::Quote(base::TrimSpace(d.Bundle.SHA256)) + ") than the manifest pins (" +
                      base::Quote(base::TrimSpace(m.Bundle.SHA256)) + ")");
  std::vector<std::string> dc = d.CSP, mc = m.CSP;
  std::sort(dc.begin(), dc.end());
  std::sort(mc.begin(), mc.end());
  if (dc != mc)
    return base::Fail("the module describes other script exceptions (" + listText(dc) + ") than the manifest (" +
                      listText(mc) + ")");
  struct Flag {
    const char* name;
    bool d, m;
  };
  for (const Flag& f : {Flag{"package_fetch", d.PackageFetch, m.PackageFetch}, Flag{"download", d.Download, m.Download},
                        Flag{"frame_package", d.FramePackage, m.FramePackage},
                        Flag{"connect_blob", d.ConnectBlob, m.ConnectBlob}, Flag{"print", d.Print, m.Print},
                        Flag{"encrypted_folders.open", described.EncryptedFolders && described.EncryptedFolders->Open,
                             installed.EncryptedFolders && installed.EncryptedFolders->Open},
                        Flag{"co_edit.open", described.CoEdit && described.CoEdit->Open,
                             installed.CoEdit && installed.CoEdit->Open}}) {
    if (f.d != f.m)
      return base::Fail(fmt::format("the module describes {} {}, the manifest {}", f.name, flag(f.d), flag(f.m)));
  }
  auto office = [](const pluginwire::Manifest& x) -> const pluginwire::OfficeEngineSpec* {
    return x.Engines && x.Engines->Office ? &*x.Engines->Office : nullptr;
  };
  const auto* dof = office(described);
  const auto* mof = office(installed);
  if ((dof == nullptr) != (mof == nullptr) || (dof != nullptr && lowTrim(dof->SHA256) != lowTrim(mof->SHA256)))
    return base::Fail("the module describes another office engine (engines.office) than the manifest");
  auto externals = [](const pluginwire::UISpec& u) {
    std::vector<std::string> out;
    for (const auto& x : u.External) out.push_back(x.As + " " + x.URL + " " + base::ToLower(x.SHA256));
    std::sort(out.begin(), out.end());
    return out;
  };
  if (externals(d) != externals(m)) return base::Fail("the module describes other external addresses than the manifest");
  return {};
}

nlohmann::ordered_json ToJSON(const UIInfo& info) {
  nlohmann::ordered_json j;
  j["sha256"] = info.SHA256;
  j["files"] = info.Files;
  j["bytes"] = info.Bytes;
  j["unpacked"] = info.Unpacked;
  if (!info.CSP.empty()) j["csp"] = info.CSP;
  if (!info.External.empty()) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const UIExternalRow& x : info.External) {
      nlohmann::ordered_json r;
      r["url"] = x.URL;
      r["as"] = x.As;
      r["mode"] = x.Mode;
      if (!x.SHA256.empty()) r["sha256"] = x.SHA256;
      if (x.Bytes != 0) r["bytes"] = x.Bytes;
      if (!x.Reason.empty()) {
        nlohmann::ordered_json reason = nlohmann::ordered_json::object();
        for (const auto& [lang, text] : x.Reason) reason[lang] = text;
        r["reason"] = std::move(reason);
      }
      if (!x.Path.empty()) r["path"] = x.Path;
      rows.push_back(std::move(r));
    }
    j["external"] = std::move(rows);
  }
  return j;
}

std::optional<UIInfo> UIInfoOf(const appmanifest::Manifest* m, const UIIndex* idx,
                               const std::map<std::string, int64_t, std::less<>>& sizes) {
  if (m == nullptr || !m->UI) return std::nullopt;
  UIInfo info;
  info.CSP = m->UI->CSP;
  if (idx != nullptr) {
    info.SHA256 = idx->Sum;
    info.Files = static_cast<int64_t>(idx->Count());
    info.Bytes = idx->Bytes;
    info.Unpacked = idx->Unpacked;
  }
  for (const pluginwire::UIExternal& x : m->UI->External) {
    UIExternalRow r{x.URL, x.As, "live", "", 0, x.Reason, ""};
    if (!x.SHA256.empty()) {
      r.Mode = "mirror";
      r.SHA256 = x.SHA256;
      r.Path = MirrorPath(x.URL);
      if (auto it = sizes.find(base::ToLower(x.SHA256)); it != sizes.end()) r.Bytes = it->second;
    }
    info.External.push_back(std::move(r));
  }
  return info;
}

std::optional<UIInfo> StagedUIInfo(const StagedUI* staged, const appmanifest::Manifest& m) {
  if (staged == nullptr) return UIInfoOf(&m, nullptr, {});
  if (staged->Pinned) {
    auto info = UIInfoOf(&m, nullptr, {});
    if (info) info->SHA256 = staged->Idx.Sum;
    return info;
  }
  std::map<std::string, int64_t, std::less<>> sizes;
  for (const StagedMirror& f : staged->Mirrors) sizes[crypto::Sha256Hex(f.Bytes)] = static_cast<int64_t>(f.Bytes.size());
  return UIInfoOf(&m, &staged->Idx, sizes);
}

}  // namespace tavmo::runtime
