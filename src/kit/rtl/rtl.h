// Which languages are written right to left, by their language tag.
//
// Pure and safe to call from any thread.
#pragma once

#include <string_view>

namespace tavmo::rtl {

// The tag trimmed, lower-cased and split at "-": at the first later subtag
// of four letters, whether that script runs right to left (adlm, arab, hebr,
// nkoo, rohg, syrc, thaa); without one, whether the primary language does
// (ar, arc, ckb, dv, fa, he, iw, khw, ks, nqo, pnb, prs, ps, sd, syr, ug,
// ur, yi).
bool IsRTL(std::string_view tag);

}  // namespace tavmo::rtl
