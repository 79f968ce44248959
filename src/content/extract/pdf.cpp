// PDF text through poppler, from the bytes held in memory. Only the
// extraction child runs it.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "content/extract/formats.h"

namespace tavmo::extract {

namespace {

void quietPoppler(const std::string&, void*) {}

class pdfExtractor final : public Extractor {
 public:
  base::Result<std::string> Extract(const base::Context&, base::Reader& r, int64_t limit) override {
    auto read = base::ReadAll(r);
    if (!read) return base::Fail(base::Wrap(read.error(), "extract: read"));
    std::string data = std::move(*read);
    if (limit <= 0) limit = kDefaultLimit;
    auto lim = static_cast<size_t>(limit);
    static std::once_flag quiet;
    std::call_once(quiet, [] { poppler::set_debug_error_function(quietPoppler, nullptr); });
    std::string text;
    try {
      std::unique_ptr<poppler::document> doc(
          poppler::document::load_from_raw_data(data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX))));
      if (!doc || doc->is_locked()) return std::string();
      int pages = doc->pages();
      for (int i = 0; i < pages && text.size() < lim; ++i) {
        std::unique_ptr<poppler::page> p(doc->create_page(i));
        if (!p) continue;
        poppler::byte_array utf8 = p->text().to_utf8();
        text.append(utf8.data(), std::min(utf8.size(), lim - text.size()));
        if (text.size() < lim) text.push_back('\n');
      }
    } catch (...) {
      // A fault of the reader on a damaged file: no text.
      return std::string();
    }
    return clamp(sanitize(text), limit);
  }
  bool Supports(std::string_view mime, std::string_view ext) const override {
    return ext == "pdf" || mime == "application/pdf" || mime == "application/x-pdf";
  }
  bool Isolated() const override { return true; }
};

}  // namespace

Extractor* PdfExtractor() {
  static pdfExtractor e;
  return &e;
}

}  // namespace tavmo::extract
