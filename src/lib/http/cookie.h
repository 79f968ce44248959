// Cookies: parsing the Cookie request header and writing Set-Cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "lib/http/headers.h"

namespace tavmo::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<base::Time> expires;
  // > 0: Max-Age in seconds; < 0: "Max-Age=0" (delete now); 0: none.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie value; "" for an invalid name.
  std::string String() const;
};

// Every valid cookie of the request's Cookie headers, in order.
std::vector<Cookie> ReadCookies(const Headers& h, std::string_view filter = {});
// Adds a Set-Cookie header (nothing for an invalid name).
void SetCookie(Headers& h, const Cookie& c);

}  // namespace tavmo::http
