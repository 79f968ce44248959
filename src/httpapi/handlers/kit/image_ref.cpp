#include "httpapi/handlers/kit/image_ref.h"

#include <string>

#include "base/strings.h"

namespace tavmo::handlers::kit {

base::Status validateImageRef(std::string_view label, std::string_view value, size_t data_limit) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return base::Ok();
  if (v.starts_with("data:")) {
    if (!v.starts_with("data:image/")) return base::Fail(base::Errorf("{} data URI must be an image", label));
    if (v.size() > data_limit)
      return base::Fail(base::Errorf("{} data URI exceeds {} KB", label, data_limit / 1024));
    return base::Ok();
  }
  if (!v.starts_with("http://") && !v.starts_with("https://") && !v.starts_with("/")) {
    return base::Fail(base::Error(std::string(label) +
                                  " must be an http(s) URL, a site-relative path or a data:image/\u2026 URI"));
  }
  if (v.size() > 2048) return base::Fail(base::Errorf("{} is too long", label));
  return base::Ok();
}

}  // namespace tavmo::handlers::kit
