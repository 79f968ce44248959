// The SVG renderer the server runs as a WebAssembly guest: a document in,
// a premultiplied RGBA canvas out. It draws shapes, paths, transforms,
// fills and strokes (dashes included), solid colours, linear and radial
// gradients, opacity, use/defs/symbol, nested svg elements, embedded PNG,
// JPEG, GIF and SVG pictures given as data addresses, and left-to-right
// text with kerning. Filters, masks, clip paths, patterns, markers, style
// sheets, complex text shaping and embedded WebP are not drawn.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_truetype.h>

#include "geom.h"
#include "style.h"
#include "xml.h"

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (p == nullptr) __builtin_trap();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace svg {
namespace {

// --- fonts ---

struct Font {
  stbtt_fontinfo info;
  char family[64];
  bool bold, italic;
};

std::vector<Font>* gFonts;
char gFamilies[3][64];  // sans-serif, serif, monospace

void nameOf(const stbtt_fontinfo* f, int id, char* out, size_t cap) {
  out[0] = 0;
  int len = 0;
  const char* s = stbtt_GetFontNameString(f, &len, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                          STBTT_MS_LANG_ENGLISH, id);
  if (s != nullptr) {
    size_t k = 0;
    for (int i = 1; i < len && k + 1 < cap; i += 2) out[k++] = s[i];  // UTF-16BE, Latin names
    out[k] = 0;
    return;
  }
  s = stbtt_GetFontNameString(f, &len, STBTT_PLATFORM_ID_MAC, 0, 0, id);
  if (s != nullptr) {
    size_t k = 0;
    for (int i = 0; i < len && k + 1 < cap; ++i) out[k++] = s[i];
    out[k] = 0;
  }
}

bool containsNoCase(const char* hay, const char* needle) {
  size_t n = strlen(needle);
  for (const char* p = hay; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] && (p[i] | 32) == (needle[i] | 32)) ++i;
    if (i == n) return true;
  }
  return false;
}

const Font* pickFont(Str families, bool bold, bool italic) {
  if (gFonts == nullptr || gFonts->empty()) return nullptr;
  char want[64] = {0};
  // The first family in the list that one of the fonts has.
  const char* p = families.p;
  const char* end = families.p + families.n;
  while (p < end && want[0] == 0) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    if (comma == nullptr) comma = end;
    Str name = Trim(Str{p, static_cast<size_t>(comma - p)});
    if (name.n >= 2 && (name.p[0] == '"' || name.p[0] == '\'')) name = Str{name.p + 1, name.n - 2};
    const char* generic = nullptr;
    if (EqualsNoCase(name, "monospace")) {
      generic = gFamilies[2];
    } else if (EqualsNoCase(name, "serif")) {
      generic = gFamilies[1];
    } else if (EqualsNoCase(name, "sans-serif") || EqualsNoCase(name, "system-ui") ||
               EqualsNoCase(name, "cursive") || EqualsNoCase(name, "fantasy")) {
      generic = gFamilies[0];
    }
    if (generic != nullptr && generic[0]) {
      strncpy(want, generic, sizeof want - 1);
      break;
    }
    for (const Font& f : *gFonts) {
      if (EqualsNoCase(name, f.family)) {
        strncpy(want, f.family, sizeof want - 1);
        break;
      }
    }
    // Families the fonts lack but whose kind is plain: monospaced ones.
    if (want[0] == 0 && name.n < 60) {
      char tmp[64];
      memcpy(tmp, name.p, name.n);
      tmp[name.n] = 0;
      if (containsNoCase(tmp, "mono") || containsNoCase(tmp, "courier") || containsNoCase(tmp, "consol"))
        strncpy(want, gFamilies[2], sizeof want - 1);
    }
    p = comma + 1;
  }
  if (want[0] == 0) strncpy(want, gFamilies[0], sizeof want - 1);
  const Font* best = nullptr;
  int bestScore = -1;
  for (const Font& f : *gFonts) {
    int score = 0;
    if (EqualsNoCase(Str{want, strlen(want)}, f.family)) score += 8;
    if (f.bold == bold) score += 2;
    if (f.italic == italic) score += 1;
    if (score > bestScore) {
      bestScore = score;
      best = &f;
    }
  }
  return best;
}

// --- output ---

uint8_t* gOut = nullptr;
uint32_t gOutLen = 0, gOutW = 0, gOutH = 0;
char gErr[256];
uint32_t gErrLen = 0;

void setErr(const char* a, const char* b = "") {
  size_t k = 0;
  for (const char* s = a; *s && k + 1 < sizeof gErr; ++s) gErr[k++] = *s;
  for (const char* s = b; *s && k + 1 < sizeof gErr; ++s) gErr[k++] = *s;
  gErr[k] = 0;
  gErrLen = static_cast<uint32_t>(k);
}

// --- canvas and painting ---

struct Canvas {
  int w = 0, h = 0;
  uint8_t* px = nullptr;  // premultiplied RGBA
};

struct GradStop {
  double offset;
  Color c;
};

// What a pixel is painted with.
struct Source {
  enum Kind { Solid, Linear, Radial, Image } kind = Solid;
  float rgba[4] = {0, 0, 0, 0};  // premultiplied, solid
  Mat inv;                       // device -> gradient or picture space
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double cx = 0, cy = 0, r = 0, fx = 0, fy = 0;
  int spread = 0;                // 0 pad, 1 reflect, 2 repeat
  float lut[256][4];
  const uint8_t* img = nullptr;  // RGBA, not premultiplied
  int iw = 0, ih = 0;
  float alpha = 1;

  void pixel(double x, double y, float* out) const {
    if (kind == Solid) {
      for (int i = 0; i < 4; ++i) out[i] = rgba[i];
      return;
    }
    Pt p = inv.apply(Pt{x, y});
    if (kind == Image) {
      double u = p.x - 0.5, v = p.y - 0.5;
      int x0 = static_cast<int>(floor(u)), y0 = static_cast<int>(floor(v));
      double fu = u - x0, fv = v - y0;
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        int xx = x0 + (k & 1), yy = y0 + (k >> 1);
        if (xx < 0) xx = 0;
        if (yy < 0) yy = 0;
        if (xx >= iw) xx = iw - 1;
        if (yy >= ih) yy = ih - 1;
        double wgt = ((k & 1) ? fu : 1 - fu) * ((k >> 1) ? fv : 1 - fv);
        const uint8_t* s = img + (static_cast<size_t>(yy) * iw + xx) * 4;
        float a = s[3] / 255.0f;
        acc[0] += static_cast<float>(wgt) * s[0] / 255.0f * a;
        acc[1] += static_cast<float>(wgt) * s[1] / 255.0f * a;
        acc[2] += static_cast<float>(wgt) * s[2] / 255.0f * a;
        acc[3] += static_cast<float>(wgt) * a;
      }
      for (int i = 0; i < 4; ++i) out[i] = acc[i] * alpha;
      return;
    }
    double t;
    if (kind == Linear) {
      double dx = x2 - x1, dy = y2 - y1, l2 = dx * dx + dy * dy;
      t = l2 > 0 ? ((p.x - x1) * dx + (p.y - y1) * dy) / l2 : 1;
    } else {
      double px = p.x - fx, py = p.y - fy, cfx = cx - fx, cfy = cy - fy;
      double a = cfx * cfx + cfy * cfy - r * r;
      double b = px * cfx + py * cfy;
      double c = px * px + py * py;
      if (fabs(a) < 1e-12) {
        t = b != 0 ? c / (2 * b) : 0;
      } else {
        double disc = b * b - a * c;
        t = disc >= 0 ? (b - sqrt(disc)) / a : 0;
      }
    }
    if (!isfinite(t)) t = 0;
    if (spread == 2) {
      t -= floor(t);
    } else if (spread == 1) {
      t = fmod(fabs(t), 2);
      if (t > 1) t = 2 - t;
    }
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    const float* e = lut[static_cast<int>(t * 255 + 0.5)];
    for (int i = 0; i < 4; ++i) out[i] = e[i];
  }
};

void composite(Canvas* cv, Raster* ras, bool evenOdd, const Source& src, float opacity) {
  ras->sweep(evenOdd, [&](int y, int x0, int x1, const float* cov) {
    uint8_t* row = cv->px + static_cast<size_t>(y) * cv->w * 4;
    float c[4];
    for (int x = x0; x < x1; ++x) {
      float a = cov[x];
      if (a <= 0.001f) continue;
      src.pixel(x + 0.5, y + 0.5, c);
      float k = a * opacity;
      float sa = c[3] * k;
      if (sa <= 0) continue;
      uint8_t* d = row + x * 4;
      float inv = 1 - sa;
      for (int i = 0; i < 3; ++i) {
        float v = c[i] * k * 255.0f + d[i] * inv;
        d[i] = static_cast<uint8_t>(v > 255 ? 255 : v + 0.5f);
      }
      float va = sa * 255.0f + d[3] * inv;
      d[3] = static_cast<uint8_t>(va > 255 ? 255 : va + 0.5f);
    }
  });
}

// --- the document ---

struct IdEntry {
  Str id;
  const Node* node;
};

struct TextRun;

struct Renderer {
  Renderer(Canvas* cv, Raster* ras, double vw, double vh) : cv_(cv), ras_(ras), vw_(vw), vh_(vh) {}
  void index(const Node* n);
  void drawChildren(const Node* n, const Style& st, const Mat& m, int depth);
  void draw(const Node* n, const Style& parent, const Mat& m, int depth);
  bool tooComplex() const { return budget_ <= 0; }
  void layout(const Node* n, const Style& st, TextRun* run, int depth);
  const Node* byId(Str ref) const;
  void cascade(const Node* n, const Style& parent, Style* st) const;
  void apply(Str name, Str value, const Style& parent, Style* st) const;
  Paint paintOf(Str v, const Paint& inherited) const;
  void shape(const Node* n, const Style& st, const Mat& m);
  void paintShape(const Shape& s, const Style& st, const Mat& m, const Shape* bboxOf);
  bool makeSource(const Paint& p, const Style& st, float opacity, const Shape& bboxShape, const Mat& m,
                  Source* src) const;
  void fill(const Shape& s, const Mat& m, bool evenOdd, const Source& src, float opacity);
  void text(const Node* n, const Style& st, const Mat& m);
  void image(const Node* n, const Style& st, const Mat& m, int depth);
  double len(const Node* n, const char* a, double ref, double def, const Style& st) const;

  Canvas* cv_;
  Raster* ras_;
  double vw_, vh_;
  std::vector<IdEntry> ids_;
  long budget_ = 200000;
};

Mat parseTransform(Str s) {
  Mat m;
  const char* p = s.p;
  const char* end = s.p + s.n;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == ',' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    const char* ns = p;
    while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) ++p;
    Str name{ns, static_cast<size_t>(p - ns)};
    while (p < end && *p == ' ') ++p;
    if (name.n == 0 || p >= end || *p != '(') break;
    const char* close = static_cast<const char*>(memchr(p, ')', static_cast<size_t>(end - p)));
    if (close == nullptr) break;
    std::vector<double> v;
    ParseNumbers(p + 1, static_cast<size_t>(close - p - 1), &v);
    p = close + 1;
    Mat t;
    if (name.eq("matrix") && v.size() == 6) {
      t = Mat{v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name.eq("translate") && !v.empty()) {
      t = Mat::translate(v[0], v.size() > 1 ? v[1] : 0);
    } else if (name.eq("scale") && !v.empty()) {
      t = Mat::scaling(v[0], v.size() > 1 ? v[1] : v[0]);
    } else if (name.eq("rotate") && !v.empty()) {
      double a = v[0] * M_PI / 180;
      Mat r{cos(a), sin(a), -sin(a), cos(a), 0, 0};
      t = v.size() >= 3 ? Mat::translate(v[1], v[2]) * r * Mat::translate(-v[1], -v[2]) : r;
    } else if (name.eq("skewX") && !v.empty()) {
      t = Mat{1, 0, tan(v[0] * M_PI / 180), 1, 0, 0};
    } else if (name.eq("skewY") && !v.empty()) {
      t = Mat{1, tan(v[0] * M_PI / 180), 0, 1, 0, 0};
    } else {
      break;
    }
    m = m * t;
  }
  return m;
}

void Renderer::index(const Node* n) {
  std::vector<const Node*> stack{n};
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    if (c->isText()) continue;
    if (const Str* id = c->attr("id")) ids_.push_back(IdEntry{Trim(*id), c});
    for (const Node* k : c->kids) stack.push_back(k);
  }
}

const Node* Renderer::byId(Str ref) const {
  ref = Trim(ref);
  if (ref.n > 0 && ref.p[0] == '#') {
    ref.p++;
    ref.n--;
  }
  for (const IdEntry& e : ids_)
    if (e.id.n == ref.n && memcmp(e.id.p, ref.p, ref.n) == 0) return e.node;
  return nullptr;
}

Paint Renderer::paintOf(Str v, const Paint& inherited) const {
  v = Trim(v);
  Paint p;
  if (v.eq("none")) return p;
  if (v.eq("inherit")) return inherited;
  if (v.eq("currentColor")) {
    p.kind = Paint::Current;
    return p;
  }
  if (v.n > 4 && memcmp(v.p, "url(", 4) == 0) {
    const char* close = static_cast<const char*>(memchr(v.p, ')', v.n));
    if (close == nullptr) return inherited;
    Str ref = Trim(Str{v.p + 4, static_cast<size_t>(close - v.p - 4)});
    if (ref.n >= 2 && (ref.p[0] == '"' || ref.p[0] == '\'')) ref = Str{ref.p + 1, ref.n - 2};
    Str rest = Trim(Str{close + 1, static_cast<size_t>(v.p + v.n - close - 1)});
    p.ref = byId(ref);
    if (rest.n > 0) {
      if (rest.eq("none")) {
        p.hasFallback = false;
      } else if (ParseColor(rest, &p.fallback)) {
        p.hasFallback = true;
      }
    }
    if (p.ref != nullptr && (p.ref->name.eq("linearGradient") || p.ref->name.eq("radialGradient"))) {
      p.kind = Paint::Ref;
      return p;
    }
    if (p.hasFallback) {
      Paint f;
      f.kind = Paint::Solid;
      f.color = p.fallback;
      return f;
    }
    return Paint{};
  }
  Color c;
  if (ParseColor(v, &c)) {
    p.kind = Paint::Solid;
    p.color = c;
    return p;
  }
  return inherited;
}

float opacityOf(Str v, float def) {
  double d;
  v = Trim(v);
  const char* p = v.p;
  if (!ReadNumber(&p, v.p + v.n, &d)) return def;
  if (p < v.p + v.n && *p == '%') d /= 100;
  return d < 0 ? 0.0f : d > 1 ? 1.0f : static_cast<float>(d);
}

void Renderer::apply(Str name, Str value, const Style& parent, Style* st) const {
  value = Trim(value);
  if (value.eq("inherit")) return;  // the inherited value is already there
  if (name.eq("fill")) {
    st->fill = paintOf(value, parent.fill);
  } else if (name.eq("stroke")) {
    st->stroke = paintOf(value, parent.stroke);
  } else if (name.eq("fill-opacity")) {
    st->fillOpacity = opacityOf(value, 1);
  } else if (name.eq("stroke-opacity")) {
    st->strokeOpacity = opacityOf(value, 1);
  } else if (name.eq("opacity")) {
    st->opacity = opacityOf(value, 1);
  } else if (name.eq("fill-rule")) {
    st->evenOdd = value.eq("evenodd");
  } else if (name.eq("stroke-width")) {
    double w;
    double diag = sqrt((vw_ * vw_ + vh_ * vh_) / 2);
    if (ParseLength(value, diag, st->fontSize, &w) && w >= 0) st->pen.width = w;
  } else if (name.eq("stroke-linecap")) {
    st->pen.cap = value.eq("round") ? Cap::Round : value.eq("square") ? Cap::Square : Cap::Butt;
  } else if (name.eq("stroke-linejoin")) {
    st->pen.join = value.eq("round") ? Join::Round : value.eq("bevel") ? Join::Bevel : Join::Miter;
  } else if (name.eq("stroke-miterlimit")) {
    double v;
    const char* p = value.p;
    if (ReadNumber(&p, value.p + value.n, &v) && v >= 1) st->pen.miter = v;
  } else if (name.eq("stroke-dasharray")) {
    st->pen.dashes.clear();
    if (!value.eq("none")) {
      std::vector<double> d;
      ParseNumbers(value.p, value.n, &d);
      bool ok = !d.empty();
      for (double x : d)
        if (x < 0) ok = false;
      if (ok) {
        if (d.size() % 2) {
          size_t k = d.size();
          for (size_t i = 0; i < k; ++i) d.push_back(d[i]);
        }
        st->pen.dashes = d;
      }
    }
  } else if (name.eq("stroke-dashoffset")) {
    double v;
    if (ParseLength(value, vw_, st->fontSize, &v)) st->pen.dashOffset = v;
  } else if (name.eq("color")) {
    Color c;
    if (ParseColor(value, &c)) st->color = c;
  } else if (name.eq("font-family")) {
    st->fontFamily = value;
  } else if (name.eq("font-size")) {
    double v;
    if (ParseLength(value, parent.fontSize, parent.fontSize, &v) && v >= 0) st->fontSize = v;
  } else if (name.eq("font-weight")) {
    double v;
    const char* p = value.p;
    if (value.eq("bold") || value.eq("bolder")) {
      st->bold = true;
    } else if (value.eq("normal") || value.eq("lighter")) {
      st->bold = false;
    } else if (ReadNumber(&p, value.p + value.n, &v)) {
      st->bold = v >= 600;
    }
  } else if (name.eq("font-style")) {
    st->italic = value.eq("italic") || value.eq("oblique");
  } else if (name.eq("font")) {
    // The shorthand: only the size and family are read ("bold 12px Sans").
    const char* p = value.p;
    const char* end = value.p + value.n;
    while (p < end) {
      const char* word = p;
      while (p < end && *p != ' ') ++p;
      Str w{word, static_cast<size_t>(p - word)};
      double v;
      if (w.eq("bold")) st->bold = true;
      if (w.eq("italic")) st->italic = true;
      if (w.n && w.p[0] >= '0' && w.p[0] <= '9' && ParseLength(w, parent.fontSize, parent.fontSize, &v)) {
        st->fontSize = v;
        while (p < end && *p == ' ') ++p;
        st->fontFamily = Str{p, static_cast<size_t>(end - p)};
        break;
      }
      while (p < end && *p == ' ') ++p;
    }
  } else if (name.eq("text-anchor")) {
    st->anchor = value.eq("middle") ? 1 : value.eq("end") ? 2 : 0;
  } else if (name.eq("visibility")) {
    st->visible = !(value.eq("hidden") || value.eq("collapse"));
  } else if (name.eq("display")) {
    st->display = !value.eq("none");
  } else if (name.eq("stop-color")) {
    Color c;
    if (value.eq("currentColor")) {
      st->stopColor = st->color;
    } else if (ParseColor(value, &c)) {
      st->stopColor = c;
    }
  } else if (name.eq("stop-opacity")) {
    st->stopOpacity = opacityOf(value, 1);
  }
}

void Renderer::cascade(const Node* n, const Style& parent, Style* st) const {
  *st = parent;
  st->opacity = 1;
  st->display = true;
  st->stopColor = Color{0, 0, 0, 1};
  st->stopOpacity = 1;
  // color first: currentColor in the other properties refers to it.
  if (const Str* c = n->attr("color")) apply(Str{"color", 5}, *c, parent, st);
  for (const Attr& a : n->attrs) {
    if (a.name.eq("style") || a.name.eq("color")) continue;
    apply(a.name, a.value, parent, st);
  }
  if (const Str* s = n->attr("style")) {
    const char* p = s->p;
    const char* end = s->p + s->n;
    while (p < end) {
      const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
      if (semi == nullptr) semi = end;
      const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(semi - p)));
      if (colon != nullptr) {
        Str name = Trim(Str{p, static_cast<size_t>(colon - p)});
        Str value = Trim(Str{colon + 1, static_cast<size_t>(semi - colon - 1)});
        // "!important" changes nothing here: style attributes win anyway.
        if (value.n > 10 && memcmp(value.p + value.n - 10, "!important", 10) == 0) value = Trim(Str{value.p, value.n - 10});
        apply(name, value, parent, st);
      }
      p = semi + 1;
    }
  }
}

double Renderer::len(const Node* n, const char* a, double ref, double def, const Style& st) const {
  const Str* s = n->attr(a);
  double v;
  if (s == nullptr || !ParseLength(*s, ref, st.fontSize, &v)) return def;
  return v;
}

void Renderer::fill(const Shape& s, const Mat& m, bool evenOdd, const Source& src, float opacity) {
  for (const Poly& p : s) {
    std::vector<Pt> dev;
    dev.reserve(p.pts.size());
    for (const Pt& q : p.pts) dev.push_back(m.apply(q));
    ras_->add(dev);
  }
  composite(cv_, ras_, evenOdd, src, opacity);
}

void bboxOf(const Shape& s, double* x0, double* y0, double* x1, double* y1) {
  *x0 = *y0 = 1e300;
  *x1 = *y1 = -1e300;
  for (const Poly& p : s)
    for (const Pt& q : p.pts) {
      *x0 = fmin(*x0, q.x);
      *y0 = fmin(*y0, q.y);
      *x1 = fmax(*x1, q.x);
      *y1 = fmax(*y1, q.y);
    }
}

bool Renderer::makeSource(const Paint& p, const Style& st, float opacity, const Shape& bboxShape, const Mat& m,
                          Source* src) const {
  auto solid = [&](Color c) {
    src->kind = Source::Solid;
    src->rgba[0] = c.r * c.a;
    src->rgba[1] = c.g * c.a;
    src->rgba[2] = c.b * c.a;
    src->rgba[3] = c.a;
    return c.a > 0;
  };
  if (p.kind == Paint::None) return false;
  if (p.kind == Paint::Solid) return solid(p.color);
  if (p.kind == Paint::Current) return solid(st.color);
  // A gradient: attributes and stops are taken along its href chain.
  const Node* chain[8];
  int nchain = 0;
  for (const Node* g = p.ref; g != nullptr && nchain < 8; ++nchain) {
    chain[nchain] = g;
    const Str* h = g->attr("href");
    const Node* next = h ? byId(*h) : nullptr;
    if (next != nullptr && !(next->name.eq("linearGradient") || next->name.eq("radialGradient"))) next = nullptr;
    for (int i = 0; i <= nchain; ++i)
      if (chain[i] == next) next = nullptr;  // a cycle
    g = next;
  }
  auto attr = [&](const char* a) -> const Str* {
    for (int i = 0; i < nchain; ++i)
      if (const Str* v = chain[i]->attr(a)) return v;
    return nullptr;
  };
  std::vector<GradStop> stops;
  for (int i = 0; i < nchain && stops.empty(); ++i) {
    for (const Node* k : chain[i]->kids) {
      if (!k->name.eq("stop")) continue;
      Style ss;
      cascade(k, st, &ss);
      double off = 0;
      if (const Str* o = k->attr("offset")) {
        Str v = Trim(*o);
        const char* q = v.p;
        if (ReadNumber(&q, v.p + v.n, &off) && q < v.p + v.n && *q == '%') off /= 100;
      }
      if (off < 0) off = 0;
      if (off > 1) off = 1;
      if (!stops.empty() && off < stops.back().offset) off = stops.back().offset;
      Color c = ss.stopColor;
      c.a *= ss.stopOpacity;
      stops.push_back(GradStop{off, c});
    }
  }
  if (stops.empty()) return false;
  if (stops.size() == 1) return solid(stops[0].c);
  bool user = false;
  if (const Str* u = attr("gradientUnits")) user = Trim(*u).eq("userSpaceOnUse");
  Mat gm;
  if (!user) {
    double x0, y0, x1, y1;
    bboxOf(bboxShape, &x0, &y0, &x1, &y1);
    if (!(x1 > x0) || !(y1 > y0)) return false;  // no box to map onto
    gm = Mat{x1 - x0, 0, 0, y1 - y0, x0, y0};
  }
  if (const Str* t = attr("gradientTransform")) gm = gm * parseTransform(*t);
  Mat full = m * gm;
  if (!full.invert(&src->inv)) return false;
  Style none;
  none.fontSize = st.fontSize;
  auto coord = [&](const char* a, double ref, double def) {
    const Str* v = attr(a);
    double out;
    if (v == nullptr) return def;
    Str s = Trim(*v);
    if (!user && s.n && s.p[s.n - 1] == '%') {
      const char* q = s.p;
      if (ReadNumber(&q, s.p + s.n, &out)) return out / 100;
      return def;
    }
    if (!ParseLength(s, ref, st.fontSize, &out)) return def;
    return out;
  };
  double rw = user ? vw_ : 1, rh = user ? vh_ : 1, rd = user ? sqrt((vw_ * vw_ + vh_ * vh_) / 2) : 1;
  if (p.ref->name.eq("linearGradient")) {
    src->kind = Source::Linear;
    src->x1 = coord("x1", rw, 0);
    src->y1 = coord("y1", rh, 0);
    src->x2 = coord("x2", rw, user ? vw_ : 1);
    src->y2 = coord("y2", rh, 0);
  } else {
    src->kind = Source::Radial;
    src->cx = coord("cx", rw, user ? vw_ / 2 : 0.5);
    src->cy = coord("cy", rh, user ? vh_ / 2 : 0.5);
    src->r = coord("r", rd, user ? rd / 2 : 0.5);
    src->fx = coord("fx", rw, src->cx);
    src->fy = coord("fy", rh, src->cy);
    if (!(src->r > 0)) return solid(stops.back().c);
    // A focal point outside the circle is moved onto it (just inside).
    double dx = src->fx - src->cx, dy = src->fy - src->cy, d = sqrt(dx * dx + dy * dy);
    if (d > src->r * 0.999) {
      src->fx = src->cx + dx / d * src->r * 0.999;
      src->fy = src->cy + dy / d * src->r * 0.999;
    }
  }
  src->spread = 0;
  if (const Str* s = attr("spreadMethod")) {
    Str v = Trim(*s);
    src->spread = v.eq("reflect") ? 1 : v.eq("repeat") ? 2 : 0;
  }
  for (int i = 0; i < 256; ++i) {
    double t = i / 255.0;
    size_t k = 0;
    while (k + 1 < stops.size() && stops[k + 1].offset < t) ++k;
    Color c;
    if (t <= stops[0].offset) {
      c = stops[0].c;
    } else if (k + 1 >= stops.size()) {
      c = stops.back().c;
    } else {
      const GradStop& a = stops[k];
      const GradStop& b = stops[k + 1];
      double span = b.offset - a.offset;
      float f = span > 0 ? static_cast<float>((t - a.offset) / span) : 1.0f;
      if (f > 1) f = 1;
      c = Color{a.c.r + (b.c.r - a.c.r) * f, a.c.g + (b.c.g - a.c.g) * f, a.c.b + (b.c.b - a.c.b) * f,
                a.c.a + (b.c.a - a.c.a) * f};
    }
    src->lut[i][0] = c.r * c.a;
    src->lut[i][1] = c.g * c.a;
    src->lut[i][2] = c.b * c.a;
    src->lut[i][3] = c.a;
  }
  (void)opacity;
  return true;
}

void Renderer::paintShape(const Shape& s, const Style& st, const Mat& m, const Shape* bboxShape) {
  if (!st.visible || s.empty()) return;
  double tol = 0.2 / fmax(m.scale(), 1e-9);
  const Shape& box = bboxShape ? *bboxShape : s;
  Source* src = new Source();
  if (makeSource(st.fill, st, st.fillOpacity, box, m, src)) fill(s, m, st.evenOdd, *src, st.fillOpacity);
  if (st.stroke.kind != Paint::None && st.pen.width > 0) {
    Shape outline = Stroke(s, st.pen, tol);
    if (makeSource(st.stroke, st, st.strokeOpacity, box, m, src)) fill(outline, m, false, *src, st.strokeOpacity);
  }
  delete src;
}

void Renderer::shape(const Node* n, const Style& st, const Mat& m) {
  double tol = 0.2 / fmax(m.scale(), 1e-9);
  PathBuilder b(tol);
  double diag = sqrt((vw_ * vw_ + vh_ * vh_) / 2);
  Str name = n->name;
  if (name.eq("path")) {
    if (const Str* d = n->attr("d")) ParsePathData(d->p, d->n, &b);
  } else if (name.eq("rect")) {
    double x = len(n, "x", vw_, 0, st), y = len(n, "y", vh_, 0, st);
    double w = len(n, "width", vw_, 0, st), h = len(n, "height", vh_, 0, st);
    if (!(w > 0) || !(h > 0)) return;
    double rx = len(n, "rx", vw_, -1, st), ry = len(n, "ry", vh_, -1, st);
    if (rx < 0 && ry >= 0) rx = ry;
    if (ry < 0 && rx >= 0) ry = rx;
    if (rx < 0) rx = ry = 0;
    rx = fmin(rx, w / 2);
    ry = fmin(ry, h / 2);
    if (rx > 0 && ry > 0) {
      b.move(Pt{x + rx, y});
      b.line(Pt{x + w - rx, y});
      b.arc(rx, ry, 0, false, true, Pt{x + w, y + ry});
      b.line(Pt{x + w, y + h - ry});
      b.arc(rx, ry, 0, false, true, Pt{x + w - rx, y + h});
      b.line(Pt{x + rx, y + h});
      b.arc(rx, ry, 0, false, true, Pt{x, y + h - ry});
      b.line(Pt{x, y + ry});
      b.arc(rx, ry, 0, false, true, Pt{x + rx, y});
    } else {
      b.move(Pt{x, y});
      b.line(Pt{x + w, y});
      b.line(Pt{x + w, y + h});
      b.line(Pt{x, y + h});
    }
    b.close();
  } else if (name.eq("circle") || name.eq("ellipse")) {
    double cx = len(n, "cx", vw_, 0, st), cy = len(n, "cy", vh_, 0, st);
    double rx, ry;
    if (name.eq("circle")) {
      rx = ry = len(n, "r", diag, 0, st);
    } else {
      rx = len(n, "rx", vw_, -1, st);
      ry = len(n, "ry", vh_, -1, st);
      if (rx < 0) rx = ry;
      if (ry < 0) ry = rx;
    }
    if (!(rx > 0) || !(ry > 0)) return;
    b.move(Pt{cx + rx, cy});
    b.arc(rx, ry, 0, false, true, Pt{cx, cy + ry});
    b.arc(rx, ry, 0, false, true, Pt{cx - rx, cy});
    b.arc(rx, ry, 0, false, true, Pt{cx, cy - ry});
    b.arc(rx, ry, 0, false, true, Pt{cx + rx, cy});
    b.close();
  } else if (name.eq("line")) {
    b.move(Pt{len(n, "x1", vw_, 0, st), len(n, "y1", vh_, 0, st)});
    b.line(Pt{len(n, "x2", vw_, 0, st), len(n, "y2", vh_, 0, st)});
  } else if (name.eq("polyline") || name.eq("polygon")) {
    std::vector<double> v;
    if (const Str* pts = n->attr("points")) ParseNumbers(pts->p, pts->n, &v);
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      if (i == 0) {
        b.move(Pt{v[0], v[1]});
      } else {
        b.line(Pt{v[i], v[i + 1]});
      }
    }
    if (name.eq("polygon")) b.close();
  }
  budget_ -= static_cast<long>(b.points() / 16);
  Shape s = b.take();
  Style local = st;
  if (name.eq("line") || name.eq("polyline")) local.fill.kind = local.fill.kind;  // filled as viewers do
  paintShape(s, local, m, nullptr);
}

// --- text ---

size_t utf8Next(const char* p, const char* end, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(*p);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (p + n > end) n = 1;
  if (n == 1) {
    *cp = c < 0x80 ? c : 0xFFFD;
    return 1;
  }
  uint32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
  *cp = v;
  return n;
}

struct Glyph {
  const Font* font;
  int index;
  double x, y, size;
  const Style* style;
  bool space;
};

struct TextRun {
  std::vector<Glyph> glyphs;
  std::vector<Style*> styles;
  std::vector<size_t> chunkStart;  // glyph indices where a new anchored chunk starts
  std::vector<int> chunkAnchor;
  std::vector<double> chunkEnd;    // pen x at the end of each chunk
  double x = 0, y = 0;
  bool lastSpace = true;
};

void Renderer::text(const Node* n, const Style& st, const Mat& m) {
  TextRun run;
  layout(n, st, &run, 0);
  if (run.chunkEnd.size() < run.chunkStart.size()) run.chunkEnd.push_back(run.x);
  // Anchor each chunk.
  for (size_t c = 0; c < run.chunkStart.size(); ++c) {
    size_t from = run.chunkStart[c];
    size_t to = c + 1 < run.chunkStart.size() ? run.chunkStart[c + 1] : run.glyphs.size();
    if (from >= to || run.chunkAnchor[c] == 0) continue;
    double startX = run.glyphs[from].x;
    // A space that ends the chunk takes no part in its width.
    double endX = run.chunkEnd[c];
    if (run.glyphs[to - 1].space) endX = run.glyphs[to - 1].x;
    double width = endX - startX;
    double shift = run.chunkAnchor[c] == 1 ? -width / 2 : -width;
    for (size_t g = from; g < to; ++g) run.glyphs[g].x += shift;
  }
  double tol = 0.2 / fmax(m.scale(), 1e-9);
  for (const Glyph& g : run.glyphs) {
    if (--budget_ <= 0) break;
    stbtt_vertex* v = nullptr;
    int nv = stbtt_GetGlyphShape(&g.font->info, g.index, &v);
    if (nv <= 0) continue;
    double k = stbtt_ScaleForMappingEmToPixels(&g.font->info, static_cast<float>(g.size));
    PathBuilder b(tol);
    auto P = [&](double x, double y) { return Pt{g.x + x * k, g.y - y * k}; };
    for (int i = 0; i < nv; ++i) {
      const stbtt_vertex& q = v[i];
      switch (q.type) {
        case STBTT_vmove:
          if (i > 0) b.close();
          b.move(P(q.x, q.y));
          break;
        case STBTT_vline:
          b.line(P(q.x, q.y));
          break;
        case STBTT_vcurve:
          b.quad(P(q.cx, q.cy), P(q.x, q.y));
          break;
        case STBTT_vcubic:
          b.cubic(P(q.cx, q.cy), P(q.cx1, q.cy1), P(q.x, q.y));
          break;
      }
    }
    b.close();
    stbtt_FreeShape(&g.font->info, v);
    Shape s = b.take();
    paintShape(s, *g.style, m, nullptr);
  }
  for (Style* s : run.styles) delete s;
}

void Renderer::layout(const Node* n, const Style& st, TextRun* run, int depth) {
  if (depth > 32) return;
  auto positions = [&](const char* a, std::vector<double>* out) {
    if (const Str* s = n->attr(a)) ParseNumbers(s->p, s->n, out);
  };
  std::vector<double> xs, ys, dxs, dys;
  positions("x", &xs);
  positions("y", &ys);
  positions("dx", &dxs);
  positions("dy", &dys);
  bool newChunk = !xs.empty() || !ys.empty() || run->chunkStart.empty();
  if (!xs.empty()) run->x = xs[0];
  if (!ys.empty()) run->y = ys[0];
  if (!dxs.empty()) run->x += dxs[0];
  if (!dys.empty()) run->y += dys[0];
  if (newChunk) {
    if (!run->chunkStart.empty()) run->chunkEnd.push_back(run->x);
    run->chunkStart.push_back(run->glyphs.size());
    run->chunkAnchor.push_back(st.anchor);
  }
  const Font* font = pickFont(st.fontFamily, st.bold, st.italic);
  Style* kept = new Style(st);
  run->styles.push_back(kept);
  for (const Node* k : n->kids) {
    if (!k->isText()) {
      if (k->name.eq("tspan") || k->name.eq("a")) {
        Style cs;
        cascade(k, st, &cs);
        if (cs.display) layout(k, cs, run, depth + 1);
      }
      continue;
    }
    if (font == nullptr || !(st.fontSize > 0)) continue;
    double k2 = stbtt_ScaleForMappingEmToPixels(&font->info, static_cast<float>(st.fontSize));
    const char* p = k->text.p;
    const char* end = p + k->text.n;
    int prev = 0;
    while (p < end) {
      uint32_t cp;
      p += utf8Next(p, end, &cp);
      if (cp == '\n' || cp == '\r' || cp == '\t') cp = ' ';
      if (cp == ' ') {
        if (run->lastSpace) continue;
        run->lastSpace = true;
      } else {
        run->lastSpace = false;
      }
      int gi = stbtt_FindGlyphIndex(&font->info, static_cast<int>(cp));
      if (prev) run->x += stbtt_GetGlyphKernAdvance(&font->info, prev, gi) * k2;
      int adv = 0, lsb = 0;
      stbtt_GetGlyphHMetrics(&font->info, gi, &adv, &lsb);
      run->glyphs.push_back(Glyph{font, gi, run->x, run->y, st.fontSize, kept, cp == ' '});
      run->x += adv * k2;
      prev = gi;
    }
  }
}


bool docSize(const Node* root, double* w, double* h, double* vbw, double* vbh) {
  std::vector<double> vb;
  bool hasVb = false;
  if (const Str* v = root->attr("viewBox")) hasVb = ParseNumbers(v->p, v->n, &vb) == 4 && vb[2] > 0 && vb[3] > 0;
  auto absolute = [&](const char* a, double* out) {
    const Str* s = root->attr(a);
    if (s == nullptr) return false;
    Str t = Trim(*s);
    if (t.n && t.p[t.n - 1] == '%') return false;
    return ParseLength(t, 0, 16, out) && *out > 0 && isfinite(*out);
  };
  double aw = 0, ah = 0;
  bool hw = absolute("width", &aw), hh = absolute("height", &ah);
  if (hw && hh) {
    *w = aw;
    *h = ah;
  } else if (hasVb) {
    if (hw) {
      *w = aw;
      *h = aw * vb[3] / vb[2];
    } else if (hh) {
      *h = ah;
      *w = ah * vb[2] / vb[3];
    } else {
      *w = vb[2];
      *h = vb[3];
    }
  } else {
    return false;
  }
  *vbw = hasVb ? vb[2] : *w;
  *vbh = hasVb ? vb[3] : *h;
  return *w > 0 && *h > 0 && isfinite(*w) && isfinite(*h);
}

// Maps a picture of iw x ih onto the box (x, y, w, h) as
// preserveAspectRatio asks.
Mat fitMat(double iw, double ih, double x, double y, double w, double h, const Str* par) {
  Str ps = par ? Trim(*par) : Str{"xMidYMid", 8};
  double sx = w / iw, sy = h / ih;
  if (ps.n >= 4 && memcmp(ps.p, "none", 4) == 0) return Mat::translate(x, y) * Mat::scaling(sx, sy);
  bool slice = false;
  for (size_t i = 0; i + 5 <= ps.n; ++i)
    if (memcmp(ps.p + i, "slice", 5) == 0) slice = true;
  double s = slice ? fmax(sx, sy) : fmin(sx, sy);
  double ax = 0.5, ay = 0.5;
  if (ps.n >= 8) {
    if (memcmp(ps.p, "xMin", 4) == 0) ax = 0;
    if (memcmp(ps.p, "xMax", 4) == 0) ax = 1;
    if (memcmp(ps.p + 4, "YMin", 4) == 0) ay = 0;
    if (memcmp(ps.p + 4, "YMax", 4) == 0) ay = 1;
  }
  return Mat::translate(x + (w - iw * s) * ax, y + (h - ih * s) * ay) * Mat::scaling(s, s);
}

// The transform that fits the element's view box into w x h.
Mat viewBoxMat(const Node* n, double w, double h) {
  const Str* vb = n->attr("viewBox");
  if (vb == nullptr) return Mat{};
  std::vector<double> v;
  if (ParseNumbers(vb->p, vb->n, &v) != 4 || !(v[2] > 0) || !(v[3] > 0)) return Mat{};
  return fitMat(v[2], v[3], 0, 0, w, h, n->attr("preserveAspectRatio")) * Mat::translate(-v[0], -v[1]);
}

int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The bytes of a data address, and whether it says it holds SVG.
bool dataBytes(Str href, std::vector<unsigned char>* out, bool* isSvg) {
  href = Trim(href);
  if (href.n < 5 || memcmp(href.p, "data:", 5) != 0) return false;
  const char* comma = static_cast<const char*>(memchr(href.p, ',', href.n));
  if (comma == nullptr) return false;
  Str meta{href.p + 5, static_cast<size_t>(comma - href.p - 5)};
  bool base64 = meta.n >= 7 && memcmp(meta.p + meta.n - 7, ";base64", 7) == 0;
  *isSvg = meta.n >= 13 && memcmp(meta.p, "image/svg+xml", 13) == 0;
  const char* p = comma + 1;
  const char* end = href.p + href.n;
  if (base64) {
    unsigned acc = 0;
    int bits = 0;
    for (; p < end; ++p) {
      int v = b64(*p);
      if (v < 0) continue;  // white space and padding
      acc = (acc << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out->push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
      }
    }
  } else {
    for (; p < end; ++p) {
      if (*p == '%' && p + 2 < end) {
        auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : ((c | 32) >= 'a' && (c | 32) <= 'f') ? (c | 32) - 'a' + 10 : -1; };
        int a = hex(p[1]), b = hex(p[2]);
        if (a >= 0 && b >= 0) {
          out->push_back(static_cast<unsigned char>(a * 16 + b));
          p += 2;
          continue;
        }
      }
      out->push_back(static_cast<unsigned char>(*p));
    }
  }
  return !out->empty();
}

void Renderer::image(const Node* n, const Style& st, const Mat& m, int depth) {
  const Str* href = n->attr("href");
  if (href == nullptr || !st.visible) return;
  std::vector<unsigned char> bytes;
  bool isSvg = false;
  if (!dataBytes(*href, &bytes, &isSvg)) return;  // nothing outside the document is fetched
  double x = len(n, "x", vw_, 0, st), y = len(n, "y", vh_, 0, st);
  double w = len(n, "width", vw_, -1, st), h = len(n, "height", vh_, -1, st);
  const Str* par = n->attr("preserveAspectRatio");
  if (isSvg || (bytes.size() > 4 && memcmp(bytes.data(), "<", 1) == 0)) {
    if (depth > 48) return;
    Doc doc;
    if (!doc.parse(reinterpret_cast<const char*>(bytes.data()), bytes.size())) return;
    const Node* root = doc.root();
    double dw, dh, vbw, vbh;
    if (!root->name.eq("svg") || !docSize(root, &dw, &dh, &vbw, &vbh)) return;
    if (w < 0) w = dw;
    if (h < 0) h = dh;
    if (!(w > 0) || !(h > 0)) return;
    Renderer inner(cv_, ras_, vbw, vbh);
    inner.budget_ = budget_;
    inner.index(root);
    Style base;
    base.fill.kind = Paint::Solid;
    inner.draw(root, base, m * fitMat(dw, dh, x, y, w, h, par) * viewBoxMat(root, dw, dh), depth + 16);
    budget_ = inner.budget_;
    return;
  }
  int iw = 0, ih = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &iw, &ih, &comp, 4);
  if (px == nullptr) return;  // WebP and other formats are not drawn
  if (w < 0) w = iw;
  if (h < 0) h = ih;
  if (w > 0 && h > 0) {
    Mat fit = fitMat(iw, ih, x, y, w, h, par);
    Mat full = m * fit;
    Source* src = new Source();
    src->kind = Source::Image;
    src->img = px;
    src->iw = iw;
    src->ih = ih;
    src->alpha = 1;
    if (full.invert(&src->inv)) {
      // The picture's box within the element's box (slice may overflow it).
      Mat inv;
      fit.invert(&inv);
      Pt a = inv.apply(Pt{x, y}), b = inv.apply(Pt{x + w, y + h});
      double x0 = fmax(0, fmin(a.x, b.x)), y0 = fmax(0, fmin(a.y, b.y));
      double x1 = fmin(iw, fmax(a.x, b.x)), y1 = fmin(ih, fmax(a.y, b.y));
      if (x1 > x0 && y1 > y0) {
        Shape s(1);
        s[0].pts = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        s[0].closed = true;
        fill(s, full, false, *src, 1);
      }
    }
    delete src;
  }
  stbi_image_free(px);
}

void Renderer::drawChildren(const Node* n, const Style& st, const Mat& m, int depth) {
  for (const Node* k : n->kids) {
    if (budget_ <= 0) return;
    draw(k, st, m, depth + 1);
  }
}

void Renderer::draw(const Node* n, const Style& parent, const Mat& m, int depth) {
  if (n->isText() || depth > 96 || --budget_ <= 0) return;
  Str name = n->name;
  static const char* const kSkipped[] = {"defs", "symbol", "linearGradient", "radialGradient", "clipPath",
                                         "mask", "pattern", "marker", "style", "title", "desc", "metadata",
                                         "filter", "script", "foreignObject", "stop"};
  for (const char* s : kSkipped)
    if (name.eq(s)) return;
  Style st;
  cascade(n, parent, &st);
  if (!st.display || st.opacity <= 0) return;
  Mat mm = m;
  if (const Str* t = n->attr("transform")) mm = m * parseTransform(*t);

  Canvas* outer = cv_;
  Canvas layer;
  if (st.opacity < 1) {
    layer.w = cv_->w;
    layer.h = cv_->h;
    layer.px = static_cast<uint8_t*>(calloc(static_cast<size_t>(layer.w) * layer.h * 4, 1));
    if (layer.px == nullptr) __builtin_trap();
    cv_ = &layer;
  }
  float groupOpacity = st.opacity;
  st.opacity = 1;

  if (name.eq("g") || name.eq("a") || name.eq("switch")) {
    drawChildren(n, st, mm, depth);
  } else if (name.eq("svg")) {
    if (depth == 0) {
      drawChildren(n, st, mm, depth);
    } else {
      double x = len(n, "x", vw_, 0, st), y = len(n, "y", vh_, 0, st);
      double w = len(n, "width", vw_, vw_, st), h = len(n, "height", vh_, vh_, st);
      if (w > 0 && h > 0) drawChildren(n, st, mm * Mat::translate(x, y) * viewBoxMat(n, w, h), depth);
    }
  } else if (name.eq("use")) {
    const Str* href = n->attr("href");
    const Node* target = href ? byId(*href) : nullptr;
    if (target != nullptr) {
      Mat um = mm * Mat::translate(len(n, "x", vw_, 0, st), len(n, "y", vh_, 0, st));
      if (target->name.eq("symbol")) {
        Style ss;
        cascade(target, st, &ss);
        double w = len(n, "width", vw_, vw_, st), h = len(n, "height", vh_, vh_, st);
        if (w > 0 && h > 0) drawChildren(target, ss, um * viewBoxMat(target, w, h), depth);
      } else {
        draw(target, st, um, depth + 1);
      }
    }
  } else if (name.eq("path") || name.eq("rect") || name.eq("circle") || name.eq("ellipse") || name.eq("line") ||
             name.eq("polyline") || name.eq("polygon")) {
    shape(n, st, mm);
  } else if (name.eq("text")) {
    text(n, st, mm);
  } else if (name.eq("image")) {
    image(n, st, mm, depth);
  }

  if (cv_ != outer) {
    cv_ = outer;
    size_t count = static_cast<size_t>(layer.w) * layer.h;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* s = layer.px + i * 4;
      if (s[3] == 0) continue;
      uint8_t* d = outer->px + i * 4;
      float k = groupOpacity;
      float inv = 1 - s[3] / 255.0f * k;
      for (int c = 0; c < 4; ++c) {
        float v = s[c] * k + d[c] * inv;
        d[c] = static_cast<uint8_t>(v > 255 ? 255 : v + 0.5f);
      }
    }
    free(layer.px);
  }
}

}  // namespace
}  // namespace svg

using svg::Canvas;

extern "C" {

__attribute__((export_name("tv_alloc"))) uint32_t tv_alloc(uint32_t n) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(malloc(n ? n : 1)));
}

__attribute__((export_name("tv_free"))) void tv_free(uint32_t p, uint32_t) {
  free(reinterpret_cast<void*>(static_cast<uintptr_t>(p)));
}

__attribute__((export_name("tv_add_font"))) void tv_add_font(uint32_t p, uint32_t n) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(p));
  if (n < 12) return;
  if (svg::gFonts == nullptr) svg::gFonts = new std::vector<svg::Font>();
  svg::Font f;
  memset(&f, 0, sizeof f);
  int off = stbtt_GetFontOffsetForIndex(data, 0);
  if (off < 0 || !stbtt_InitFont(&f.info, data, off)) return;
  svg::nameOf(&f.info, 1, f.family, sizeof f.family);
  char sub[64];
  svg::nameOf(&f.info, 2, sub, sizeof sub);
  f.bold = svg::containsNoCase(sub, "bold");
  f.italic = svg::containsNoCase(sub, "italic") || svg::containsNoCase(sub, "oblique");
  svg::gFonts->push_back(f);
}

__attribute__((export_name("tv_set_families"))) void tv_set_families(uint32_t p, uint32_t n) {
  const char* s = reinterpret_cast<const char*>(static_cast<uintptr_t>(p));
  int line = 0;
  size_t k = 0;
  for (int i = 0; i < 3; ++i) svg::gFamilies[i][0] = 0;
  for (uint32_t i = 0; i < n && line < 3; ++i) {
    if (s[i] == '\n') {
      svg::gFamilies[line][k] = 0;
      ++line;
      k = 0;
      continue;
    }
    if (k + 1 < sizeof svg::gFamilies[0]) svg::gFamilies[line][k++] = s[i];
    svg::gFamilies[line][k] = 0;
  }
  for (int i = 1; i < 3; ++i)
    if (svg::gFamilies[i][0] == 0) memcpy(svg::gFamilies[i], svg::gFamilies[0], sizeof svg::gFamilies[0]);
}

__attribute__((export_name("tv_render"))) int tv_render(uint32_t p, uint32_t n, int w, int h) {
  using namespace svg;
  free(gOut);
  gOut = nullptr;
  gOutLen = gOutW = gOutH = 0;
  Doc doc;
  if (!doc.parse(reinterpret_cast<const char*>(static_cast<uintptr_t>(p)), n)) {
    setErr("parse: ", doc.err());
    return 1;
  }
  const Node* root = doc.root();
  if (!root->name.eq("svg")) {
    setErr("parse: the root element is not svg");
    return 1;
  }
  double dw, dh, vbw, vbh;
  if (!docSize(root, &dw, &dh, &vbw, &vbh)) {
    setErr("the image has no size");
    return 1;
  }
  if (w < 1 || h < 1) {
    setErr("no size to draw at");
    return 1;
  }
  double s = fmin(w / dw, h / dh);
  double rw = round(dw * s), rh = round(dh * s);
  int ow = rw < 1 ? 1 : rw > w ? w : static_cast<int>(rw);
  int oh = rh < 1 ? 1 : rh > h ? h : static_cast<int>(rh);
  Canvas cv;
  cv.w = ow;
  cv.h = oh;
  cv.px = static_cast<uint8_t*>(calloc(static_cast<size_t>(ow) * oh * 4, 1));
  Raster* ras = new Raster();
  if (cv.px == nullptr || !ras->init(ow, oh)) {
    free(cv.px);
    delete ras;
    setErr("cannot allocate the canvas");
    return 1;
  }
  Renderer r(&cv, ras, vbw, vbh);
  r.index(root);
  Style base;
  base.fill.kind = Paint::Solid;
  r.draw(root, base, Mat::scaling(s, s) * viewBoxMat(root, dw, dh), 0);
  delete ras;
  if (r.tooComplex()) {
    free(cv.px);
    setErr("the drawing is too complex");
    return 1;
  }
  gOut = cv.px;
  gOutLen = static_cast<uint32_t>(static_cast<size_t>(ow) * oh * 4);
  gOutW = static_cast<uint32_t>(ow);
  gOutH = static_cast<uint32_t>(oh);
  return 0;
}

__attribute__((export_name("tv_out_ptr"))) uint32_t tv_out_ptr() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(svg::gOut));
}
__attribute__((export_name("tv_out_len"))) uint32_t tv_out_len() { return svg::gOutLen; }
__attribute__((export_name("tv_out_w"))) uint32_t tv_out_w() { return svg::gOutW; }
__attribute__((export_name("tv_out_h"))) uint32_t tv_out_h() { return svg::gOutH; }
__attribute__((export_name("tv_err_ptr"))) uint32_t tv_err_ptr() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(svg::gErr));
}
__attribute__((export_name("tv_err_len"))) uint32_t tv_err_len() { return svg::gErrLen; }

}  // extern "C"
