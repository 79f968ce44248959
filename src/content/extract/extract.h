// Text of files for the content field of the search index: a registry of
// extractors chosen by MIME type and extension (OCR of pictures through the
// host's tesseract, office documents, PDF, plain text and source code), and
// the isolated way of running the risky ones: a child copy of this
// executable fed the file on its standard input, under a memory ceiling it
// keeps itself and a time limit and output cap the parent keeps.
//
// The registry is filled once, on first use, and read under a shared lock;
// extractors keep no state, so any number run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tavmo::extract {

// What an output limit of zero or less stands for.
inline constexpr int64_t kDefaultLimit = 204800;

// Every failure the extraction child causes (killed, out of time, over its
// memory, no extractor, failed) wraps this.
inline const base::Sentinel ErrStopped{"extraction stopped"};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // The file's text, at most limit bytes (kDefaultLimit for 0 or less).
  virtual base::Result<std::string> Extract(const base::Context& ctx, base::Reader& r, int64_t limit) = 0;
  // Whether the extractor takes a file of this (normalised) type and
  // extension.
  virtual bool Supports(std::string_view mime, std::string_view ext) const = 0;
  // True for extractors that must run in a child process.
  virtual bool Isolated() const { return false; }
};

// Appends an extractor to the registry; null is ignored.
void Register(Extractor* e);
// The first registered extractor that takes the pair, else null. The
// registry holds, in order: OCR, office documents, PDF, text.
Extractor* For(std::string_view mime, std::string_view ext);

// "Text/Plain; charset=x" → "text/plain".
std::string NormalizeMime(std::string_view mime);
// " .MD" → "md".
std::string NormalizeExt(std::string_view ext);

// The OCR program: TAVMO_TESSERACT_BIN looked up when set (no fallback),
// else "tesseract" on the search path; empty when not found. Looked up on
// every call.
std::string TesseractBin();
// Where OCR stages its input (the data directory's temporary folder);
// empty: the system's.
void SetTempDir(std::string dir);

// Drops every invalid UTF-8 sequence, then every NUL byte.
std::string sanitize(std::string_view text);
// Cuts text to limit bytes (kDefaultLimit below 1) without splitting a
// code point, then trims white space at both ends.
std::string clamp(std::string_view text, int64_t limit);

// Parent side: runs the extractor the child's registry names for mime and
// ext in a child copy of this executable, streaming src to it. At most
// limit bytes of text come back; ceiling (bytes, 0: none) is the child's
// memory limit. A failure the child causes wraps ErrStopped; a failing
// source wins over the child's success; the caller's cancellation is
// returned as itself.
base::Result<std::string> Extract(const base::Context& ctx, std::string_view mime, std::string_view ext,
                                  base::Reader& src, int64_t limit, uint64_t ceiling);

// The child role, chosen at the very start of the process when
// TAVMO_EXTRACT_CHILD is exactly "1": extracts standard input to standard
// output and answers the exit code (0 done, 3 no extractor, 4 over the
// memory ceiling, 5 failed).
bool ChildRequested();
int RunChild();

}  // namespace tavmo::extract
