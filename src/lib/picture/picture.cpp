#include "lib/picture/picture.h"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

extern "C" {
#include <stb_image.h>
#include <stb_image_write.h>
}

namespace tavmo::picture {

namespace {

bool isWebP(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }
bool isTIFF(std::string_view b) {
  return b.size() >= 4 &&
         (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4));
}
bool isJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff"; }
// The other formats stb reads for us: PNG, GIF, BMP.
bool isStbFormat(std::string_view b) {
  return (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") ||
         (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) ||
         (b.size() >= 2 && b.substr(0, 2) == "BM");
}

// libtiff over bytes in memory.
struct TiffMem {
  std::string_view data;
  toff_t off = 0;
};
tsize_t tiffRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  if (m->off >= m->data.size()) return 0;
  size_t k = std::min<size_t>(static_cast<size_t>(n), m->data.size() - m->off);
  std::memcpy(buf, m->data.data() + m->off, k);
  m->off += k;
  return static_cast<tsize_t>(k);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t base = whence == SEEK_CUR ? m->off : whence == SEEK_END ? m->data.size() : 0;
  m->off = base + off;
  return m->off;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffMem*>(h)->data.size(); }
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

struct TiffHandle {
  TiffMem mem;
  TIFF* tif = nullptr;
  explicit TiffHandle(std::string_view b) : mem{b} {
    // libtiff's warnings about odd files would go to standard error.
    static const bool quiet = [] {
      TIFFSetWarningHandler(nullptr);
      TIFFSetErrorHandler(nullptr);
      return true;
    }();
    (void)quiet;
    tif = TIFFClientOpen("picture", "rm", &mem, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap);
  }
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;
};

base::Status checkPixels(int64_t w, int64_t h, int64_t bound) {
  if (w <= 0 || h <= 0) return base::Fail(base::Error("picture: empty picture"));
  if (bound > 0 && w * h > bound) {
    return base::Fail(base::Error(base::Errorf("picture of {}x{} pixels is over the bound of {} pixels", w, h, bound))
                          .WithSentinel(kErrTooManyPixels));
  }
  return base::Ok();
}

// libjpeg reports fatal errors by calling error_exit; ours jumps back to
// the decode with the message kept.
struct jpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};
void jpegExit(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void jpegQuiet(j_common_ptr) {}

// The largest power-of-two divisor (up to 8) whose result still covers
// the picture fitted into the box.
unsigned dctDivisor(unsigned w, unsigned h, int boxW, int boxH) {
  if (boxW <= 0 || boxH <= 0 || w == 0 || h == 0) return 1;
  double r = static_cast<double>(w) / h;
  double tw, th;
  if (static_cast<double>(boxW) / boxH < r) {
    tw = boxW;
    th = boxW / r;
  } else {
    th = boxH;
    tw = boxH * r;
  }
  unsigned d = 8;
  while (d > 1 && ((w + d - 1) / d < tw || (h + d - 1) / d < th)) d /= 2;
  return d;
}

// Fills the state from a JPEG; the state lives in the caller's frame, so
// nothing here needs unwinding when libjpeg jumps back.
struct jpegRun {
  jpeg_decompress_struct cinfo{};
  jpegError err{};
  std::vector<uint8_t>* out = nullptr;
  unsigned width = 0, height = 0;
  bool tooMany = false;
  bool cmyk = false, inverted = false;
};

bool runJPEG(jpegRun& run, std::string_view b, const DecodeOptions& opt) {
  run.cinfo.err = jpeg_std_error(&run.err.mgr);
  run.err.mgr.error_exit = jpegExit;
  run.err.mgr.output_message = jpegQuiet;
  if (setjmp(run.err.jump)) {
    jpeg_destroy_decompress(&run.cinfo);
    return false;
  }
  jpeg_create_decompress(&run.cinfo);
  jpeg_mem_src(&run.cinfo, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&run.cinfo, TRUE);
  run.cinfo.scale_num = 1;
  run.cinfo.scale_denom = dctDivisor(run.cinfo.image_width, run.cinfo.image_height, opt.FitWidth, opt.FitHeight);
  run.cinfo.dct_method = JDCT_ISLOW;
  if (run.cinfo.jpeg_color_space == JCS_CMYK || run.cinfo.jpeg_color_space == JCS_YCCK) {
    run.cinfo.out_color_space = JCS_CMYK;
    run.cmyk = true;
    run.inverted = run.cinfo.saw_Adobe_marker;
  } else {
    run.cinfo.out_color_space = JCS_EXT_RGBA;
  }
  jpeg_calc_output_dimensions(&run.cinfo);
  run.width = run.cinfo.output_width;
  run.height = run.cinfo.output_height;
  if (opt.MaxPixels > 0 && static_cast<int64_t>(run.width) * run.height > opt.MaxPixels) {
    run.tooMany = true;
    jpeg_destroy_decompress(&run.cinfo);
    return false;
  }
  run.out->assign(static_cast<size_t>(run.width) * run.height * 4, 0);
  jpeg_start_decompress(&run.cinfo);
  while (run.cinfo.output_scanline < run.cinfo.output_height) {
    JSAMPROW row = run.out->data() + static_cast<size_t>(run.cinfo.output_scanline) * run.width * 4;
    jpeg_read_scanlines(&run.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&run.cinfo);
  jpeg_destroy_decompress(&run.cinfo);
  return true;
}

// The EXIF orientation (1 to 8) of a JPEG's first APP1 Exif segment,
// found by walking the markers before the scan; 1 when there is none or it
// does not read.
int exifOrientation(std::string_view b) {
  auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (u8(i) != 0xFF) return 1;
    unsigned marker = u8(i + 1);
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;
    size_t len = (u8(i + 2) << 8) | u8(i + 3);
    if (len < 2 || i + 2 + len > b.size()) return 1;
    std::string_view seg = b.substr(i + 4, len - 2);
    if (marker == 0xE1 && seg.size() >= 14 && seg.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      std::string_view t = seg.substr(6);
      bool le = t.substr(0, 2) == "II";
      if (!le && t.substr(0, 2) != "MM") return 1;
      auto rd16 = [&](size_t at) -> unsigned {
        if (at + 2 > t.size()) return 0;
        unsigned a = static_cast<unsigned char>(t[at]), c = static_cast<unsigned char>(t[at + 1]);
        return le ? (a | (c << 8)) : ((a << 8) | c);
      };
      auto rd32 = [&](size_t at) -> uint64_t {
        if (at + 4 > t.size()) return 0;
        return le ? (uint64_t{rd16(at)} | (uint64_t{rd16(at + 2)} << 16)) : ((uint64_t{rd16(at)} << 16) | rd16(at + 2));
      };
      uint64_t ifd = rd32(4);
      if (ifd + 2 > t.size()) return 1;
      unsigned n = rd16(ifd);
      for (unsigned k = 0; k < n; k++) {
        size_t e = ifd + 2 + size_t{k} * 12;
        if (e + 12 > t.size()) return 1;
        if (rd16(e) == 0x0112 && rd16(e + 2) == 3) {
          unsigned o = rd16(e + 8);
          return o >= 1 && o <= 8 ? static_cast<int>(o) : 1;
        }
      }
      return 1;
    }
    i += 2 + len;
  }
  return 1;
}

// The picture turned as its EXIF orientation says, so that it stands as
// the camera's user saw it (2-4 mirror or turn it in place, 5-8 also swap
// its sides).
Image oriented(Image in, int o) {
  if (o <= 1 || o > 8) return in;
  const int w = in.width, h = in.height;
  const bool swap = o >= 5;
  Image out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(in.rgba.size());
  for (int y = 0; y < out.height; y++) {
    for (int x = 0; x < out.width; x++) {
      int sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::copy_n(in.rgba.data() + (static_cast<size_t>(sy) * w + sx) * 4, 4,
                  out.rgba.data() + (static_cast<size_t>(y) * out.width + x) * 4);
    }
  }
  return out;
}

base::Result<Image> decodeJPEG(std::string_view b, const DecodeOptions& opt) {
  Image img;
  jpegRun run;
  run.out = &img.rgba;
  if (!runJPEG(run, b, opt)) {
    if (run.tooMany) {
      if (auto st = checkPixels(run.width, run.height, opt.MaxPixels); !st) return base::Fail(st.error());
    }
    return base::Fail(base::Errorf("jpeg: {}", run.err.message[0] ? run.err.message : "unreadable"));
  }
  img.width = static_cast<int>(run.width);
  img.height = static_cast<int>(run.height);
  if (run.cmyk) {
    for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
      int c = img.rgba[i], m = img.rgba[i + 1], y = img.rgba[i + 2], k = img.rgba[i + 3];
      if (!run.inverted) {
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
      }
      img.rgba[i] = static_cast<uint8_t>(c * k / 255);
      img.rgba[i + 1] = static_cast<uint8_t>(m * k / 255);
      img.rgba[i + 2] = static_cast<uint8_t>(y * k / 255);
      img.rgba[i + 3] = 255;
    }
  }
  return oriented(std::move(img), exifOrientation(b));
}

struct jpegWrite {
  jpeg_compress_struct cinfo{};
  jpegError err{};
  unsigned char* mem = nullptr;
  unsigned long size = 0;
};

bool runEncode(jpegWrite& run, const Image& img, const std::vector<uint8_t>& rgb, int quality) {
  run.cinfo.err = jpeg_std_error(&run.err.mgr);
  run.err.mgr.error_exit = jpegExit;
  run.err.mgr.output_message = jpegQuiet;
  if (setjmp(run.err.jump)) {
    jpeg_destroy_compress(&run.cinfo);
    return false;
  }
  jpeg_create_compress(&run.cinfo);
  jpeg_mem_dest(&run.cinfo, &run.mem, &run.size);
  run.cinfo.image_width = static_cast<JDIMENSION>(img.width);
  run.cinfo.image_height = static_cast<JDIMENSION>(img.height);
  run.cinfo.input_components = 3;
  run.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&run.cinfo);
  jpeg_set_quality(&run.cinfo, quality, TRUE);
  jpeg_start_compress(&run.cinfo, TRUE);
  while (run.cinfo.next_scanline < run.cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(run.cinfo.next_scanline) * img.width * 3);
    jpeg_write_scanlines(&run.cinfo, &row, 1);
  }
  jpeg_finish_compress(&run.cinfo);
  jpeg_destroy_compress(&run.cinfo);
  return true;
}

}  // namespace

std::string FormatOf(std::string_view b) {
  if (isJPEG(b)) return "jpeg";
  if (isWebP(b)) return "webp";
  if (isTIFF(b)) return "tiff";
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "png";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "bmp";
  return "";
}

std::optional<std::pair<int, int>> Size(std::string_view b) {
  if (b.empty()) return std::nullopt;
  if (isWebP(b)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h)) return std::nullopt;
    return std::pair{w, h};
  }
  if (isTIFF(b)) {
    TiffHandle t(b);
    if (!t.tif) return std::nullopt;
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &h)) return std::nullopt;
    if (w > INT32_MAX || h > INT32_MAX) return std::nullopt;
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
  }
  // The headers stb would refuse for their size are read here, so that a
  // picture too large to decode is told as such.
  auto u32be = [&](size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
           uint32_t(uint8_t(b[at + 3]));
  };
  auto u16le = [&](size_t at) { return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8); };
  if (b.size() >= 24 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n" && b.substr(12, 4) == "IHDR") {
    uint32_t w = u32be(16), h = u32be(20);
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
  }
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    uint32_t w = u16le(6), h = u16le(8);
    if (w == 0 || h == 0) return std::nullopt;
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
  }
  if (!(isJPEG(b) || isStbFormat(b)) || b.size() > INT32_MAX) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(b.data()), static_cast<int>(b.size()), &w, &h, &comp))
    return std::nullopt;
  return std::pair{w, h};
}

base::Result<Image> Decode(std::string_view b, const DecodeOptions& opt) {
  if (isJPEG(b)) return decodeJPEG(b, opt);
  bool webp = isWebP(b), tiff = isTIFF(b);
  if (!webp && !tiff && !isStbFormat(b)) return base::Fail(base::Error(kErrUnknownFormat));
  auto size = Size(b);
  if (!size) return base::Fail(base::Error("picture: unreadable header"));
  if (auto st = checkPixels(size->first, size->second, opt.MaxPixels); !st) return base::Fail(st.error());
  Image img;
  if (webp) {
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h);
    if (!px) return base::Fail(base::Error("webp: undecodable data"));
    img.width = w;
    img.height = h;
    img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
    WebPFree(px);
    return img;
  }
  if (tiff) {
    TiffHandle t(b);
    if (!t.tif) return base::Fail(base::Error("tiff: unreadable data"));
    auto [w, h] = *size;
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    if (!TIFFReadRGBAImageOriented(t.tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
      return base::Fail(base::Error("tiff: undecodable data"));
    img.width = w;
    img.height = h;
    img.rgba.resize(raster.size() * 4);
    for (size_t i = 0; i < raster.size(); i++) {
      uint32_t p = raster[i];
      uint8_t a = TIFFGetA(p);
      auto un = [a](uint8_t c) { return a == 0 ? uint8_t(0) : static_cast<uint8_t>(std::min(255, c * 255 / a)); };
      // The RGBA interface gives premultiplied colour.
      img.rgba[i * 4] = un(TIFFGetR(p));
      img.rgba[i * 4 + 1] = un(TIFFGetG(p));
      img.rgba[i * 4 + 2] = un(TIFFGetB(p));
      img.rgba[i * 4 + 3] = a;
    }
    return img;
  }
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(b.data()), static_cast<int>(b.size()), &w, &h,
                                      &comp, 4);
  if (!px) {
    const char* why = stbi_failure_reason();
    return base::Fail(base::Errorf("picture: {}", why ? why : "undecodable data"));
  }
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  stbi_image_free(px);
  return img;
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4)
    return base::Fail(base::Error("jpeg: empty picture"));
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * img.height * 3);
  for (size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = img.rgba[i];
    rgb[j + 1] = img.rgba[i + 1];
    rgb[j + 2] = img.rgba[i + 2];
  }
  jpegWrite run;
  bool ok = runEncode(run, img, rgb, std::clamp(quality, 1, 100));
  std::string out;
  if (run.mem) {
    if (ok) out.assign(reinterpret_cast<const char*>(run.mem), run.size);
    std::free(run.mem);
  }
  if (!ok) return base::Fail(base::Errorf("jpeg: {}", run.err.message[0] ? run.err.message : "encoding failed"));
  return out;
}

base::Result<std::string> EncodePNG(const Image& img, int level) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4)
    return base::Fail(base::Error("png: empty picture"));
  // stb keeps the level in a global; every caller asks for its own.
  static std::mutex mu;
  std::lock_guard lock(mu);
  stbi_write_png_compression_level = std::clamp(level, 0, 9);
  std::string out;
  auto sink = [](void* ctx, void* data, int n) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(n));
  };
  if (!stbi_write_png_to_func(sink, &out, img.width, img.height, 4, img.rgba.data(), img.width * 4) || out.empty())
    return base::Fail(base::Error("png: encoding failed"));
  return out;
}

}  // namespace tavmo::picture
