#include "access/perm/ruleedit.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "access/perm/apps.h"
#include "access/perm/catalogue.h"
#include "access/perm/conditions.h"
#include "access/perm/rolelists.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::perm {
namespace {

constexpr size_t kNameLimit = 100;
constexpr size_t kDescriptionLimit = 1000;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).width) ++n;
  return n;
}

base::Status normalizeExtensions(std::vector<std::string>& exts) {
  std::vector<std::string> out;
  for (const auto& raw : exts) {
    std::string_view t = base::TrimSpace(raw);
    if (!t.empty() && t.front() == '.') t.remove_prefix(1);
    std::string e = base::ToLower(t);
    if (e.empty()) continue;
    if (e.find_first_of("/\\ ") != std::string::npos)
      return base::Fail(permInvalid(fmt::format("blocked extension {} is not a file extension", base::Quote(e))));
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  exts = std::move(out);
  return base::Ok();
}

}  // namespace

base::Result<std::map<std::string, std::string>> normalizeTexts(std::string_view label,
                                                                const std::map<std::string, std::string>& texts,
                                                                size_t limit, const std::set<std::string>& stored) {
  std::map<std::string, std::string> out;
  for (const auto& [code, raw] : texts) {
    std::string_view text = base::TrimSpace(raw);
    if (text.empty()) continue;
    auto [norm, offered] = srvtext::Offered(code);
    if (!offered && !stored.count(norm))
      return base::Fail(permInvalid(
          fmt::format("{} in {}: not an interface language this server offers", label, base::Quote(code))));
    if (runeCount(text) > limit)
      return base::Fail(
          permInvalid(fmt::format("{} in {} is longer than {} characters", label, base::Quote(norm), limit)));
    if (!out.emplace(norm, std::string(text)).second)
      return base::Fail(permInvalid(fmt::format("{} in {} is given twice", label, base::Quote(norm))));
  }
  return out;
}

base::Status normalizeRuleTexts(model::PermissionRule& edit, const model::PermissionRule* prev) {
  std::set<std::string> stored;
  if (prev != nullptr) {
    for (const auto& [code, _] : prev->Names) stored.insert(srvtext::Normalize(code));
    for (const auto& [code, _] : prev->Descriptions) stored.insert(srvtext::Normalize(code));
  }
  edit.Names = TRY(normalizeTexts("name", edit.Names, kNameLimit, stored));
  edit.Descriptions = TRY(normalizeTexts("description", edit.Descriptions, kDescriptionLimit, stored));
  return base::Ok();
}

base::Status NormalizeRuleEdit(model::PermissionRule& edit, const model::PermissionRule* prev) {
  // 1. What the stored version carries that this version does not know.
  std::vector<std::string> prevForeign;
  std::optional<Effects> prevForeignEffects;
  if (prev != nullptr) {
    if (prev->Permissions) prevForeign = ForeignKeys(*prev->Permissions);
    prevForeignEffects = ForeignEffects(prev->Effects);
  }

  // 2. Name and description.
  edit.Name = std::string(base::TrimSpace(edit.Name));
  if (edit.Name.empty()) return base::Fail(permInvalid("rule name is required"));
  if (runeCount(edit.Name) > kNameLimit)
    return base::Fail(permInvalid(fmt::format("rule name is longer than {} characters", kNameLimit)));
  edit.Description = std::string(base::TrimSpace(edit.Description));

  // 3. Localized texts.
  TRY(normalizeRuleTexts(edit, prev));

  // 4. Own list: catalogue keys in catalogue order, then the stored foreign keys.
  Set listed;
  for (const auto& k : edit.Permissions.value_or(std::vector<std::string>{})) {
    auto [d, known] = Lookup(k);
    if (known && d.RoleOnly)
      return base::Fail(permInvalid(fmt::format("{} follows the account role and cannot be set", base::Quote(k))));
    if (known) listed = listed.With(k);
    else if (std::find(prevForeign.begin(), prevForeign.end(), k) == prevForeign.end())
      return base::Fail(permInvalid(fmt::format("unknown permission {}", base::Quote(k))));
  }
  std::vector<std::string> list = listed.Strings();
  list.insert(list.end(), prevForeign.begin(), prevForeign.end());
  edit.Permissions = std::move(list);

  // 5. Targets.
  if (edit.Targets) {
    std::vector<model::PermRuleTarget> out;
    for (const auto& t : *edit.Targets) {
      if (t.Kind != "sso_group")
        return base::Fail(permInvalid(fmt::format(
            "unknown target kind {}: a role is given to a person on their own page; targets only name SSO groups "
            "(the starting role)",
            base::Quote(t.Kind))));
      std::string v(base::TrimSpace(t.Value));
      if (v.empty()) return base::Fail(permInvalid("sso_group target needs a group name"));
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const model::PermRuleTarget& o) { return o.Kind == t.Kind && o.Value == v; });
      if (!seen) out.push_back({t.Kind, std::move(v)});
    }
    edit.Targets = std::move(out);
  }

  // 6. Effects: foreign keys only when the stored version holds them.
  if (!edit.Effects) edit.Effects.emplace();
  TRY(validateEffects(*edit.Effects, [&](std::string_view k) {
    return prevForeignEffects && prevForeignEffects->count(std::string(k)) > 0;
  }));
  edit.Effects = WithoutForeign(edit.Effects);

  // 7. Effects only apply in some folders.
  if (!edit.Effects->empty() && edit.Conditions.StorageIDs.empty() && edit.Conditions.Paths.empty())
    return base::Fail(permInvalid(
        "Allow and Deny are only for some folders: pick the folders, or set the permission in the role's own list"));

  // 8. Settings.
  auto& st = edit.Settings;
  if (st.ShareLinkMaxDays && *st.ShareLinkMaxDays < 1)
    return base::Fail(permInvalid("share_link_max_days must be at least 1"));
  if (st.MaxUploadBytes && *st.MaxUploadBytes < 1) return base::Fail(permInvalid("max_upload_bytes must be at least 1"));
  TRY(validateAppEffects(st.Apps));

  // 9. Blocked extensions.
  TRY(normalizeExtensions(st.BlockedExtensions));

  // 10. Folder conditions.
  TRY(normalizeConditions(edit));

  // 11. Stored foreign effects survive while the role differs by folder.
  if (!edit.Conditions.Empty()) edit.Effects = KeepForeignEffects(std::move(edit.Effects), prev ? prev->Effects : std::nullopt);
  return base::Ok();
}

}  // namespace tavmo::perm
