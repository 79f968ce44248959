#include "content/appmanifest/manifest.h"


#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "content/appmanifest/steps_impl.h"
#include "kit/pluginwire/codec.h"
#include "lib/json/depth.h"
#include "lib/json/json.h"

namespace tavmo::appmanifest {
namespace {

std::string q(std::string_view s) { return base::Quote(s); }

bool manifestLowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }


constexpr std::string_view kNamePattern = "^[a-z0-9][a-z0-9_-]{0,31}$";
constexpr std::string_view kUserPermissionPattern = "^[a-z0-9][a-z0-9_-]{0,63}$";
constexpr std::string_view kMessageKeyPattern = "^[a-z0-9][a-z0-9_.-]{0,63}$";

// ^[a-z]{2,3}(-[a-z0-9]{2,8})*$
bool languageTag(std::string_view tag) {
  std::vector<std::string> parts = base::Split(tag, "-");
  const std::string& first = parts.front();
  if (first.size() < 2 || first.size() > 3 ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  return std::all_of(parts.begin() + 1, parts.end(), [](const std::string& p) {
    return p.size() >= 2 && p.size() <= 8 && std::all_of(p.begin(), p.end(), manifestLowerDigit);
  });
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status stepVersion(Manifest& m, ValidateState&) {
  if (m.ManifestVersion != 1) {
    return steps::Refuse(fmt::format("manifest_version {} is not supported (this tavmo speaks {})", m.ManifestVersion, 1));
  }
  return base::Ok();
}

base::Status stepName(Manifest& m, ValidateState&) {
  if (!steps::Identifier(m.Name, 32, "_-")) return steps::Refuse("name " + q(m.Name) + " must match " + std::string(kNamePattern));
  // The folders the host keeps beside the app folders ("data" holds every
  // app's own records).
  for (std::string_view own : {"cache", "spool", "public", "assets", "data"}) {
    if (m.Name == own) return steps::Refuse("name " + q(m.Name) + " is reserved by the host");
  }
  if (blank(m.Version)) return steps::Refuse("version is required");
  if (auto en = m.Label.find("en"); en == m.Label.end() || en->second.empty()) return steps::Refuse("label.en is required");
  return base::Ok();
}

base::Status stepHomepage(Manifest& m, ValidateState&) {
  std::string_view home = base::TrimSpace(m.Homepage);
  if (home.empty()) return base::Ok();
  auto u = base::ParseURL(home);
  std::string scheme = u ? base::ToLower(u->scheme) : "";
  if (!u || (scheme != "http" && scheme != "https") || u->Hostname().empty()) m.Homepage.clear();
  return base::Ok();
}

base::Status stepPermissions(Manifest& m, ValidateState& st) {
  m.Perms.clear();
  st.Declared.clear();
  for (const std::string& written : m.Permissions) {
    auto p = ParsePermission(written);
    if (!p) return steps::Refuse(p.error().message());
    if (IsUIPermission(*p)) {
      return steps::Refuse("permission " + q(written) + " is derived from the ui block - leave it out of permissions");
    }
    if (p->starts_with("thumbnail:")) {
      return steps::Refuse("permission " + q(written) + " is derived from the thumbnails block - leave it out of permissions");
    }
    if (*p == "files:e2e-plaintext") {
      return steps::Refuse("permission " + q(written) +
                    " is derived from the encrypted_folders block - leave it out of permissions");
    }
    if (st.DeclaredHas(*p)) continue;
    st.Declared.push_back(*p);
    m.Perms.push_back(*p);
  }
  return base::Ok();
}

base::Status stepLanguages(Manifest& m, ValidateState&) {
  if (m.Languages.empty()) m.Languages = {"en"};
  std::set<std::string> seen;
  for (size_t i = 0; i < m.Languages.size(); ++i) {
    std::string folded = base::ToLower(base::TrimSpace(m.Languages[i]));
    if (!languageTag(folded)) return steps::Refuse(fmt::format("languages[{}] {} is not a language tag", i, q(m.Languages[i])));
    if (!seen.insert(folded).second) return steps::Refuse("languages: duplicate " + q(folded));
    m.Languages[i] = folded;
  }
  if (!seen.contains("en")) {
    return steps::Refuse("languages must include \"en\" - it is what every other language falls back to");
  }
  return base::Ok();
}

base::Status stepSettings(Manifest& m, ValidateState&) {
  std::set<std::string> keys;
  for (size_t i = 0; i < m.Settings.size(); ++i) {
    pluginwire::Field& f = m.Settings[i];
    if (f.Key.empty()) return steps::Refuse(fmt::format("settings[{}]: key is required", i));
    if (f.Type.empty()) f.Type = "string";
    if (!f.Style.empty() && f.Style != "choice" && f.Style != "switch") {
      return steps::Refuse(fmt::format("settings[{}] {}: style {} must be switch or choice", i, q(f.Key), q(f.Style)));
    }
    if (f.Type == "select" && f.Options.empty()) return steps::Refuse(fmt::format("settings[{}] {}: a choice with no options", i, q(f.Key)));
    keys.insert(f.Key);
  }
  for (size_t i = 0; i < m.Settings.size(); ++i) {
    const pluginwire::Field& f = m.Settings[i];
    for (const auto* c : {&f.ShowWhen, &f.RequiredWhen}) {
      if (!*c) continue;
      if (!keys.contains((*c)->Key)) {
        return steps::Refuse(fmt::format("settings[{}] {}: depends on {}, which is not a field here", i, q(f.Key), q((*c)->Key)));
      }
      if ((*c)->Equals.empty()) return steps::Refuse(fmt::format("settings[{}] {}: a condition with no values", i, q(f.Key)));
    }
  }
  return base::Ok();
}

// Every declared language has a non-blank text in the map.
base::Status covered(const Manifest& m, const pluginwire::Text& t, const std::string& what) {
  for (const std::string& lang : m.Languages) {
    auto it = t.find(lang);
    if (it == t.end() || blank(it->second)) {
      return steps::Refuse(what + " has no " + q(lang) + " text, but the plugin declares that language");
    }
  }
  return base::Ok();
}

base::Status stepCoverage(Manifest& m, ValidateState&) {
  TRY(covered(m, m.Label, "label"));
  for (size_t i = 0; i < m.Actions.size(); ++i) {
    const auto& a = m.Actions[i];
    TRY(covered(m, a.Label, fmt::format("actions[{}] ({}) label", i, a.ID)));
    if (!a.Confirm.empty()) TRY(covered(m, a.Confirm, fmt::format("actions[{}] ({}) confirm", i, a.ID)));
  }
  for (size_t i = 0; i < m.Views.size(); ++i) {
    TRY(covered(m, m.Views[i].Label, fmt::format("views[{}] ({}) label", i, m.Views[i].ID)));
  }
  for (size_t i = 0; i < m.UserPermissions.size(); ++i) {
    const auto& u = m.UserPermissions[i];
    TRY(covered(m, u.Label, fmt::format("user_permissions[{}] ({}) label", i, u.ID)));
    if (!u.Description.empty()) TRY(covered(m, u.Description, fmt::format("user_permissions[{}] ({}) description", i, u.ID)));
  }
  for (size_t i = 0; i < m.Settings.size(); ++i) {
    const auto& f = m.Settings[i];
    if (!f.I18n) continue;
    for (const auto& [part, table] : {std::pair<const char*, const pluginwire::Text*>{"label", &f.I18n->Label},
                                      {"help", &f.I18n->Help}, {"placeholder", &f.I18n->Placeholder}}) {
      if (!table->empty()) TRY(covered(m, *table, fmt::format("settings[{}] ({}) {}", i, f.Key, part)));
    }
  }
  for (size_t i = 0; i < m.PublicPages.size(); ++i) {
    const pluginwire::PublicPage& p = m.PublicPages[i];
    TRY(covered(m, p.Label, fmt::format("public_pages[{}] ({}) label", i, p.ID)));
    if (auto st = CheckPurpose(p.Purpose, m.Languages); !st) {
      return steps::Refuse(fmt::format("public_pages[{}] ({}) {}", i, p.ID, st.error().message()));
    }
  }
  for (const auto& [key, text] : m.Messages) TRY(covered(m, text, "messages." + key));
  return base::Ok();
}

base::Status stepUserPermissions(Manifest& m, ValidateState& st) {
  st.UserPermissionIDs.clear();
  for (size_t i = 0; i < m.UserPermissions.size(); ++i) {
    auto& u = m.UserPermissions[i];
    if (!steps::Identifier(u.ID, 64, "_-")) {
      return steps::Refuse(fmt::format("user_permissions[{}]: id {} must match {}", i, q(u.ID), kUserPermissionPattern));
    }
    if (std::find(st.UserPermissionIDs.begin(), st.UserPermissionIDs.end(), u.ID) != st.UserPermissionIDs.end()) {
      return steps::Refuse("user_permissions: duplicate id " + q(u.ID));
    }
    if (u.Default.empty()) u.Default = "user";
    if (u.Default != "viewer" && u.Default != "user" && u.Default != "admin") {
      return steps::Refuse(fmt::format("user_permissions[{}] ({}): default {} must be viewer, user or admin", i, u.ID, q(u.Default)));
    }
    st.UserPermissionIDs.push_back(u.ID);
  }
  return base::Ok();
}

base::Status stepMessages(Manifest& m, ValidateState&) {
  if (m.Messages.size() > 64) return steps::Refuse(fmt::format("at most {} messages", 64));
  for (const auto& [key, text] : m.Messages) {
    if (!steps::Identifier(key, 64, "_.-")) return steps::Refuse("messages: key " + q(key) + " must match " + std::string(kMessageKeyPattern));
    auto en = text.find("en");
    if (en == text.end() || blank(en->second)) return steps::Refuse("messages." + key + ": en is required");
    for (const auto& [lang, s] : text) {
      if (s.size() > 300) return steps::Refuse(fmt::format("messages.{}.{} is over {} bytes", key, lang, 300));
    }
  }
  return base::Ok();
}

base::Status stepLimits(Manifest& m, ValidateState&) {
  if (m.Limits.MemoryPages < 0 || m.Limits.CallTimeoutS < 0) return steps::Refuse("limits must not be negative");
  return base::Ok();
}

base::Status stepWasm(Manifest& m, ValidateState&) {
  if (!m.Wasm || m.Wasm->SHA256.empty()) return base::Ok();
  const std::string& h = m.Wasm->SHA256;
  if (h.size() != 64 || !std::all_of(h.begin(), h.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return steps::Refuse("wasm.sha256 must be 64 hex characters");
  }
  return base::Ok();
}

}  // namespace

namespace steps {

std::unexpected<base::Error> Refuse(const std::string& what) { return base::Fail("manifest: " + what); }

bool Identifier(std::string_view s, size_t max, std::string_view more) {
  if (s.empty() || s.size() > max || !manifestLowerDigit(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return manifestLowerDigit(c) || more.find(c) != std::string_view::npos; });
}

}  // namespace steps

bool ValidateState::DeclaredHas(std::string_view p) const {
  return std::find(Declared.begin(), Declared.end(), p) != Declared.end();
}

const std::vector<NamedStep>& Steps() {
  static const std::vector<NamedStep> kSteps = {
      {"manifest_version", stepVersion},
      {"name, version, label", stepName},
      {"homepage", stepHomepage},
      {"permissions", stepPermissions},
      {"languages", stepLanguages},
      {"ui_locales", steps::UILocales},
      {"settings", stepSettings},
      {"language coverage", stepCoverage},
      {"user_permissions", stepUserPermissions},
      {"views", steps::Views},
      {"actions", steps::Actions},
      {"ui", steps::UI},
      {"thumbnails", steps::Thumbnails},
      {"encrypted_folders", steps::EncryptedFolders},
      {"co_edit", steps::CoEdit},
      {"engines.office", steps::OfficeEngine},
      {"routes, link_shortener, setup", steps::Routes},
      {"public_pages", steps::PublicPages},
      {"messages", stepMessages},
      {"limits", stepLimits},
      {"wasm", stepWasm},
  };
  return kSteps;
}

base::Status Manifest::Validate() {
  ValidateState st;
  for (const NamedStep& s : Steps()) TRY(s.Run(*this, st));
  return base::Ok();
}

int64_t Manifest::MemoryPages() const {
  if (Limits.MemoryPages <= 0) return 1024;
  return std::min<int64_t>(Limits.MemoryPages, 4096);
}

int64_t Manifest::CallTimeout() const {
  if (Limits.CallTimeoutS <= 0) return 15;
  return std::min<int64_t>(Limits.CallTimeoutS, 60);
}

bool Manifest::WritesElsewhere() const {
  return std::any_of(Actions.begin(), Actions.end(), [](const pluginwire::Action& a) { return a.Output.Elsewhere; });
}

const pluginwire::UserPermission* Manifest::UserPermission(std::string_view id) const {
  for (const auto& u : UserPermissions) {
    if (u.ID == id) return &u;
  }
  return nullptr;
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  if (bytes.size() > pluginwire::kMaxManifestBytes) {
    return steps::Refuse(fmt::format("the manifest is {} bytes, over the limit of {} bytes", bytes.size(),
                              pluginwire::kMaxManifestBytes));
  }
  if (json::TooDeepAt(bytes, pluginwire::kMaxDepth) != std::string_view::npos) {
    return steps::Refuse(fmt::format("the manifest nests deeper than the limit of {} levels", pluginwire::kMaxDepth));
  }
  // Only the first JSON value counts; what follows it is not read.
  nlohmann::json j;
  try {
    std::istringstream in{std::string(bytes)};
    in >> j;
  } catch (const std::exception& e) {
    return steps::Refuse(json::StripPrefix(e.what()));
  }
  auto decoded = pluginwire::FromJSON<pluginwire::Manifest>(j, pluginwire::Mode::kStrict);
  if (!decoded) return steps::Refuse(decoded.error().message());
  Manifest m;
  static_cast<pluginwire::Manifest&>(m) = std::move(*decoded);
  TRY(m.Validate());
  return m;
}

}  // namespace tavmo::appmanifest
