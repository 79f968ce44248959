// Content-type sniffing by the WHATWG MIME Sniffing table: looks at the
// first 512 bytes and returns a type such as "text/html; charset=utf-8",
// "application/octet-stream" when nothing matches.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::http {

std::string DetectContentType(std::string_view data);

}  // namespace tavmo::http
