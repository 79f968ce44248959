// Text encodings of saved documents: the names of the encodings a text
// file on a storage may come in (UTF-8, UTF-16 in either byte order and six
// Windows single-byte code pages), recognising them in bytes, and
// converting text into and out of each. The editors work in UTF-8; a save
// writes the text back in the file's own encoding. Every function is pure
// and safe from any thread; the tables are fixed at build time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::officesave {

// One of the six legacy pages, in detection order: windows-1252,
// windows-1254, windows-1250, windows-1251, windows-1253, windows-1257.
struct codePage;

struct LabelResult {
  std::string label;  // empty when not accepted
  bool ok = false;
};

// The canonical label ("utf-8", "utf-16le", "utf-16be" or a page's
// "windows-125x") of a user-given encoding name: trimmed, lower-cased and
// looked up in the aliases first ("latin1" is "windows-1252", "utf-16" is
// "utf-16le"). UTF-32, KOI8-R and every other name: empty and false.
LabelResult EncodingLabel(std::string_view name);

// "utf-16le" or "utf-16be" with whether a byte-order mark opened the
// bytes; without a mark the first 4096 bytes decide (at least 30 % of the
// byte pairs with a zero in the high byte's place, at most 5 % in the
// other). Empty and false when the bytes do not look like UTF-16.
struct UTF16Guess {
  std::string label;
  bool bom = false;
};
UTF16Guess utf16Of(std::string_view bytes);

// UTF-16 (without a byte-order mark; one left in comes out as U+FEFF) to
// UTF-8: a trailing odd byte is ignored, a lone surrogate is U+FFFD.
std::string decodeUTF16(std::string_view bytes, bool bigEndian);
// UTF-8 to UTF-16 without a mark; an invalid UTF-8 byte is U+FFFD.
std::string encodeUTF16(std::string_view text, bool bigEndian);

// The page with exactly this label, or nullptr.
const codePage* pageOf(std::string_view label);
std::string_view pageLabel(const codePage& page);
// The six pages in detection order.
const std::vector<const codePage*>& allPages();

// Bytes of a page to UTF-8 (undefined bytes are U+FFFD).
std::string decodePage(std::string_view bytes, const codePage& page);

// UTF-8 to bytes of a page. The whole text converts or nothing does: on the
// first character the page cannot hold (or U+FFFD, which an invalid UTF-8
// byte also reads as) `ok` is false, `bytes` empty and `failed` that
// character, for the caller to name.
struct Encoded {
  std::string bytes;
  char32_t failed = 0;
  bool ok = false;
};
Encoded encodePage(std::string_view text, const codePage& page);

// The label of the page that reads bytes which are not UTF-8 best (the
// first MiB decides): 3 x pageFit + 4 x pageScore, ties to the page earlier
// in the table. Always one of the six labels.
std::string detectPage(std::string_view bytes);

// How well the high bytes counted in hist (256 counts) match one of the
// page's alphabets, and how word-like the sample reads in the page; the two
// terms of detectPage's judgement.
int64_t pageFit(const std::vector<uint64_t>& hist, const codePage& page);
int64_t pageScore(std::string_view sample, const codePage& page);
// pageScore of the sample in every page at once, in table order: the same
// numbers, in one pass over the sample.
std::vector<int64_t> pageScores(std::string_view sample);

// The given page, then, in table order, every other page that reads every
// high byte present anywhere in bytes as the given page does: the pages a
// save may switch to without changing how the stored file reads.
std::vector<const codePage*> alikePages(std::string_view bytes, const codePage& page);

}  // namespace tavmo::officesave
