#include "content/appstore/patterns.h"

#include <re2/re2.h>

namespace tavmo::appstore {

// Each pattern compiled once, on its first use, and matched whole.
#define TAVMO_APPSTORE_PATTERN(name, pattern) \
  bool name(std::string_view s) {             \
    static const RE2 re(pattern);             \
    return RE2::FullMatch(s, re);             \
  }

TAVMO_APPSTORE_PATTERN(matchNumber, R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)")
TAVMO_APPSTORE_PATTERN(matchMediaName, R"(([0-9a-f]{64})\.(png|jpg|jpeg|webp))")
TAVMO_APPSTORE_PATTERN(matchInstallToken, R"([A-Za-z0-9._~-]{8,512})")
TAVMO_APPSTORE_PATTERN(matchConnectionCode, R"(tvc_[A-Za-z0-9_-]{43})")
TAVMO_APPSTORE_PATTERN(matchStoreInstanceID, R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")
TAVMO_APPSTORE_PATTERN(matchTokenID, R"([0-9a-f]{16})")
TAVMO_APPSTORE_PATTERN(matchRepository, R"([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+)")
TAVMO_APPSTORE_PATTERN(matchSHA256, R"([0-9a-f]{64})")
TAVMO_APPSTORE_PATTERN(matchCommit, R"([0-9a-f]{40}([0-9a-f]{24})?)")
TAVMO_APPSTORE_PATTERN(matchKeyID, R"([A-Za-z0-9._-]{1,64})")

#undef TAVMO_APPSTORE_PATTERN

}  // namespace tavmo::appstore
