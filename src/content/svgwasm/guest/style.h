// Colours, paints, lengths and the cascaded style of an element.
#pragma once

#include <stddef.h>

#include <vector>

#include "geom.h"
#include "xml.h"

namespace svg {

struct Color {
  float r = 0, g = 0, b = 0, a = 1;  // 0..1, not premultiplied
};

// A named or written colour ("red", "#f00", "#ff000080", "rgb(…)",
// "rgba(…)", "hsl(…)", "hsla(…)"); false when it is none of those.
bool ParseColor(Str s, Color* out);

struct Paint {
  enum Kind { None, Solid, Current, Ref } kind = None;
  Color color;
  const Node* ref = nullptr;  // a gradient
  Color fallback;
  bool hasFallback = false;
};

struct Style {
  Paint fill;
  Paint stroke;
  float fillOpacity = 1, strokeOpacity = 1;
  bool evenOdd = false;
  StrokeStyle pen;
  Color color;  // currentColor
  Str fontFamily;
  double fontSize = 16;
  bool bold = false, italic = false;
  int anchor = 0;  // 0 start, 1 middle, 2 end
  bool visible = true;
  // Not inherited:
  float opacity = 1;
  bool display = true;
  Color stopColor;
  float stopOpacity = 1;
};

// Length in user units: numbers with px, pt, pc, mm, cm, in, em, ex or %
// (of ref). False for no number.
bool ParseLength(Str s, double ref, double fontSize, double* out);

Str Trim(Str s);
bool EqualsNoCase(Str a, const char* b);

}  // namespace svg
