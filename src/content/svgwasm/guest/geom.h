// Geometry of the guest renderer: affine matrices, flattened paths, the
// path data reader, the stroker and the anti-aliased area rasteriser.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace svg {

struct Pt {
  double x = 0, y = 0;
};

// | a c e |
// | b d f |
struct Mat {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Pt apply(Pt p) const { return Pt{a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // This transform after o (points go through o first).
  Mat operator*(const Mat& o) const {
    return Mat{a * o.a + c * o.b,       b * o.a + d * o.b,       a * o.c + c * o.d,
               b * o.c + d * o.d,       a * o.e + c * o.f + e,   b * o.e + d * o.f + f};
  }
  double det() const { return a * d - b * c; }
  bool invert(Mat* out) const;
  // The length one user unit gets in device units (geometric mean).
  double scale() const;
  static Mat translate(double x, double y) { return Mat{1, 0, 0, 1, x, y}; }
  static Mat scaling(double sx, double sy) { return Mat{sx, 0, 0, sy, 0, 0}; }
};

// Subpaths of points; each subpath closed or open.
struct Poly {
  std::vector<Pt> pts;
  bool closed = false;
};
using Shape = std::vector<Poly>;

// Builds a flattened shape: curves become lines within tol (user units).
class PathBuilder {
 public:
  explicit PathBuilder(double tol) : tol_(tol) {}
  void move(Pt p);
  void line(Pt p);
  void quad(Pt c, Pt p);
  void cubic(Pt c1, Pt c2, Pt p);
  // An elliptical arc as in SVG path data, from the current point.
  void arc(double rx, double ry, double angle, bool large, bool sweep, Pt p);
  void close();
  Pt current() const { return cur_; }
  Pt start() const { return start_; }
  Shape take();
  // Points so far, to bound the work a document can ask for.
  size_t points() const { return points_; }

 private:
  void ensure();
  double tol_;
  Shape shape_;
  Pt cur_, start_;
  bool open_ = false;
  size_t points_ = 0;
};

// Reads SVG path data into the builder; stops at the first error (what was
// read until then is drawn, as viewers do).
void ParsePathData(const char* p, size_t n, PathBuilder* b);

// Reads the numbers of a list ("1,2 3e1-4"); returns how many were read.
size_t ParseNumbers(const char* p, size_t n, std::vector<double>* out);
// One number at *p (advancing it); false when there is none.
bool ReadNumber(const char** p, const char* end, double* out);

enum class Cap { Butt, Round, Square };
enum class Join { Miter, Round, Bevel };

struct StrokeStyle {
  double width = 1;
  Cap cap = Cap::Butt;
  Join join = Join::Miter;
  double miter = 4;
  std::vector<double> dashes;
  double dashOffset = 0;
};

// The outline of the stroke as polygons that all wind the same way, so
// that their nonzero union is the stroked area. tol in user units.
Shape Stroke(const Shape& path, const StrokeStyle& st, double tol);

// Coverage accumulation over a canvas-sized buffer (signed area per cell,
// summed along each row).
class Raster {
 public:
  bool init(int w, int h);
  ~Raster();
  // Adds the polygon (device coordinates), closed implicitly.
  void add(const std::vector<Pt>& pts);
  // Calls fn(y, x0, x1, coverage row) for each touched row, then clears
  // what it touched. coverage[x] in 0..1 for x in [x0, x1).
  template <class F>
  void sweep(bool evenOdd, F fn);
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  void line(Pt a, Pt b);
  void cell(Pt a, Pt b);
  int w_ = 0, h_ = 0;
  float* acc_ = nullptr;
  float* cov_ = nullptr;
  int minY_ = 0, maxY_ = -1;
  int minX_ = 0, maxX_ = -1;
};

template <class F>
void Raster::sweep(bool evenOdd, F fn) {
  if (maxY_ < minY_) return;
  int x0 = minX_ < 0 ? 0 : minX_;
  int x1 = maxX_ + 2 > w_ ? w_ : maxX_ + 2;
  for (int y = minY_; y <= maxY_; ++y) {
    float* row = acc_ + static_cast<size_t>(y) * (w_ + 2);
    float sum = 0;
    // Cells left of x0 hold nothing: minX_ is the leftmost written.
    for (int x = x0; x < x1; ++x) {
      sum += row[x];
      row[x] = 0;
      float a = sum < 0 ? -sum : sum;
      if (evenOdd) {
        a = a - 2.0f * static_cast<float>(static_cast<int>(a * 0.5f));
        if (a > 1) a = 2 - a;
      } else if (a > 1) {
        a = 1;
      }
      cov_[x] = a;
    }
    int clearEnd = maxX_ + 3 < w_ + 2 ? maxX_ + 3 : w_ + 2;
    for (int x = x1; x < clearEnd; ++x) row[x] = 0;
    fn(y, x0, x1, cov_);
  }
  minY_ = 0;
  maxY_ = -1;
  minX_ = 0;
  maxX_ = -1;
}

}  // namespace svg
