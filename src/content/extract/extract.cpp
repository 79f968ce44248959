#include "content/extract/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/enginebin/enginebin.h"
#include "content/extract/formats.h"
#include "lib/proc/proc.h"

namespace tavmo::extract {

namespace {

class textExtractor final : public Extractor {
 public:
  base::Result<std::string> Extract(const base::Context&, base::Reader& r, int64_t limit) override {
    if (limit <= 0) limit = kDefaultLimit;
    std::string buf;
    buf.resize(static_cast<size_t>(limit));
    size_t got = 0;
    while (got < buf.size()) {
      auto n = r.Read(buf.data() + got, buf.size() - got);
      if (!n) return base::Fail(base::Wrap(n.error(), "extract: read"));
      if (*n == 0) break;
      got += *n;
    }
    buf.resize(got);
    return clamp(sanitize(buf), limit);
  }
  bool Supports(std::string_view mime, std::string_view ext) const override {
    if (mime.starts_with("text/")) return true;
    return std::find(kTextMimes.begin(), kTextMimes.end(), mime) != kTextMimes.end() ||
           std::find(kTextExts.begin(), kTextExts.end(), ext) != kTextExts.end();
  }
};

std::mutex& tempMu() {
  static std::mutex mu;
  return mu;
}
std::string& tempDir() {
  static std::string dir;
  return dir;
}

std::string tempFolder() {
  {
    std::lock_guard lock(tempMu());
    if (!tempDir().empty()) return tempDir();
  }
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// The OCR program's run: its standard output, or the failure with what it
// said on standard error.
base::Result<std::string> runTesseract(const base::Context& ctx, const std::string& bin, const std::string& file,
                                       bool lang) {
  proc::Command cmd;
  cmd.Argv = {bin, file, "stdout"};
  if (lang) cmd.Argv.insert(cmd.Argv.end(), {"-l", "tur+eng"});
  cmd.Env = enginebin::ChildEnv();
  // One thread per run: the extraction slots already bound how many run.
  cmd.Env.emplace_back("OMP_THREAD_LIMIT=1");
  cmd.OutputCap = 4 << 20;
  cmd.MaxResidentBytes = int64_t(1) << 30;
  proc::Outcome o = proc::Run(ctx, cmd);
  if (o.Err || o.ExitCode != 0) {
    std::string why = o.Err ? o.Err->message()
                      : o.Signal != 0 ? fmt::format("signal {}", o.Signal)
                                      : fmt::format("exit status {}", o.ExitCode);
    std::string said(trimBlank(o.Stderr));
    if (said.size() > 200) said.resize(200);
    base::Error e = base::Errorf("extract: tesseract: {}: {}", why, said);
    if (o.Err && o.Err->sentinel() != nullptr) e = e.WithSentinel(*o.Err->sentinel());
    return base::Fail(e);
  }
  return std::move(o.Stdout);
}

}  // namespace

class OCR final : public Extractor {
 public:
  base::Result<std::string> Extract(const base::Context& ctx, base::Reader& r, int64_t limit) override {
    std::string bin = TesseractBin();
    if (bin.empty()) return base::Fail("extract: tesseract not available");
    std::string pattern = (std::filesystem::path(tempFolder()) / "tavmo-ocr-XXXXXX.img").string();
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return base::Fail(base::Errorf("extract: ocr temp file: {}", std::strerror(errno)));
    struct removeOnExit {
      std::string path;
      ~removeOnExit() { ::unlink(path.c_str()); }
    } staged{pattern};
    bool ok = true;
    std::string why;
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf, sizeof(buf));
      if (!n) {
        ok = false;
        why = n.error().message();
        break;
      }
      if (*n == 0) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = ::write(fd, buf + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          why = std::strerror(errno);
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (!ok) break;
    }
    if (::close(fd) != 0 && ok) {
      ok = false;
      why = std::strerror(errno);
    }
    if (!ok) return base::Fail(base::Errorf("extract: ocr stage input: {}", why));
    auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    auto out = runTesseract(tctx, bin, pattern, true);
    if (!out) out = runTesseract(tctx, bin, pattern, false);
    cancel();
    if (!out) return out;
    std::string_view text = trimBlank(*out);
    if (limit > 0) text = text.substr(0, cutAt(text, static_cast<size_t>(limit)));
    return std::string(text);
  }
  bool Supports(std::string_view mime, std::string_view ext) const override {
    static constexpr std::array<std::string_view, 6> exts{"png", "jpg", "jpeg", "webp", "tiff", "tif"};
    static constexpr std::array<std::string_view, 4> mimes{"image/png", "image/jpeg", "image/webp", "image/tiff"};
    if (std::find(exts.begin(), exts.end(), ext) == exts.end() &&
        std::find(mimes.begin(), mimes.end(), mime) == mimes.end())
      return false;
    return !TesseractBin().empty();
  }
};

namespace {

struct registry {
  std::shared_mutex mu;
  std::vector<Extractor*> list;
  registry() {
    static OCR ocr;
    static textExtractor text;
    list = {&ocr, OfficeExtractor(), PdfExtractor(), &text};
  }
};

registry& reg() {
  static registry r;
  return r;
}

}  // namespace

void Register(Extractor* e) {
  if (e == nullptr) return;
  std::unique_lock lock(reg().mu);
  reg().list.push_back(e);
}

Extractor* For(std::string_view mime, std::string_view ext) {
  std::string m = NormalizeMime(mime), x = NormalizeExt(ext);
  std::shared_lock lock(reg().mu);
  for (Extractor* e : reg().list)
    if (e->Supports(m, x)) return e;
  return nullptr;
}

std::string NormalizeMime(std::string_view mime) {
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  return base::ToLower(trimBlank(mime));
}

std::string NormalizeExt(std::string_view ext) {
  ext = trimBlank(ext);
  if (ext.starts_with('.')) ext.remove_prefix(1);
  return base::ToLower(ext);
}

std::string TesseractBin() {
  const char* given = std::getenv("TAVMO_TESSERACT_BIN");
  std::string found = enginebin::OnPath(given != nullptr && *given != '\0' ? given : "tesseract");
  struct stat st {};
  if (found.empty() || ::stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return found;
}

void SetTempDir(std::string dir) {
  std::lock_guard lock(tempMu());
  tempDir() = std::move(dir);
}

}  // namespace tavmo::extract
