#include "content/thumb/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace tavmo::thumb {

namespace {

constexpr int kPageW = 320, kPageH = 240;
constexpr int kPx = 13;
constexpr uint8_t kPaper[3] = {251, 251, 248};
constexpr uint8_t kInk[3] = {42, 46, 54};
constexpr uint8_t kMuted[3] = {122, 128, 138};
constexpr uint8_t kBand[3] = {226, 228, 232};
constexpr size_t kMaxLines = 16;

// FreeType's library and faces are shared by every page; one page is
// drawn at a time.
struct fontState {
  std::mutex mu;
  bool tried = false;
  std::optional<base::Error> err;
  FT_Library lib = nullptr;
  FT_Face regular = nullptr, bold = nullptr;
};

fontState& fonts() {
  static fontState s;
  return s;
}

// Under fonts().mu: the faces, parsed on first use (a failure is kept).
base::Status loadFaces(fontState& s) {
  if (!s.tried) {
    s.tried = true;
    if (FT_Init_FreeType(&s.lib) != 0) {
      s.err = base::Error("thumb: fonts: FreeType did not start");
    } else {
      auto open = [&](std::string_view data, FT_Face* face) {
        return FT_New_Memory_Face(s.lib, reinterpret_cast<const FT_Byte*>(data.data()),
                                  static_cast<FT_Long>(data.size()), 0, face) == 0 &&
               FT_Set_Pixel_Sizes(*face, 0, kPx) == 0;
      };
      if (!open(regularFont(), &s.regular) || !open(boldFont(), &s.bold)) {
        s.err = base::Error("thumb: fonts: the built-in faces could not be read");
      }
    }
  }
  if (s.err) return base::Fail(*s.err);
  return base::Ok();
}

// Code points of valid UTF-8.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string encode(char32_t cp) {
  std::string o;
  if (cp < 0x80) {
    o += static_cast<char>(cp);
  } else if (cp < 0x800) {
    o += static_cast<char>(0xc0 | (cp >> 6));
    o += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    o += static_cast<char>(0xe0 | (cp >> 12));
    o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    o += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    o += static_cast<char>(0xf0 | (cp >> 18));
    o += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    o += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return o;
}

// Under the lock: the advance of the text in 26.6 units.
int64_t textAdvance(FT_Face face, std::string_view text) {
  int64_t adv = 0;
  for (char32_t cp : codePoints(text)) {
    if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT) == 0) adv += face->glyph->advance.x;
  }
  return adv;
}

int roundPx(int64_t adv26) { return static_cast<int>((adv26 + 32) >> 6); }

std::string fitLocked(FT_Face face, std::string_view text, int max_px) {
  if (roundPx(textAdvance(face, text)) <= max_px) return std::string(text);
  auto cps = codePoints(text);
  while (!cps.empty()) {
    cps.pop_back();
    std::string s;
    for (char32_t c : cps) s += encode(c);
    if (roundPx(textAdvance(face, s + "…")) <= max_px) {
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s + "…";
    }
  }
  return "…";
}

void fillRect(picture::Image& img, int x0, int y0, int x1, int y1, const uint8_t* c) {
  for (int y = std::max(0, y0); y < std::min(img.height, y1); y++) {
    for (int x = std::max(0, x0); x < std::min(img.width, x1); x++) {
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
}

// Under the lock: draws text with its dot at (x, baseline).
void putLocked(picture::Image& img, FT_Face face, const uint8_t* colour, int x, int baseline, std::string_view text) {
  int64_t pen = static_cast<int64_t>(x) << 6;
  for (char32_t cp : codePoints(text)) {
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) continue;
    FT_GlyphSlot g = face->glyph;
    int gx = static_cast<int>(pen >> 6) + g->bitmap_left, gy = baseline - g->bitmap_top;
    for (unsigned row = 0; row < g->bitmap.rows; row++) {
      for (unsigned col = 0; col < g->bitmap.width; col++) {
        int px = gx + static_cast<int>(col), py = gy + static_cast<int>(row);
        if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
        unsigned a = g->bitmap.buffer[static_cast<int>(row) * g->bitmap.pitch + static_cast<int>(col)];
        uint8_t* p = &img.rgba[(static_cast<size_t>(py) * img.width + px) * 4];
        for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>((colour[c] * a + p[c] * (255 - a) + 127) / 255);
      }
    }
    pen += g->advance.x;
  }
}

}  // namespace

std::string validUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
      min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      min = 0x10000;
    }
    bool ok = n > 0 && i + n <= in.size();
    char32_t cp = n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    size_t k = 1;
    for (; ok && k < n; k++) {
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3f);
    }
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      // Skip the lead byte and the continuation bytes that belonged to it.
      i += std::max<size_t>(1, k);
    }
  }
  return out;
}

std::vector<textLine> textLines(std::string_view text, bool markdown) {
  std::string s = validUTF8(text);
  s = base::ReplaceAll(s, "\r\n", "\n");
  std::replace(s.begin(), s.end(), '\r', '\n');
  std::vector<textLine> out;
  for (auto& raw : base::Split(s, "\n")) {
    std::string line;
    for (char c : raw) {
      if (c == '\t') {
        line += "    ";
      } else if ((static_cast<unsigned char>(c) < 32) || c == 127) {
        continue;
      } else {
        line += c;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (out.empty() && base::TrimSpace(line).empty()) continue;
    textLine tl{line, false, false};
    if (markdown) {
      size_t hashes = 0;
      while (hashes < line.size() && line[hashes] == '#') hashes++;
      std::string rest = line.substr(hashes);
      if (hashes > 0 && (rest.empty() || rest[0] == ' ')) tl = textLine{std::string(base::TrimSpace(rest)), true, false};
    }
    out.push_back(std::move(tl));
    if (out.size() == kMaxLines) break;
  }
  while (!out.empty() && base::TrimSpace(out.back().Text).empty()) out.pop_back();
  return out;
}

base::Result<int> textWidth(bool bold, std::string_view text) {
  auto& s = fonts();
  std::lock_guard lock(s.mu);
  if (auto st = loadFaces(s); !st) return base::Fail(st.error());
  return roundPx(textAdvance(bold ? s.bold : s.regular, text));
}

base::Result<std::string> fit(bool bold, std::string_view text, int max_px) {
  auto& s = fonts();
  std::lock_guard lock(s.mu);
  if (auto st = loadFaces(s); !st) return base::Fail(st.error());
  return fitLocked(bold ? s.bold : s.regular, text, max_px);
}

base::Result<picture::Image> drawLines(std::string_view header, const std::vector<textLine>& lines) {
  auto& s = fonts();
  std::lock_guard lock(s.mu);
  if (auto st = loadFaces(s); !st) return base::Fail(st.error());
  picture::Image img;
  img.width = kPageW;
  img.height = kPageH;
  img.rgba.resize(static_cast<size_t>(kPageW) * kPageH * 4);
  fillRect(img, 0, 0, kPageW, kPageH, kPaper);
  int top = 14;
  if (!header.empty()) {
    fillRect(img, 0, 0, kPageW, 34, kBand);
    putLocked(img, s.bold, kMuted, 14, 25, fitLocked(s.bold, header, 292));
    top = 40;
  }
  for (const auto& l : lines) {
    if (top + 16 > 233) break;
    FT_Face face = l.Bold ? s.bold : s.regular;
    putLocked(img, face, l.Muted ? kMuted : kInk, 14, top + 11, fitLocked(face, l.Text, 292));
    top += 16;
  }
  return img;
}

}  // namespace tavmo::thumb
