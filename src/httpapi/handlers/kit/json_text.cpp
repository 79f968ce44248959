#include "httpapi/handlers/kit/json_text.h"

#include <utility>

#include "base/json_quote.h"

namespace tavmo::handlers::kit {

void WriteJSONText(http::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = base::EscapeMarkupJSON(std::move(text));
  body += '\n';
  (void)w.Write(body);
}

}  // namespace tavmo::handlers::kit
