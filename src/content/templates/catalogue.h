// The fixed list of page and mail templates: per key its kind, the layout
// that wraps it, its editable parts, its variables, the elements the page's
// own script needs, and the sample data the editor previews it with.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/tmpl/tmpl.h"

namespace tavmo::templates {

// "mail", "page", "shell", "layout" or "slot".
using Kind = std::string;

struct Def {
  std::string key;
  Kind kind;
  std::string layout;
  bool subject = false;
  bool text = false;
  std::vector<std::string> hooks;
  std::vector<std::string> vars;
  std::function<tmpl::Object()> sample;
  bool self_contained = false;

  // Every variable the template may use, sorted byte-wise.
  std::vector<std::string> AllVars() const;
  // Fresh sample data (an empty map when the entry has none).
  tmpl::Object Sample() const;
};

// The administration API's form of an entry.
nlohmann::json ToJSON(const Def& d);

// The entries in table order.
const std::vector<Def>& Catalogue();
// The entry of a key, or nullptr when the key is not a template.
const Def* Find(std::string_view key);
// The template a layout is previewed in ("mail.share" for "mail.layout", "page.pin" for "page.layout").
std::string LayoutPreviewHost(std::string_view layout);

}  // namespace tavmo::templates
