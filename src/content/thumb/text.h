// Inside the pipeline: the text page drawn for text files and archive
// listings, with the monospaced faces carried in the executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/picture/picture.h"

namespace tavmo::thumb {

struct textLine {
  std::string Text;
  bool Bold = false;
  bool Muted = false;
  bool operator==(const textLine&) const = default;
};

std::string_view regularFont();
std::string_view boldFont();

// The lines to draw of a text (at most 16; Markdown headings bold).
std::vector<textLine> textLines(std::string_view text, bool markdown);
// The 320×240 page: an optional header band, then as many lines as fit.
base::Result<picture::Image> drawLines(std::string_view header, const std::vector<textLine>& lines);
// The text's width in whole pixels in the face (bold or regular).
base::Result<int> textWidth(bool bold, std::string_view text);
// The text, shortened with "…" when it is wider than max_px.
base::Result<std::string> fit(bool bold, std::string_view text, int max_px);
// Valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string validUTF8(std::string_view in);

}  // namespace tavmo::thumb
