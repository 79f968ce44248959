#include "content/newdoc/newdoc.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/newdoc/embedded.h"

namespace tavmo::newdoc {

namespace {

// One entry of a blank zip.
struct part {
  std::string name;
  std::string src;      // under templates/, or empty
  std::string literal;  // used when src is empty
  bool store = false;
};

struct entry {
  Type type;
  std::string file;         // a single embedded file, or empty
  std::vector<part> parts;  // a zip, or empty
};

std::vector<part> fromFiles(std::string_view ext, std::initializer_list<std::string_view> names) {
  std::vector<part> out;
  for (auto n : names) out.push_back(part{std::string(n), std::string(ext) + "/" + std::string(n), {}, false});
  return out;
}

std::vector<part> openDocument(std::string_view ext, std::string_view mime) {
  std::vector<part> out{part{"mimetype", {}, std::string(mime), true}};
  for (auto& p : fromFiles(ext, {"META-INF/manifest.xml", "content.xml", "styles.xml", "meta.xml"})) out.push_back(p);
  return out;
}

const std::vector<entry>& table() {
  static const std::vector<entry> t = [] {
    std::vector<entry> v;
    auto office = [&](std::string ext, std::string mime, std::vector<part> parts) {
      v.push_back(entry{Type{ext, "document", mime, "onlyoffice", true, {}, std::nullopt}, {}, std::move(parts)});
    };
    office("docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
           fromFiles("docx", {"[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "docProps/core.xml",
                              "word/document.xml", "word/_rels/document.xml.rels", "word/styles.xml"}));
    office("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
           fromFiles("xlsx", {"[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "docProps/core.xml",
                              "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                              "xl/worksheets/sheet1.xml"}));
    office("pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
           fromFiles("pptx", {"[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "docProps/core.xml",
                              "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                              "ppt/slideMasters/slideMaster1.xml", "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                              "ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                              "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/theme/theme1.xml"}));
    for (auto [ext, kind] : {std::pair{"odt", "text"}, {"ods", "spreadsheet"}, {"odp", "presentation"}}) {
      std::string mime = std::string("application/vnd.oasis.opendocument.") + kind;
      office(ext, mime, openDocument(ext, mime));
    }
    const std::pair<const char*, const char*> texts[] = {
        {"md", "text/markdown; charset=utf-8"},   {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},       {"json", "application/json"},
        {"yaml", "application/yaml"},             {"xml", "application/xml"},
        {"html", "text/html; charset=utf-8"},     {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"ts", "text/plain; charset=utf-8"},
        {"py", "text/x-python; charset=utf-8"},   {"sh", "text/x-shellscript; charset=utf-8"},
    };
    for (auto [ext, mime] : texts) v.push_back(entry{Type{ext, "text", mime, "", false, {}, std::nullopt}, {}, {}});
    v.push_back(entry{Type{"drawio", "diagram", "application/vnd.jgraph.mxfile", "drawio", true, {}, std::nullopt},
                      "drawio/diagram.xml",
                      {}});
    return v;
  }();
  return t;
}

const entry* find(std::string_view normal) {
  for (const auto& e : table())
    if (e.type.Ext == normal) return &e;
  return nullptr;
}

std::optional<std::string_view> embeddedFile(std::string_view path) {
  for (const auto& f : embedded::Files())
    if (f.Path == path) return f.Data;
  return std::nullopt;
}

void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Raw Deflate of data through a 4096-byte buffer.
base::Result<std::string> deflateRaw(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail("newdoc: deflate init failed");
  std::string out;
  std::array<unsigned char, 4096> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  do {
    zs.next_out = buf.data();
    zs.avail_out = buf.size();
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return base::Fail("newdoc: deflate failed");
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

// A zip of the parts in order, every entry dated 1 January 2000, 00:00.
base::Result<std::string> buildZip(const std::vector<part>& parts) {
  constexpr uint32_t kDosDate = 0x2821, kDosTime = 0;
  std::string out, central;
  for (const auto& p : parts) {
    std::string_view data = p.literal;
    if (!p.src.empty()) {
      auto f = embeddedFile(p.src);
      if (!f) return base::Fail(base::Errorf("newdoc: template part {}: not embedded", p.src));
      data = *f;
    }
    uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string body;
    uint16_t method = 0;
    if (p.store) {
      body.assign(data);
    } else {
      body = TRY(deflateRaw(data));
      method = 8;
    }
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint32_t>(p.name.size()));
    put16(out, 0);
    out += p.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(body.size()));
    put32(central, static_cast<uint32_t>(data.size()));
    put16(central, static_cast<uint32_t>(p.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += p.name;
  }
  uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(parts.size()));
  put16(out, static_cast<uint32_t>(parts.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, dirOffset);
  put16(out, 0);
  return out;
}

std::mutex cacheMu;
std::map<std::string, std::shared_ptr<const std::string>> cache;

}  // namespace

void to_json(nlohmann::ordered_json& j, const Type& t) {
  j = nlohmann::ordered_json::object();
  j["ext"] = t.Ext;
  j["group"] = t.Group;
  j["mime"] = t.MIME;
  if (!t.Requires.empty()) j["requires"] = t.Requires;
  j["ext_required"] = t.ExtRequired;
  if (!t.Key.empty()) j["key"] = t.Key;
  if (t.App) j["app"] = {{"plugin", t.App->Plugin}, {"view", t.App->View}, {"label", t.App->Label}};
}

std::string normalizeExt(std::string_view ext) {
  std::string e(base::TrimSpace(ext));
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  return base::ToLower(e);
}

const std::vector<Type>& Types() {
  static const std::vector<Type> types = [] {
    std::vector<Type> v;
    for (const auto& e : table()) v.push_back(e.type);
    return v;
  }();
  return types;
}

const Type* Lookup(std::string_view ext) {
  const entry* e = find(normalizeExt(ext));
  return e ? &e->type : nullptr;
}

base::Result<std::shared_ptr<const std::string>> Bytes(std::string_view ext) {
  std::string normal = normalizeExt(ext);
  const entry* e = find(normal);
  if (!e) return base::Fail(base::Error(std::string(kErrUnknownType.message()) + ": " + base::Quote(ext)).WithSentinel(kErrUnknownType));
  std::lock_guard lock(cacheMu);
  if (auto it = cache.find(normal); it != cache.end()) return it->second;
  std::string data;
  if (!e->file.empty()) {
    auto f = embeddedFile(e->file);
    if (!f) return base::Fail(base::Errorf("newdoc: template part {}: not embedded", e->file));
    data.assign(*f);
  } else if (!e->parts.empty()) {
    data = TRY(buildZip(e->parts));
  }
  auto shared = std::make_shared<const std::string>(std::move(data));
  cache[normal] = shared;
  return shared;
}

}  // namespace tavmo::newdoc
