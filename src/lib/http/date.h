// The HTTP date (RFC 9110 section 5.6.7): written in its preferred form,
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), and read in that form and
// in the two obsolete ones a recipient must accept, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// Neither depends on the process's locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace tavmo::http {

// t in IMF-fixdate, whole seconds.
std::string HTTPDate(base::Time t);

// The instant an HTTP date names, or none when s is not one. Space around
// it is ignored; the names of days, months and the zone are read in any
// case, a day of the month with one digit or two, and "UTC" or "UT" for
// "GMT". A two-digit RFC 850 year is the year ending in those digits that
// lies at most 50 years ahead of now. A date the calendar does not hold
// (30 February) is none.
std::optional<base::Time> ParseHTTPDate(std::string_view s);

}  // namespace tavmo::http
