#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"

namespace tavmo::pluginwire {
namespace {

std::string localText(const Text& table, std::string_view tag, const std::string& plain) {
  std::string s = TextGet(table, tag);
  return s.empty() ? plain : s;
}

}  // namespace

FieldOption FieldOption::Localized(std::string_view tag) const {
  FieldOption out;
  out.Value = Value;
  out.Label = localText(LabelI18n, tag, Label);
  return out;
}

Field Field::Localized(std::string_view tag) const {
  Field out = *this;
  if (I18n) {
    out.Label = localText(I18n->Label, tag, Label);
    out.Help = localText(I18n->Help, tag, Help);
    out.Placeholder = localText(I18n->Placeholder, tag, Placeholder);
  }
  out.I18n.reset();
  for (FieldOption& o : out.Options) o = o.Localized(tag);
  return out;
}

bool Manifest::IsLanguagePack() const {
  return !UILocales.empty() && !Wasm && !UI && !Thumbnails && Actions.empty() && Views.empty() &&
         PublicPages.empty() && Settings.empty() && Permissions.empty();
}

bool Can(const std::optional<Actor>& actor, std::string_view permission) {
  if (!actor) return false;
  return std::find(actor->Permissions.begin(), actor->Permissions.end(), permission) != actor->Permissions.end();
}

}  // namespace tavmo::pluginwire
