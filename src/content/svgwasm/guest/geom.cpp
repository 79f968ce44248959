#include "geom.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace svg {

bool Mat::invert(Mat* out) const {
  double dt = det();
  if (!(fabs(dt) > 1e-300) || !isfinite(dt)) return false;
  double id = 1 / dt;
  *out = Mat{d * id, -b * id, -c * id, a * id, (c * f - d * e) * id, (b * e - a * f) * id};
  return true;
}

double Mat::scale() const { return sqrt(fabs(det())); }

// --- path building ---

void PathBuilder::ensure() {
  if (!open_) {
    shape_.push_back(Poly{});
    shape_.back().pts.push_back(cur_);
    start_ = cur_;
    open_ = true;
    ++points_;
  }
}

void PathBuilder::move(Pt p) {
  if (open_ && shape_.back().pts.size() < 2 && !shape_.back().closed) shape_.pop_back();
  open_ = false;
  cur_ = p;
  start_ = p;
  ensure();
}

void PathBuilder::line(Pt p) {
  ensure();
  shape_.back().pts.push_back(p);
  cur_ = p;
  ++points_;
}

static int segmentsFor(double dd, double tol) {
  double n = ceil(sqrt(dd / tol));
  if (!(n >= 1)) return 1;
  return n > 200 ? 200 : static_cast<int>(n);
}

void PathBuilder::quad(Pt c, Pt p) {
  ensure();
  Pt s = cur_;
  double ddx = s.x - 2 * c.x + p.x, ddy = s.y - 2 * c.y + p.y;
  int n = segmentsFor(sqrt(ddx * ddx + ddy * ddy) * 0.25, tol_);
  for (int i = 1; i <= n; ++i) {
    double t = static_cast<double>(i) / n, u = 1 - t;
    line(Pt{u * u * s.x + 2 * u * t * c.x + t * t * p.x, u * u * s.y + 2 * u * t * c.y + t * t * p.y});
  }
}

void PathBuilder::cubic(Pt c1, Pt c2, Pt p) {
  ensure();
  Pt s = cur_;
  double ax = s.x - 2 * c1.x + c2.x, ay = s.y - 2 * c1.y + c2.y;
  double bx = c1.x - 2 * c2.x + p.x, by = c1.y - 2 * c2.y + p.y;
  double dd = fmax(sqrt(ax * ax + ay * ay), sqrt(bx * bx + by * by));
  int n = segmentsFor(dd * 0.75, tol_);
  for (int i = 1; i <= n; ++i) {
    double t = static_cast<double>(i) / n, u = 1 - t;
    double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    line(Pt{w0 * s.x + w1 * c1.x + w2 * c2.x + w3 * p.x, w0 * s.y + w1 * c1.y + w2 * c2.y + w3 * p.y});
  }
}

void PathBuilder::arc(double rx, double ry, double angle, bool large, bool sweep, Pt p) {
  Pt s = cur_;
  rx = fabs(rx);
  ry = fabs(ry);
  if ((s.x == p.x && s.y == p.y)) return;
  if (rx == 0 || ry == 0) {
    line(p);
    return;
  }
  double phi = angle * M_PI / 180, cp = cos(phi), sp = sin(phi);
  double dx = (s.x - p.x) / 2, dy = (s.y - p.y) / 2;
  double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
  double lam = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lam > 1) {
    double r = sqrt(lam);
    rx *= r;
    ry *= r;
  }
  double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double co = den > 0 && num > 0 ? sqrt(num / den) : 0;
  if (large == sweep) co = -co;
  double cx1 = co * rx * y1 / ry, cy1 = -co * ry * x1 / rx;
  double cx = cp * cx1 - sp * cy1 + (s.x + p.x) / 2, cy = sp * cx1 + cp * cy1 + (s.y + p.y) / 2;
  double th1 = atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
  double th2 = atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx);
  double dth = th2 - th1;
  if (sweep && dth < 0) dth += 2 * M_PI;
  if (!sweep && dth > 0) dth -= 2 * M_PI;
  int n = static_cast<int>(ceil(fabs(dth) / (M_PI / 2)));
  if (n < 1) n = 1;
  double step = dth / n;
  double k = 4.0 / 3.0 * tan(step / 4);
  double th = th1;
  for (int i = 0; i < n; ++i) {
    double c1 = cos(th), s1 = sin(th), c2 = cos(th + step), s2 = sin(th + step);
    auto onEllipse = [&](double ex, double ey) {
      return Pt{cx + cp * rx * ex - sp * ry * ey, cy + sp * rx * ex + cp * ry * ey};
    };
    Pt q1 = onEllipse(c1 - k * s1, s1 + k * c1);
    Pt q2 = onEllipse(c2 + k * s2, s2 - k * c2);
    Pt q3 = i == n - 1 ? p : onEllipse(c2, s2);
    cubic(q1, q2, q3);
    th += step;
  }
}

void PathBuilder::close() {
  if (open_) {
    shape_.back().closed = true;
    open_ = false;
    cur_ = start_;
  }
}

Shape PathBuilder::take() {
  if (open_ && shape_.back().pts.size() < 2) shape_.pop_back();
  open_ = false;
  Shape s;
  s.swap(shape_);
  return s;
}

// --- numbers and path data ---

static bool isWsp(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

static void skipSep(const char** p, const char* end) {
  while (*p < end && isWsp(**p)) ++*p;
  if (*p < end && **p == ',') {
    ++*p;
    while (*p < end && isWsp(**p)) ++*p;
  }
}

bool ReadNumber(const char** pp, const char* end, double* out) {
  const char* p = *pp;
  while (p < end && isWsp(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  double v = 0;
  bool digits = false;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    digits = true;
  }
  if (p < end && *p == '.') {
    ++p;
    double scale = 0.1;
    while (p < end && *p >= '0' && *p <= '9') {
      v += (*p++ - '0') * scale;
      scale *= 0.1;
      digits = true;
    }
  }
  if (!digits) return false;
  if (p < end && (*p == 'e' || *p == 'E') && p + 1 < end &&
      ((p[1] >= '0' && p[1] <= '9') ||
       ((p[1] == '-' || p[1] == '+') && p + 2 < end && p[2] >= '0' && p[2] <= '9'))) {
    ++p;
    bool eneg = false;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    int e = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (e < 400) e = e * 10 + (*p - '0');
      ++p;
    }
    v *= pow(10.0, eneg ? -e : e);
  }
  *out = neg ? -v : v;
  *pp = p;
  return true;
}

size_t ParseNumbers(const char* p, size_t n, std::vector<double>* out) {
  const char* end = p + n;
  size_t k = 0;
  for (;;) {
    skipSep(&p, end);
    double v;
    if (!ReadNumber(&p, end, &v)) break;
    out->push_back(v);
    ++k;
  }
  return k;
}

static bool readFlag(const char** p, const char* end, bool* out) {
  skipSep(p, end);
  if (*p < end && (**p == '0' || **p == '1')) {
    *out = **p == '1';
    ++*p;
    return true;
  }
  return false;
}

void ParsePathData(const char* p, size_t n, PathBuilder* b) {
  const char* end = p + n;
  char cmd = 0;
  Pt lastCtrl;
  char lastCmd = 0;
  while (p < end) {
    while (p < end && isWsp(*p)) ++p;
    if (p >= end) break;
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      cmd = c;
      ++p;
    } else if (cmd == 0) {
      return;
    } else if (cmd == 'M') {
      cmd = 'L';  // numbers after a moveto are lineto
    } else if (cmd == 'm') {
      cmd = 'l';
    }
    bool rel = cmd >= 'a';
    Pt cur = b->current();
    auto pt = [&](double x, double y) { return rel ? Pt{cur.x + x, cur.y + y} : Pt{x, y}; };
    double v[7];
    auto nums = [&](int k) {
      for (int i = 0; i < k; ++i) {
        skipSep(&p, end);
        if (!ReadNumber(&p, end, &v[i])) return false;
      }
      skipSep(&p, end);
      return true;
    };
    char up = rel ? static_cast<char>(cmd - 32) : cmd;
    switch (up) {
      case 'M':
        if (!nums(2)) return;
        b->move(pt(v[0], v[1]));
        break;
      case 'L':
        if (!nums(2)) return;
        b->line(pt(v[0], v[1]));
        break;
      case 'H':
        if (!nums(1)) return;
        b->line(Pt{rel ? cur.x + v[0] : v[0], cur.y});
        break;
      case 'V':
        if (!nums(1)) return;
        b->line(Pt{cur.x, rel ? cur.y + v[0] : v[0]});
        break;
      case 'C': {
        if (!nums(6)) return;
        Pt c1 = pt(v[0], v[1]), c2 = pt(v[2], v[3]), e = pt(v[4], v[5]);
        b->cubic(c1, c2, e);
        lastCtrl = c2;
        break;
      }
      case 'S': {
        if (!nums(4)) return;
        Pt c1 = (lastCmd == 'C' || lastCmd == 'S') ? Pt{2 * cur.x - lastCtrl.x, 2 * cur.y - lastCtrl.y} : cur;
        Pt c2 = pt(v[0], v[1]), e = pt(v[2], v[3]);
        b->cubic(c1, c2, e);
        lastCtrl = c2;
        break;
      }
      case 'Q': {
        if (!nums(4)) return;
        Pt c1 = pt(v[0], v[1]), e = pt(v[2], v[3]);
        b->quad(c1, e);
        lastCtrl = c1;
        break;
      }
      case 'T': {
        if (!nums(2)) return;
        Pt c1 = (lastCmd == 'Q' || lastCmd == 'T') ? Pt{2 * cur.x - lastCtrl.x, 2 * cur.y - lastCtrl.y} : cur;
        Pt e = pt(v[0], v[1]);
        b->quad(c1, e);
        lastCtrl = c1;
        break;
      }
      case 'A': {
        bool large, sweep;
        skipSep(&p, end);
        if (!ReadNumber(&p, end, &v[0])) return;
        skipSep(&p, end);
        if (!ReadNumber(&p, end, &v[1])) return;
        skipSep(&p, end);
        if (!ReadNumber(&p, end, &v[2])) return;
        if (!readFlag(&p, end, &large) || !readFlag(&p, end, &sweep)) return;
        if (!nums(2)) return;
        b->arc(v[0], v[1], v[2], large, sweep, pt(v[3], v[4]));
        break;
      }
      case 'Z':
        b->close();
        skipSep(&p, end);
        break;
      default:
        return;
    }
    lastCmd = up;
  }
}

// --- stroking ---

static double polyArea(const std::vector<Pt>& p) {
  double a = 0;
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) a += (p[j].x * p[i].y - p[i].x * p[j].y);
  return a / 2;
}

static void emit(Shape* out, std::vector<Pt> pts) {
  if (pts.size() < 3) return;
  if (polyArea(pts) < 0) {
    for (size_t i = 0, j = pts.size() - 1; i < j; ++i, --j) {
      Pt t = pts[i];
      pts[i] = pts[j];
      pts[j] = t;
    }
  }
  Poly p;
  p.pts = static_cast<std::vector<Pt>&&>(pts);
  p.closed = true;
  out->push_back(static_cast<Poly&&>(p));
}

static void disc(Shape* out, Pt c, double r, double tol) {
  double ratio = 1 - tol / r;
  int n = ratio <= -1 ? 8 : static_cast<int>(ceil(2 * M_PI / (2 * acos(ratio < 1 ? ratio : 1))));
  if (n < 8) n = 8;
  if (n > 96) n = 96;
  std::vector<Pt> pts;
  for (int i = 0; i < n; ++i) {
    double a = 2 * M_PI * i / n;
    pts.push_back(Pt{c.x + r * cos(a), c.y + r * sin(a)});
  }
  emit(out, static_cast<std::vector<Pt>&&>(pts));
}

static void strokeOne(Shape* out, std::vector<Pt> pts, bool closed, const StrokeStyle& st, double tol) {
  // Repeated points give no direction.
  std::vector<Pt> q;
  for (const Pt& p : pts)
    if (q.empty() || fabs(p.x - q.back().x) > 1e-9 || fabs(p.y - q.back().y) > 1e-9) q.push_back(p);
  if (closed && q.size() > 1 && fabs(q[0].x - q.back().x) < 1e-9 && fabs(q[0].y - q.back().y) < 1e-9) q.pop_back();
  double hw = st.width / 2;
  if (q.size() == 1) {
    if (st.cap == Cap::Round) disc(out, q[0], hw, tol);
    if (st.cap == Cap::Square)
      emit(out, {{q[0].x - hw, q[0].y - hw}, {q[0].x + hw, q[0].y - hw}, {q[0].x + hw, q[0].y + hw},
                 {q[0].x - hw, q[0].y + hw}});
    return;
  }
  if (q.size() < 2) return;
  size_t nseg = closed ? q.size() : q.size() - 1;
  auto normal = [&](size_t i) {
    Pt a = q[i], b = q[(i + 1) % q.size()];
    double dx = b.x - a.x, dy = b.y - a.y, len = sqrt(dx * dx + dy * dy);
    return Pt{-dy / len * hw, dx / len * hw};
  };
  for (size_t i = 0; i < nseg; ++i) {
    Pt a = q[i], b = q[(i + 1) % q.size()];
    Pt nm = normal(i);
    Pt ext{0, 0};
    double dx = b.x - a.x, dy = b.y - a.y, len = sqrt(dx * dx + dy * dy);
    Pt dir{dx / len * hw, dy / len * hw};
    Pt a2 = a, b2 = b;
    if (!closed && st.cap == Cap::Square) {
      if (i == 0) a2 = Pt{a.x - dir.x, a.y - dir.y};
      if (i == nseg - 1) b2 = Pt{b.x + dir.x, b.y + dir.y};
    }
    (void)ext;
    emit(out, {{a2.x + nm.x, a2.y + nm.y}, {b2.x + nm.x, b2.y + nm.y}, {b2.x - nm.x, b2.y - nm.y},
               {a2.x - nm.x, a2.y - nm.y}});
  }
  // Joins at every inner vertex (every vertex of a closed path).
  size_t first = closed ? 0 : 1, last = closed ? q.size() : q.size() - 1;
  for (size_t v = first; v < last; ++v) {
    size_t prev = (v + q.size() - 1) % q.size();
    Pt p = q[v];
    Pt n0 = normal(prev), n1 = normal(v);
    double cross = n0.x * n1.y - n0.y * n1.x;
    if (fabs(cross) < 1e-12 && n0.x * n1.x + n0.y * n1.y > 0) continue;  // straight on
    if (st.join == Join::Round) {
      disc(out, p, hw, tol);
      continue;
    }
    // The outer side is where the normals turn away from.
    double sgn = cross > 0 ? -1 : 1;
    Pt o0{p.x + sgn * n0.x, p.y + sgn * n0.y}, o1{p.x + sgn * n1.x, p.y + sgn * n1.y};
    if (st.join == Join::Miter) {
      double cosTheta = (n0.x * n1.x + n0.y * n1.y) / (hw * hw);
      double ratio = 1 / sqrt((1 + cosTheta) / 2 > 1e-12 ? (1 + cosTheta) / 2 : 1e-12);
      if (ratio <= st.miter) {
        Pt m{n0.x + n1.x, n0.y + n1.y};
        double ml = sqrt(m.x * m.x + m.y * m.y);
        if (ml > 1e-12) {
          double len = hw * ratio;
          Pt tip{p.x + sgn * m.x / ml * len, p.y + sgn * m.y / ml * len};
          emit(out, {p, o0, tip, o1});
          continue;
        }
      }
    }
    emit(out, {p, o0, o1});
  }
  if (!closed && st.cap == Cap::Round) {
    disc(out, q.front(), hw, tol);
    disc(out, q.back(), hw, tol);
  }
}

// Splits a polyline into its dashes.
static void dash(const Poly& poly, const StrokeStyle& st, std::vector<Poly>* out) {
  double total = 0;
  for (double d : st.dashes) total += d;
  if (!(total > 0)) {
    out->push_back(poly);
    return;
  }
  std::vector<Pt> pts = poly.pts;
  if (poly.closed && !pts.empty()) pts.push_back(pts[0]);
  size_t di = 0;
  double left = 0;
  double off = fmod(st.dashOffset, total);
  if (off < 0) off += total;
  // Find the dash the offset falls in.
  while (off >= st.dashes[di]) {
    off -= st.dashes[di];
    di = (di + 1) % st.dashes.size();
  }
  left = st.dashes[di] - off;
  bool on = di % 2 == 0;
  Poly cur;
  if (on && !pts.empty()) cur.pts.push_back(pts[0]);
  size_t guard = 0;
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    Pt a = pts[i], b = pts[i + 1];
    double seg = sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
    double pos = 0;
    while (seg - pos > left) {
      if (++guard > 200000) return;  // a dash pattern far finer than the canvas
      pos += left;
      Pt m{a.x + (b.x - a.x) * pos / seg, a.y + (b.y - a.y) * pos / seg};
      if (on) {
        cur.pts.push_back(m);
        out->push_back(cur);
        cur.pts.clear();
      } else {
        cur.pts.push_back(m);
      }
      on = !on;
      di = (di + 1) % st.dashes.size();
      left = st.dashes[di];
    }
    left -= seg - pos;
    if (on) cur.pts.push_back(b);
  }
  if (on && cur.pts.size() > 1) out->push_back(cur);
}

Shape Stroke(const Shape& path, const StrokeStyle& st, double tol) {
  Shape out;
  if (!(st.width > 0)) return out;
  for (const Poly& p : path) {
    if (!st.dashes.empty()) {
      std::vector<Poly> pieces;
      dash(p, st, &pieces);
      for (Poly& d : pieces) strokeOne(&out, d.pts, false, st, tol);
    } else {
      strokeOne(&out, p.pts, p.closed, st, tol);
    }
  }
  return out;
}

// --- rasterising ---

bool Raster::init(int w, int h) {
  w_ = w;
  h_ = h;
  size_t cells = static_cast<size_t>(w + 2) * static_cast<size_t>(h);
  acc_ = static_cast<float*>(calloc(cells, sizeof(float)));
  cov_ = static_cast<float*>(calloc(static_cast<size_t>(w + 2), sizeof(float)));
  return acc_ != nullptr && cov_ != nullptr;
}

Raster::~Raster() {
  free(acc_);
  free(cov_);
}

void Raster::add(const std::vector<Pt>& pts) {
  if (pts.size() < 2) return;
  for (size_t i = 0; i < pts.size(); ++i) line(pts[i], pts[(i + 1) % pts.size()]);
}

// Splits the line where it leaves [0, w] in x, laying the parts outside
// onto the edges (what lies left of the canvas still covers what is right
// of it; what lies right of it covers nothing).
void Raster::line(Pt a, Pt b) {
  if (!isfinite(a.x) || !isfinite(a.y) || !isfinite(b.x) || !isfinite(b.y)) return;
  if (a.y == b.y) return;
  if ((a.y <= 0 && b.y <= 0) || (a.y >= h_ && b.y >= h_)) return;
  double w = w_;
  double xs[4] = {0, w, 0, 0};
  Pt pts[4];
  int np = 0;
  pts[np++] = a;
  // Crossings of x = 0 and x = w, in order along the line.
  double ts[2];
  int nt = 0;
  for (int k = 0; k < 2; ++k) {
    double x = xs[k];
    if ((a.x - x) * (b.x - x) < 0) ts[nt++] = (x - a.x) / (b.x - a.x);
  }
  if (nt == 2 && ts[0] > ts[1]) {
    double t = ts[0];
    ts[0] = ts[1];
    ts[1] = t;
  }
  for (int k = 0; k < nt; ++k) pts[np++] = Pt{a.x + (b.x - a.x) * ts[k], a.y + (b.y - a.y) * ts[k]};
  pts[np++] = b;
  for (int k = 0; k + 1 < np; ++k) {
    Pt p = pts[k], q = pts[k + 1];
    double mid = (p.x + q.x) / 2;
    if (mid < 0) {
      p.x = 0;
      q.x = 0;
    } else if (mid > w) {
      p.x = w;
      q.x = w;
    }
    if (p.x < 0) p.x = 0;
    if (q.x < 0) q.x = 0;
    if (p.x > w) p.x = w;
    if (q.x > w) q.x = w;
    cell(p, q);
  }
}

// Accumulates the signed area of one line inside [0, w] x (any y).
void Raster::cell(Pt p0, Pt p1) {
  if (p0.y == p1.y) return;
  float dir = 1;
  if (p0.y > p1.y) {
    dir = -1;
    Pt t = p0;
    p0 = p1;
    p1 = t;
  }
  double dxdy = (p1.x - p0.x) / (p1.y - p0.y);
  double x = p0.x;
  double y0 = p0.y, y1 = p1.y;
  if (y0 < 0) {
    x -= y0 * dxdy;
    y0 = 0;
  }
  if (y1 > h_) y1 = h_;
  if (y0 >= y1) return;
  int ystart = static_cast<int>(y0), yend = static_cast<int>(ceil(y1));
  if (ystart < minY_ || maxY_ < minY_) minY_ = ystart;
  if (yend - 1 > maxY_) maxY_ = yend - 1;
  int stride = w_ + 2;
  for (int y = ystart; y < yend; ++y) {
    float* row = acc_ + static_cast<size_t>(y) * stride;
    double dy = fmin(y + 1.0, y1) - fmax(static_cast<double>(y), y0);
    double xnext = x + dxdy * dy;
    float d = static_cast<float>(dy) * dir;
    double xa = x < xnext ? x : xnext, xb = x < xnext ? xnext : x;
    if (xa < 0) xa = 0;
    if (xb > w_) xb = w_;
    double xaf = floor(xa);
    int xai = static_cast<int>(xaf);
    double xbc = ceil(xb);
    int xbi = static_cast<int>(xbc);
    if (xai < minX_ || maxX_ < minX_) minX_ = xai;
    if (xbi > maxX_) maxX_ = xbi;
    if (xbi <= xai + 1) {
      double xmf = 0.5 * (x + xnext) - xaf;
      row[xai] += d - static_cast<float>(d * xmf);
      row[xai + 1] += static_cast<float>(d * xmf);
    } else {
      double s = 1 / (xb - xa);
      double x0f = xa - xaf;
      double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
      double x1f = xb - xbc + 1;
      double am = 0.5 * s * x1f * x1f;
      row[xai] += static_cast<float>(d * a0);
      if (xbi == xai + 2) {
        row[xai + 1] += static_cast<float>(d * (1 - a0 - am));
      } else {
        double a1 = s * (1.5 - x0f);
        row[xai + 1] += static_cast<float>(d * (a1 - a0));
        for (int xi = xai + 2; xi < xbi - 1; ++xi) row[xi] += static_cast<float>(d * s);
        double a2 = a1 + (xbi - xai - 3) * s;
        row[xbi - 1] += static_cast<float>(d * (1 - a2 - am));
      }
      row[xbi] += static_cast<float>(d * am);
    }
    x = xnext;
  }
}

}  // namespace svg
