#include "style.h"

#include <math.h>
#include <string.h>

namespace svg {

Str Trim(Str s) {
  while (s.n && (s.p[0] == ' ' || s.p[0] == '\t' || s.p[0] == '\n' || s.p[0] == '\r')) {
    ++s.p;
    --s.n;
  }
  while (s.n && (s.p[s.n - 1] == ' ' || s.p[s.n - 1] == '\t' || s.p[s.n - 1] == '\n' || s.p[s.n - 1] == '\r')) --s.n;
  return s;
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(Str a, const char* b) {
  size_t k = strlen(b);
  if (k != a.n) return false;
  for (size_t i = 0; i < k; ++i)
    if (lower(a.p[i]) != lower(b[i])) return false;
  return true;
}

struct NamedColor {
  const char* name;
  unsigned rgb;
};

// The CSS colour keywords.
static const NamedColor kNamed[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1}, {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969}, {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0}, {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff}, {"gold", 0xffd700},
    {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"grey", 0x808080}, {"green", 0x008000},
    {"greenyellow", 0xadff2f}, {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c}, {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90}, {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa}, {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899}, {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00},
    {"limegreen", 0x32cd32}, {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa}, {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371}, {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a}, {"mediumturquoise", 0x48d1cc}, {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970}, {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1}, {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead}, {"navy", 0x000080}, {"oldlace", 0xfdf5e6}, {"olive", 0x808000},
    {"olivedrab", 0x6b8e23}, {"orange", 0xffa500}, {"orangered", 0xff4500}, {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f},
    {"pink", 0xffc0cb}, {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080},
    {"rebeccapurple", 0x663399}, {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee}, {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd}, {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f}, {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080},
    {"thistle", 0xd8bfd8}, {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee},
    {"wheat", 0xf5deb3}, {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static float clamp01(double v) { return v < 0 ? 0.0f : v > 1 ? 1.0f : static_cast<float>(v); }

static float hueToRgb(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return static_cast<float>(p + (q - p) * 6 * t);
  if (t < 0.5) return static_cast<float>(q);
  if (t < 2.0 / 3) return static_cast<float>(p + (q - p) * (2.0 / 3 - t) * 6);
  return static_cast<float>(p);
}

bool ParseColor(Str s, Color* out) {
  s = Trim(s);
  if (s.n == 0) return false;
  if (s.p[0] == '#') {
    int d[8];
    size_t k = s.n - 1;
    if (k != 3 && k != 4 && k != 6 && k != 8) return false;
    for (size_t i = 0; i < k; ++i) {
      d[i] = hexDigit(s.p[1 + i]);
      if (d[i] < 0) return false;
    }
    if (k <= 4) {
      *out = Color{d[0] * 17 / 255.0f, d[1] * 17 / 255.0f, d[2] * 17 / 255.0f, k == 4 ? d[3] * 17 / 255.0f : 1.0f};
    } else {
      *out = Color{(d[0] * 16 + d[1]) / 255.0f, (d[2] * 16 + d[3]) / 255.0f, (d[4] * 16 + d[5]) / 255.0f,
                   k == 8 ? (d[6] * 16 + d[7]) / 255.0f : 1.0f};
    }
    return true;
  }
  const char* paren = static_cast<const char*>(memchr(s.p, '(', s.n));
  if (paren != nullptr && s.p[s.n - 1] == ')') {
    Str fn = Trim(Str{s.p, static_cast<size_t>(paren - s.p)});
    const char* p = paren + 1;
    const char* end = s.p + s.n - 1;
    double v[4] = {0, 0, 0, 1};
    bool pct[4] = {false, false, false, false};
    int k = 0;
    while (k < 4) {
      while (p < end && (*p == ' ' || *p == ',' || *p == '/' || *p == '\t')) ++p;
      if (!ReadNumber(&p, end, &v[k])) break;
      if (p < end && *p == '%') {
        pct[k] = true;
        ++p;
      } else if (p + 2 < end && memcmp(p, "deg", 3) == 0) {
        p += 3;
      }
      ++k;
    }
    if (k < 3) return false;
    float alpha = clamp01(k == 4 ? (pct[3] ? v[3] / 100 : v[3]) : 1);
    if (EqualsNoCase(fn, "rgb") || EqualsNoCase(fn, "rgba")) {
      float c[3];
      for (int i = 0; i < 3; ++i) c[i] = clamp01(pct[i] ? v[i] / 100 : v[i] / 255);
      *out = Color{c[0], c[1], c[2], alpha};
      return true;
    }
    if (EqualsNoCase(fn, "hsl") || EqualsNoCase(fn, "hsla")) {
      double h = fmod(v[0], 360) / 360;
      if (h < 0) h += 1;
      double sat = clamp01(v[1] / 100), l = clamp01(v[2] / 100);
      double q = l < 0.5 ? l * (1 + sat) : l + sat - l * sat, pp = 2 * l - q;
      *out = Color{hueToRgb(pp, q, h + 1.0 / 3), hueToRgb(pp, q, h), hueToRgb(pp, q, h - 1.0 / 3), alpha};
      return true;
    }
    return false;
  }
  if (EqualsNoCase(s, "transparent")) {
    *out = Color{0, 0, 0, 0};
    return true;
  }
  for (const NamedColor& c : kNamed) {
    if (EqualsNoCase(s, c.name)) {
      *out = Color{((c.rgb >> 16) & 255) / 255.0f, ((c.rgb >> 8) & 255) / 255.0f, (c.rgb & 255) / 255.0f, 1};
      return true;
    }
  }
  return false;
}

bool ParseLength(Str s, double ref, double fontSize, double* out) {
  s = Trim(s);
  const char* p = s.p;
  const char* end = s.p + s.n;
  double v;
  if (!ReadNumber(&p, end, &v)) return false;
  Str unit = Trim(Str{p, static_cast<size_t>(end - p)});
  double k = 1;
  if (unit.n == 0 || unit.eq("px")) {
    k = 1;
  } else if (unit.eq("%")) {
    k = ref / 100;
  } else if (unit.eq("pt")) {
    k = 96.0 / 72;
  } else if (unit.eq("pc")) {
    k = 16;
  } else if (unit.eq("mm")) {
    k = 96 / 25.4;
  } else if (unit.eq("cm")) {
    k = 96 / 2.54;
  } else if (unit.eq("in")) {
    k = 96;
  } else if (unit.eq("em")) {
    k = fontSize;
  } else if (unit.eq("ex")) {
    k = fontSize / 2;
  } else {
    return false;
  }
  *out = v * k;
  return isfinite(*out);
}

}  // namespace svg
