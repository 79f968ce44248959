// Raster pictures in memory: reading PNG, JPEG, GIF, WebP, TIFF and BMP
// (recognised by their first bytes), their size from the header alone,
// and writing baseline JPEG and PNG.
//
// JPEG is read with libjpeg's DCT scaling when the caller says how large a
// picture it needs, so a large photograph is never decoded whole, and
// turned upright as its EXIF orientation says (Size gives the stored
// sides). Every
// decode checks the pixel count it would allocate against the caller's
// bound before a pixel is read.
//
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavmo::picture {

// Non-premultiplied 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The pixel count would pass the decode's bound.
inline const base::Sentinel kErrTooManyPixels{"picture: too many pixels"};
// The bytes are no picture format this package reads.
inline const base::Sentinel kErrUnknownFormat{"picture: unknown format"};

struct DecodeOptions {
  // The most pixels the decoded picture may have; 0: no bound.
  int64_t MaxPixels = 0;
  // The box the caller scales the picture into (0: full size). JPEG is
  // decoded at the smallest DCT scale (1/8 at most) that still covers it.
  int FitWidth = 0;
  int FitHeight = 0;
};

// The format the first bytes name: "png", "jpeg", "gif", "webp", "tiff",
// "bmp", or "" for none of those.
std::string FormatOf(std::string_view bytes);

// Width and height from the header, without decoding; none for an
// unknown or unreadable header.
std::optional<std::pair<int, int>> Size(std::string_view bytes);

// The picture, or kErrUnknownFormat, kErrTooManyPixels (wrapped with the
// size) or an error saying what was wrong with the data.
base::Result<Image> Decode(std::string_view bytes, const DecodeOptions& opt = {});

// A baseline JPEG of the picture's colour (alpha is ignored: lay the
// picture over a background first) at quality 1..100.
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// A PNG with alpha; level 0..9.
base::Result<std::string> EncodePNG(const Image& img, int level = 6);

}  // namespace tavmo::picture
