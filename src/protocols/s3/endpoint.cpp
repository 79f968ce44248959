#include "protocols/s3/endpoint.h"

#include "base/strings.h"

namespace tavmo::s3 {

namespace {

std::string_view withoutPort(std::string_view host) {
  size_t colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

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

bool HostMatches(std::string_view domain, std::string_view host) {
  std::string d = base::ToLower(withoutPort(base::TrimSpace(domain)));
  if (d.empty()) return false;
  std::string h = base::ToLower(withoutPort(host));
  return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

std::string VirtualHostBucket(std::string_view domain, std::string_view host) {
  if (domain.empty()) return "";
  std::string_view h = withoutPort(host);
  if (h.size() <= domain.size() + 1 || !h.ends_with(domain) || h[h.size() - domain.size() - 1] != '.') return "";
  std::string_view label = h.substr(0, h.size() - domain.size() - 1);
  if (label.find('.') != std::string_view::npos) return "";
  return std::string(label);
}

}  // namespace tavmo::s3
