#include "content/enginebin/enginebin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "lib/picture/picture.h"

namespace tavmo::enginebin {

namespace {

struct engineRow {
  std::string_view engine;
  std::vector<std::string_view> executables;
};

const std::vector<engineRow>& engineTable() {
  static const std::vector<engineRow> rows{
      {"ffmpeg", {"ffmpeg"}},  {"imagemagick", {"magick", "convert"}}, {"ghostscript", {"gs"}},
      {"poppler", {"pdftoppm"}}, {"rsvg", {"rsvg-convert"}},
  };
  return rows;
}

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {{"libreoffice", "office"}};

// A 64×64 HEIC still picture (brands mif1, heic, miaf) whose centre pixel
// is rgb(220, 60, 40).
constexpr unsigned char kSample[] = {
    0x00, 0x00, 0x00, 0x1c, 0x66, 0x74, 0x79, 0x70, 0x68, 0x65, 0x69, 0x63, 0x00, 0x00, 0x00, 0x00,
    0x6d, 0x69, 0x66, 0x31, 0x68, 0x65, 0x69, 0x63, 0x6d, 0x69, 0x61, 0x66, 0x00, 0x00, 0x01, 0x3f,
    0x6d, 0x65, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x68, 0x64, 0x6c, 0x72,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x69, 0x63, 0x74, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x70, 0x69, 0x74,
    0x6d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22, 0x69, 0x6c, 0x6f, 0x63, 0x00,
    0x00, 0x00, 0x00, 0x44, 0x40, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x63, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x23, 0x69, 0x69, 0x6e,
    0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x15, 0x69, 0x6e, 0x66, 0x65, 0x02,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x68, 0x76, 0x63, 0x31, 0x00, 0x00, 0x00, 0x00, 0xbf,
    0x69, 0x70, 0x72, 0x70, 0x00, 0x00, 0x00, 0xa1, 0x69, 0x70, 0x63, 0x6f, 0x00, 0x00, 0x00, 0x75,
    0x68, 0x76, 0x63, 0x43, 0x01, 0x03, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1e, 0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x00, 0x00, 0x0f, 0x03, 0x20, 0x00, 0x01, 0x00, 0x18,
    0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x03, 0x70, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x03, 0x00, 0x1e, 0xba, 0x02, 0x40, 0x21, 0x00, 0x01, 0x00, 0x28, 0x42, 0x01, 0x01,
    0x03, 0x70, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x1e, 0xa0,
    0x20, 0x81, 0x05, 0x96, 0xea, 0x49, 0x29, 0xae, 0x6c, 0x08, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00,
    0x00, 0x03, 0x00, 0x08, 0x40, 0x22, 0x00, 0x01, 0x00, 0x07, 0x44, 0x01, 0xc1, 0x72, 0xb0, 0x22,
    0x40, 0x00, 0x00, 0x00, 0x14, 0x69, 0x73, 0x70, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x70, 0x69, 0x78, 0x69, 0x00, 0x00, 0x00,
    0x00, 0x03, 0x08, 0x08, 0x08, 0x00, 0x00, 0x00, 0x16, 0x69, 0x70, 0x6d, 0x61, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0x81, 0x02, 0x83, 0x00, 0x00, 0x00, 0x22, 0x6d,
    0x64, 0x61, 0x74, 0x00, 0x00, 0x00, 0x16, 0x28, 0x01, 0xaf, 0x19, 0x80, 0xf7, 0x7c, 0x85, 0x37,
    0xff, 0xee, 0xf9, 0x9f, 0xf9, 0x14, 0x2f, 0xf8, 0x6c, 0x15, 0xe2, 0xd1, 0xc0,
};
constexpr int kSampleSide = 64;
constexpr int kWantR = 220, kWantG = 60, kWantB = 40;
constexpr int kTolerance = 24;
constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr auto kRecheck = std::chrono::seconds(30);
constexpr auto kProvisionalFor = std::chrono::seconds(60);

std::string normalWin(std::string_view p) {
  std::string s = base::ToLower(p);
  std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string firstLine(std::string_view text) {
  for (const auto& line : base::Split(text, "\n")) {
    std::string t(base::TrimSpace(line));
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& row : engineTable()) out.emplace_back(row.engine);
  out.emplace_back("office");
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> AliasesOf(std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [alias, engine] : kAliases) {
    if (engine == name) out.emplace_back(alias);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Canonical(std::string_view name) {
  for (const auto& [alias, engine] : kAliases) {
    if (alias == name) return std::string(engine);
  }
  return std::string(name);
}

std::string DisplayName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kDisplay[] = {
      {"rsvg", "librsvg"},         {"ffmpeg", "FFmpeg"},           {"office", "ONLYOFFICE"},
      {"poppler", "Poppler"},      {"ghostscript", "Ghostscript"}, {"imagemagick", "ImageMagick"}};
  std::string canonical = Canonical(name);
  for (const auto& [engine, shown] : kDisplay) {
    if (engine == canonical) return std::string(shown);
  }
  return std::string(name);
}

std::string Set::Path(std::string_view engine) const {
  auto it = Paths.find(engine);
  return it == Paths.end() ? std::string() : it->second;
}

bool InWindowsSystemFolder(std::string_view path, std::string_view system_root) {
  std::string p = normalWin(path);
  std::vector<std::string> roots{"c:\\windows"};
  if (!system_root.empty()) roots.push_back(normalWin(system_root));
  for (const auto& root : roots) {
    if (root.empty()) continue;
    for (std::string_view sub : {"\\system32\\", "\\syswow64\\", "\\sysnative\\"}) {
      if (p.starts_with(root + std::string(sub))) return true;
    }
  }
  return false;
}

Set ProbeWith(const LookupFunc& lookup, const VersionFunc& version, std::string_view system_root) {
  Set set;
  for (const auto& row : engineTable()) {
    for (std::string_view exe : row.executables) {
      std::string found = lookup(exe);
      if (found.empty()) continue;
      std::error_code ec;
      auto abs = std::filesystem::absolute(found, ec);
      if (!ec) found = abs.string();
      if (row.engine == "imagemagick") {
        if (InWindowsSystemFolder(found, system_root)) continue;
        if (!base::Contains(version(found), "ImageMagick")) continue;
      }
      set.Paths.emplace(std::string(row.engine), found);
      break;
    }
  }
  return set;
}

std::string OnPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return ::access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : "";
  const char* path = ::getenv("PATH");
  if (path == nullptr) return "";
  for (const auto& dir : base::Split(path, ":")) {
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / std::string(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  const char* path = ::getenv("PATH");
  env.push_back(std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.emplace_back("LC_ALL=C");
  env.push_back("TMPDIR=" + std::filesystem::temp_directory_path().string());
  return env;
}

proc::Command HostCommand(std::vector<std::string> argv) {
  proc::Command c;
  c.Argv = std::move(argv);
  c.Env = ChildEnv();
  c.MaxResidentBytes = int64_t(1) << 30;
  c.MaxFileBytes = int64_t(512) << 20;
  c.PipeGrace = std::chrono::seconds(1);
  return c;
}

const Set& Probe() {
  static std::once_flag once;
  static Set set;
  std::call_once(once, [] {
    const char* root = ::getenv("SYSTEMROOT");
    set = ProbeWith(OnPath,
                    [](const std::string& path) {
                      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
                      auto cmd = HostCommand({path, "-version"});
                      auto o = proc::Run(ctx, cmd);
                      cancel();
                      return o.Stdout + o.Stderr;
                    },
                    root ? root : "");
  });
  return set;
}

HEICAnswer JudgeHEICOutput(std::string_view png) {
  auto img = picture::Decode(png);
  if (!img || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return {false, "ImageMagick exited 0 but wrote no PNG for the HEIC sample", true};
  if (img->width != kSampleSide || img->height != kSampleSide) {
    return {false,
            base::Errorf("ImageMagick drew the {}x{} HEIC sample as {}x{}", kSampleSide, kSampleSide, img->width,
                         img->height)
                .message(),
            true};
  }
  size_t at = (static_cast<size_t>(32) * img->width + 32) * 4;
  int r = img->rgba[at], g = img->rgba[at + 1], b = img->rgba[at + 2];
  if (std::abs(r - kWantR) > kTolerance || std::abs(g - kWantG) > kTolerance || std::abs(b - kWantB) > kTolerance) {
    return {false,
            base::Errorf("ImageMagick decoded the HEIC sample to rgb({},{},{}), not rgb({},{},{})", r, g, b, kWantR,
                         kWantG, kWantB)
                .message(),
            true};
  }
  return {true, "", true};
}

HEICAnswer ProbeHEIC(const base::Context& ctx, const std::string& magick) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavmo-heic-probe-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return {false, std::string("the HEIC probe could not make a temporary folder: ") + std::strerror(errno), false};
  }
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{tmpl};
  std::string sample = tmpl + "/probe.heic";
  {
    int fd = ::open(sample.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, kSample, sizeof kSample) == static_cast<ssize_t>(sizeof kSample);
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return {false, std::string("the HEIC probe could not write its sample: ") + std::strerror(err), false};
  }
  auto [run, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto cmd = HostCommand({magick, sample + "[0]", "-auto-orient", "-thumbnail",
                          base::Errorf("{}x{}>", kSampleSide, kSampleSide).message(), "png:-"});
  cmd.OutputCap = 4 << 20;
  auto o = proc::Run(run, cmd);
  bool timedOut = o.Err && !run.Err() && ctx.Err();
  cancel();
  if (timedOut) {
    return {false, "ImageMagick did not decode the HEIC sample within " + base::FormatDuration(kProbeLimit), false};
  }
  if (o.Err || o.ExitCode != 0) {
    std::string detail = firstLine(o.Stderr);
    if (detail.empty()) detail = o.Err ? o.Err->message() : base::Errorf("exit status {}", o.ExitCode).message();
    return {false, detail, true};
  }
  return JudgeHEICOutput(o.Stdout);
}

std::string Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + "|?";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return base::Errorf("{}|{}|{}", path, static_cast<int64_t>(st.st_size), ns).message();
}

HEICCache::HEICCache(ProbeFunc probe, std::function<base::Time()> now, base::Logger log)
    : probe_(std::move(probe)), now_(std::move(now)), log_(std::move(log)) {}

std::pair<bool, std::string> HEICCache::Check(const std::string& magick) {
  if (magick.empty()) return {false, "ImageMagick is not installed"};
  std::lock_guard lock(mu_);
  base::Time now = now_();
  bool expired = provisional_ && now >= expires_;
  if (known_ && magick == path_ && !expired && now - checked_ < kRecheck) return {decodes_, detail_};
  std::string id = Identity(magick);
  checked_ = now;
  if (known_ && magick == path_ && id == identity_ && !expired) return {decodes_, detail_};
  HEICAnswer a = probe_(magick);
  path_ = magick;
  identity_ = id;
  decodes_ = a.Decodes;
  detail_ = a.Detail;
  known_ = true;
  provisional_ = !a.Definitive;
  if (provisional_) expires_ = now_() + kProvisionalFor;
  log_.Info("enginebin: HEIC decode probe", {{"imagemagick", magick}, {"decodes", decodes_}, {"detail", detail_}});
  return {decodes_, detail_};
}

std::pair<bool, std::string> HEIC() {
  static HEICCache cache([](const std::string& magick) { return ProbeHEIC(base::Background(), magick); });
  return cache.Check(Probe().Path("imagemagick"));
}

}  // namespace tavmo::enginebin
