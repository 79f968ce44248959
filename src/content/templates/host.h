// The sentence and size functions that page and mail templates call through
// the filters t, t_html and bytes: the server message catalogue in the
// render's language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/tmpl/tmpl.h"

namespace tavmo::templates {

class CatalogueHost final : public tmpl::Host {
 public:
  explicit CatalogueHost(std::string lang) : lang_(std::move(lang)) {}
  // "t": a filled sentence; "tpl": the same sentence unfilled; "bytes": a size.
  std::optional<std::string> Call(const std::string& op, const std::vector<tmpl::Value>& args,
                                  std::string* err) override;

 private:
  std::string lang_;
};

}  // namespace tavmo::templates
