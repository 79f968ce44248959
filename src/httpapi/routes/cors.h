// The CORS handler of the global chain.
//
// Listed origins are echoed with credentials allowed, and so are origins an
// entry with one "*" matches ("https://*.example.com", as the origin guard
// reads it); a "*" entry alone answers
// with a literal "*" and never with credentials, so no site can read
// authenticated answers through a wildcard. Preflight requests from an
// allowed origin are answered here and not passed on. Immutable after
// construction; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "lib/http/handler.h"

namespace tavmo::routes {

struct CORSOptions {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> ExposedHeaders;
  bool AllowCredentials = true;
  int MaxAgeSeconds = 300;
};

// The answer headers exposed to scripts of allowed origins.
const std::vector<std::string>& ExposedHeaders();

http::Middleware CORS(CORSOptions opts);

}  // namespace tavmo::routes
