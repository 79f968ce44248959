// Protective headers on every answer, and on HTML answers a content
// security policy saying which pages may frame it (frame-ancestors) and
// which pages it may frame (frame-src).
//
// The policy is decided when the handler sends its status or first body
// bytes, so it sees the final Content-Type and any policy the handler set.
// The middleware keeps no state between requests; its functions are safe
// for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::secheaders {

using RequestList = std::function<std::vector<std::string>(const http::Request&)>;

struct Options {
  RequestList frames;  // outside origins our pages may frame
  RequestList own;     // our own frame sources ("host[:port]/path/")
};
using Option = std::function<void(Options&)>;

Option WithFrameSources(RequestList fn);
Option WithOwnFrames(RequestList fn);

// Splits at commas and white space, dropping empty items.
std::vector<std::string> Split(std::string_view s);
// Checks and normalises configured frame-ancestor sources.
base::Result<std::vector<std::string>> Normalize(const std::vector<std::string>& items);
// "frame-ancestors 'self'" and the sources.
std::string FrameAncestors(const std::vector<std::string>& sources);
// "frame-src" with the valid own sources (or 'self') and origins.
std::string FrameSrc(const std::vector<std::string>& own, const std::vector<std::string>& origins);

http::Middleware Middleware(const std::vector<std::string>& sources, std::vector<Option> options = {});
// Marks the current answer openly frameable: a policy the handler sets
// afterwards is kept exactly.
void OpenFraming(const http::Request& r);

}  // namespace tavmo::secheaders
