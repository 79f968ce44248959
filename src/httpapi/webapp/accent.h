// The accent colour of a brand and the colours derived from it with fixed
// arithmetic: a darker hover shade, a soft tint, the text colour that reads
// on it and the edge it needs against light and dark grounds (relative
// luminance and contrast as WCAG 2.0 defines them).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::webapp {

struct RGB {
  int r = 0, g = 0, b = 0;
};

// "#" and three or six hex digits.
bool ValidAccent(std::string_view accent);
// The three channels of "#rgb" or "#rrggbb" ("#" optional); a channel that
// does not read stays 0.
RGB BrandingRGB(std::string_view hex);
// Every channel times factor, cut toward zero and clamped; "#rrggbb" in
// lower case.
std::string BrandingDarken(std::string_view hex, double factor);
double AccentLuminance(std::string_view hex);
// (lighter + 0.05) / (darker + 0.05).
double AccentContrast(std::string_view a, std::string_view b);
// "#ffffff" or "#15171c", whichever contrasts more (ties go to white).
std::string AccentOnText(std::string_view accent);
// The style block of the text colour on the accent and its edges.
std::string AccentButtonCSS(std::string_view accent);
// "#abc" with its digits doubled (case kept); anything else lower-cased.
std::string ExpandHex(std::string_view hex);
// The public pages' accent style blocks: the accent, its hover shade and
// tint, then AccentButtonCSS. Empty for an invalid accent.
std::string AccentHead(std::string_view accent);

}  // namespace tavmo::webapp
