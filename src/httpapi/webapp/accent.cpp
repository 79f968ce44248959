#include "httpapi/webapp/accent.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace tavmo::webapp {

namespace {

int accentHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ValidAccent(std::string_view a) {
  if ((a.size() != 4 && a.size() != 7) || a[0] != '#') return false;
  for (char c : a.substr(1))
    if (accentHexDigit(c) < 0) return false;
  return true;
}

RGB BrandingRGB(std::string_view hex) {
  if (hex.starts_with("#")) hex.remove_prefix(1);
  std::string six(hex);
  if (six.size() == 3) six = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
  auto at = [&](size_t i) {
    if (six.size() < i + 2) return 0;
    int hi = accentHexDigit(six[i]), lo = accentHexDigit(six[i + 1]);
    return hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
  };
  return {at(0), at(2), at(4)};
}

std::string BrandingDarken(std::string_view hex, double factor) {
  RGB c = BrandingRGB(hex);
  auto scale = [&](int v) {
    double s = std::trunc(v * factor);
    return s < 0 ? 0 : s > 255 ? 255 : static_cast<int>(s);
  };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", scale(c.r), scale(c.g), scale(c.b));
  return buf;
}

double AccentLuminance(std::string_view hex) {
  RGB c = BrandingRGB(hex);
  auto lin = [](int v) {
    double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double AccentContrast(std::string_view a, std::string_view b) {
  double la = AccentLuminance(a), lb = AccentLuminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

std::string AccentOnText(std::string_view accent) {
  return AccentContrast(accent, "#ffffff") >= AccentContrast(accent, "#15171c") ? "#ffffff" : "#15171c";
}

std::string AccentButtonCSS(std::string_view accent) {
  std::string light = AccentContrast(accent, "#ffffff") >= 1.6 ? std::string(accent) : "rgba(21,23,28,0.35)";
  std::string dark = AccentContrast(accent, "#1f242c") >= 1.6 ? std::string(accent) : "rgba(255,255,255,0.45)";
  return "<style>:root{--px-on-accent:" + AccentOnText(accent) + ";--px-accent-edge:" + light +
         "}@media (prefers-color-scheme: dark){:root{--px-accent-edge:" + dark + "}}</style>";
}

std::string ExpandHex(std::string_view hex) {
  if (hex.size() == 4 && hex[0] == '#') return {'#', hex[1], hex[1], hex[2], hex[2], hex[3], hex[3]};
  std::string out(hex);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AccentHead(std::string_view accent) {
  if (!ValidAccent(accent)) return {};
  RGB c = BrandingRGB(accent);
  return "<style>:root{--px-accent:" + std::string(accent) + ";--px-accent-hover:" + BrandingDarken(accent, 0.85) +
         ";--px-accent-soft:rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
         ",0.14)}</style>" + AccentButtonCSS(accent);
}

}  // namespace tavmo::webapp
