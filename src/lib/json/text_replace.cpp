#include "lib/json/text_replace.h"

#include <nlohmann/json.hpp>

#include "lib/json/text.h"

namespace tavmo::json {

void AppendStringReplacing(std::string& out, std::string_view s) {
  const size_t from = out.size();
  if (AppendString(out, s)) return;
  out.resize(from);
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavmo::json
