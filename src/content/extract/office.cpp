// Office Open XML documents: the Word body, else the shared strings of a
// workbook, else the slides of a presentation, read from the zip held in
// memory with a namespace-aware XML tokenizer.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "content/extract/formats.h"

namespace tavmo::extract {

namespace {

constexpr uint64_t kPartCap = 16 << 20;  // bytes read of one XML part
constexpr size_t kMaxSlides = 200;
constexpr char kNsSep = '\x01';

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  if (auto at = n.rfind(kNsSep); at != std::string_view::npos) n.remove_prefix(at + 1);
  return n;
}

struct collector {
  XML_Parser parser = nullptr;
  std::string* buf = nullptr;
  size_t limit = 0;
  std::string_view paragraph;
  int depth = 0;

  void stopWhenFull() {
    if (buf->size() >= limit) XML_StopParser(parser, XML_FALSE);
  }
  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    auto* c = static_cast<collector*>(self);
    if (localName(name) == "t") ++c->depth;
    c->stopWhenFull();
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto* c = static_cast<collector*>(self);
    std::string_view local = localName(name);
    if (local == "t" && c->depth > 0) --c->depth;
    if (local == c->paragraph && !c->buf->empty()) c->buf->push_back('\n');
    c->stopWhenFull();
  }
  static void onText(void* self, const XML_Char* s, int len) {
    auto* c = static_cast<collector*>(self);
    if (c->depth >= 1) c->buf->append(s, static_cast<size_t>(len));
    c->stopWhenFull();
  }
  // Office parts declare no document type; one that does is not read
  // further (no entity definitions of a hostile file are expanded).
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<collector*>(self)->parser, XML_FALSE);
  }
};

void collectXMLText(std::string& buf, zip_t* z, zip_uint64_t index, size_t limit, std::string_view paragraph) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(f, zip_fclose);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreateNS(nullptr, kNsSep), XML_ParserFree);
  if (!parser) return;
  collector c{parser.get(), &buf, limit, paragraph, 0};
  XML_SetUserData(parser.get(), &c);
  XML_SetElementHandler(parser.get(), collector::onStart, collector::onEnd);
  XML_SetCharacterDataHandler(parser.get(), collector::onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), collector::onDoctype);
  char chunk[32768];
  uint64_t read = 0;
  while (buf.size() < limit) {
    uint64_t want = std::min<uint64_t>(sizeof(chunk), kPartCap - read);
    zip_int64_t n = want == 0 ? 0 : zip_fread(f, chunk, want);
    if (n < 0) return;
    read += static_cast<uint64_t>(n);
    bool last = n == 0;
    if (XML_Parse(parser.get(), chunk, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) return;
    if (last) return;
  }
}

class officeExtractor final : public Extractor {
 public:
  base::Result<std::string> Extract(const base::Context&, base::Reader& r, int64_t limit) override {
    auto read = base::ReadAll(r);
    if (!read) return base::Fail(base::Wrap(read.error(), "extract: read"));
    std::string data = std::move(*read);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (src == nullptr) {
      zip_error_fini(&err);
      return std::string();
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (z == nullptr) {
      zip_source_free(src);
      return std::string();
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> closer(z, zip_discard);

    std::optional<zip_uint64_t> word, shared;
    std::vector<std::pair<std::string, zip_uint64_t>> slides;
    zip_int64_t count = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (raw == nullptr) continue;
      std::string_view name(raw);
      auto idx = static_cast<zip_uint64_t>(i);
      if (name == "word/document.xml") {
        word = idx;
      } else if (name == "xl/sharedStrings.xml") {
        shared = idx;
      } else if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) {
        slides.emplace_back(std::string(name), idx);
      }
    }
    if (limit <= 0) limit = kDefaultLimit;
    auto lim = static_cast<size_t>(limit);
    std::string buf;
    if (word) {
      collectXMLText(buf, z, *word, lim, "p");
    } else if (shared) {
      collectXMLText(buf, z, *shared, lim, "si");
    } else if (!slides.empty()) {
      std::sort(slides.begin(), slides.end(), [](const auto& a, const auto& b) { return slideLess(a.first, b.first); });
      if (slides.size() > kMaxSlides) slides.resize(kMaxSlides);
      for (const auto& s : slides) {
        if (buf.size() >= lim) break;
        collectXMLText(buf, z, s.second, lim, "p");
      }
    } else {
      return std::string();
    }
    return clamp(sanitize(buf), limit);
  }
  bool Supports(std::string_view mime, std::string_view ext) const override {
    static constexpr std::array<std::string_view, 3> exts{"docx", "xlsx", "pptx"};
    static constexpr std::array<std::string_view, 3> mimes{
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
    return std::find(exts.begin(), exts.end(), ext) != exts.end() ||
           std::find(mimes.begin(), mimes.end(), mime) != mimes.end();
  }
  bool Isolated() const override { return true; }
};

}  // namespace

std::optional<uint64_t> slideNum(std::string_view name) {
  constexpr std::string_view pre = "ppt/slides/slide", suf = ".xml";
  if (!name.starts_with(pre) || !name.ends_with(suf) || name.size() < pre.size() + suf.size()) return std::nullopt;
  std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - suf.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool slideLess(std::string_view a, std::string_view b) {
  auto na = slideNum(a), nb = slideNum(b);
  if (na && nb && *na != *nb) return *na < *nb;
  return a < b;
}

Extractor* OfficeExtractor() {
  static officeExtractor e;
  return &e;
}

}  // namespace tavmo::extract
