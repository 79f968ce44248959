#include "lib/http/sniff.h"

#include <memory>
#include <vector>

namespace tavmo::http {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

struct Sig {
  virtual ~Sig() = default;
  virtual std::string Match(std::string_view data, size_t first_non_ws) const = 0;
};

// Exact prefix or masked prefix.
struct Masked : Sig {
  std::string mask, pat, ct;
  bool skip_ws;
  Masked(std::string m, std::string p, std::string c, bool s = false)
      : mask(std::move(m)), pat(std::move(p)), ct(std::move(c)), skip_ws(s) {}
  std::string Match(std::string_view data, size_t ws) const override {
    if (skip_ws) data = data.substr(ws);
    if (pat.size() != mask.size() || data.size() < pat.size()) return "";
    for (size_t i = 0; i < pat.size(); i++) {
      if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
          static_cast<unsigned char>(pat[i]))
        return "";
    }
    return ct;
  }
};

struct Exact : Sig {
  std::string sig, ct;
  Exact(std::string s, std::string c) : sig(std::move(s)), ct(std::move(c)) {}
  std::string Match(std::string_view data, size_t) const override {
    return data.starts_with(sig) ? ct : "";
  }
};

// An HTML tag name, case-insensitive, followed by space or ">".
struct HTMLSig : Sig {
  std::string tag;
  explicit HTMLSig(std::string t) : tag(std::move(t)) {}
  std::string Match(std::string_view data, size_t ws) const override {
    data = data.substr(ws);
    if (data.size() < tag.size() + 1) return "";
    for (size_t i = 0; i < tag.size(); i++) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      unsigned char t = static_cast<unsigned char>(tag[i]);
      if (t >= 'A' && t <= 'Z') b &= 0xDF;
      if (b != t) return "";
    }
    if (!IsTT(static_cast<unsigned char>(data[tag.size()]))) return "";
    return "text/html; charset=utf-8";
  }
};

struct MP4Sig : Sig {
  std::string Match(std::string_view data, size_t) const override {
    if (data.size() < 12) return "";
    uint32_t box = (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
                   (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
    if (data.size() < box || box % 4 != 0) return "";
    if (data.substr(4, 4) != "ftyp") return "";
    for (size_t st = 8; st < box; st += 4) {
      if (st == 12) continue;
      if (data.substr(st, 3) == "mp4") return "video/mp4";
    }
    return "";
  }
};

struct TextSig : Sig {
  std::string Match(std::string_view data, size_t ws) const override {
    for (size_t i = ws; i < data.size(); i++) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      if (b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F)) return "";
    }
    return "text/plain; charset=utf-8";
  }
};

const std::vector<std::unique_ptr<Sig>>& Table() {
  static const auto* table = [] {
    auto* t = new std::vector<std::unique_ptr<Sig>>();
    for (const char* tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                            "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"})
      t->push_back(std::make_unique<HTMLSig>(tag));
    t->push_back(std::make_unique<Masked>("\xFF\xFF\xFF\xFF\xFF", "<?xml", "text/xml; charset=utf-8", true));
    t->push_back(std::make_unique<Exact>("%PDF-", "application/pdf"));
    t->push_back(std::make_unique<Exact>("%!PS-Adobe-", "application/postscript"));
    t->push_back(std::make_unique<Exact>("\xFE\xFF", "text/plain; charset=utf-16be"));
    t->push_back(std::make_unique<Exact>("\xFF\xFE", "text/plain; charset=utf-16le"));
    t->push_back(std::make_unique<Exact>("\xEF\xBB\xBF", "text/plain; charset=utf-8"));
    t->push_back(std::make_unique<Exact>(std::string("\x00\x00\x01\x00", 4), "image/x-icon"));
    t->push_back(std::make_unique<Exact>(std::string("\x00\x00\x02\x00", 4), "image/x-icon"));
    t->push_back(std::make_unique<Exact>("BM", "image/bmp"));
    t->push_back(std::make_unique<Exact>("GIF87a", "image/gif"));
    t->push_back(std::make_unique<Exact>("GIF89a", "image/gif"));
    t->push_back(std::make_unique<Masked>(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
                                          std::string("RIFF\x00\x00\x00\x00WEBPVP", 14), "image/webp"));
    t->push_back(std::make_unique<Exact>("\x89PNG\x0D\x0A\x1A\x0A", "image/png"));
    t->push_back(std::make_unique<Exact>("\xFF\xD8\xFF", "image/jpeg"));
    t->push_back(std::make_unique<Masked>(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
                                          std::string("FORM\x00\x00\x00\x00" "AIFF", 12), "audio/aiff"));
    t->push_back(std::make_unique<Masked>("\xFF\xFF\xFF", "ID3", "audio/mpeg"));
    t->push_back(std::make_unique<Exact>(std::string("OggS\x00", 5), "application/ogg"));
    t->push_back(std::make_unique<Exact>(std::string("MThd\x00\x00\x00\x06", 8), "audio/midi"));
    t->push_back(std::make_unique<Masked>(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
                                          std::string("RIFF\x00\x00\x00\x00" "AVI ", 12), "video/avi"));
    t->push_back(std::make_unique<Masked>(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
                                          std::string("RIFF\x00\x00\x00\x00WAVE", 12), "audio/wave"));
    t->push_back(std::make_unique<MP4Sig>());
    t->push_back(std::make_unique<Exact>("\x1A\x45\xDF\xA3", "video/webm"));
    t->push_back(std::make_unique<Masked>(std::string(34, '\0') + "\xFF\xFF", std::string(34, '\0') + "LP",
                                          "application/vnd.ms-fontobject"));
    t->push_back(std::make_unique<Exact>(std::string("\x00\x01\x00\x00", 4), "font/ttf"));
    t->push_back(std::make_unique<Exact>("OTTO", "font/otf"));
    t->push_back(std::make_unique<Exact>("ttcf", "font/collection"));
    t->push_back(std::make_unique<Exact>("wOFF", "font/woff"));
    t->push_back(std::make_unique<Exact>("wOF2", "font/woff2"));
    t->push_back(std::make_unique<Exact>(std::string("\x1F\x8B\x08", 3), "application/x-gzip"));
    t->push_back(std::make_unique<Exact>("PK\x03\x04", "application/zip"));
    t->push_back(std::make_unique<Exact>("Rar!\x1A\x07\x00", "application/x-rar-compressed"));
    t->push_back(std::make_unique<Exact>(std::string("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"));
    t->push_back(std::make_unique<Exact>(std::string("\x00\x61\x73\x6D", 4), "application/wasm"));
    t->push_back(std::make_unique<TextSig>());
    return t;
  }();
  return *table;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ws++;
  for (const auto& s : Table()) {
    std::string ct = s->Match(data, ws);
    if (!ct.empty()) return ct;
  }
  return "application/octet-stream";
}

}  // namespace tavmo::http
