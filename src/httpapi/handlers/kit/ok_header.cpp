// The header of a successful answer (ok_header.h).
#include "httpapi/handlers/kit/ok_header.h"

namespace tavmo::handlers::kit {

void okHeader::WriteHeader(int status) {
  if (!wrote) {
    wrote = true;
    if (status >= 200 && status < 300 && value) {
      if (std::optional<std::string> text = value()) w_.Header().Set(name, *text);
    }
  }
  w_.WriteHeader(status);
}

base::Status okHeader::Write(std::string_view data) {
  if (!wrote) WriteHeader(200);
  return w_.Write(data);
}

base::Status okHeader::WriteFile(int fd, int64_t off, int64_t len) {
  if (!wrote) WriteHeader(200);
  return w_.WriteFile(fd, off, len);
}

}  // namespace tavmo::handlers::kit
