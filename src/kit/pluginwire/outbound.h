// The addresses an app may hand to a visitor's browser (a route's
// redirect, a page's link): one rule for the runtime that checks an app's
// answer and the doors that draw it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavmo::pluginwire {

// Whether an address may be sent to a visitor's browser: absolute http(s)
// with a host, at most 2048 bytes, no user information, no white space;
// the refusal's text says which rule it breaks.
base::Status CheckOutboundURL(std::string_view address);

}  // namespace tavmo::pluginwire
