#include "protocols/s3/endpoint.h"

#include "base/strings.h"

namespace tavmo::s3 {

std::string EndpointURL(std::string_view public_url, std::string_view domain) {
  auto trimSlash = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  };
  std::string_view d = base::TrimSpace(domain);
  if (d.empty()) return trimSlash(base::TrimSpace(public_url)) + "/s3";
  if (d.find("://") != std::string_view::npos) return trimSlash(d);
  bool plain = base::ToLower(base::TrimSpace(public_url)).starts_with("http://");
  return (plain ? "http://" : "https://") + trimSlash(d);
}

}  // namespace tavmo::s3
