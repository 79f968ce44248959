// The built-in engines that decode a picture in process (images) or let a
// host program draw it (HEIF through ImageMagick, PDF through Ghostscript
// or pdftoppm, video and audio through ffmpeg).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "content/enginebin/enginebin.h"
#include "content/thumb/text.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr int kQuality = 80;
constexpr size_t kTail = 400;
constexpr auto kHEIFLimit = std::chrono::seconds(60);
// The most of a text file its page shows.
constexpr int64_t kTextBytes = 8192;

// The demuxers of real media files: a "video" that is a playlist or a
// concat list would otherwise make ffmpeg read other local files or fetch
// addresses.
constexpr std::string_view kFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,ogg,flac,mp3,wav,aac,asf,flv,mpegts,mpeg,h264,hevc,m4v,opus,"
    "w64,aiff,ape,wv,amr,caf,mxf,dv,ivf,nut,rm,gif";

base::Error runError(const proc::Outcome& o) {
  if (o.Err) return *o.Err;
  if (o.Signal) return base::Errorf("signal: {}", o.Signal);
  return base::Errorf("exit status {}", o.ExitCode);
}

bool failed(const proc::Outcome& o) { return o.Err.has_value() || o.ExitCode != 0; }

// Output collected together, as the programs' messages read.
std::string together(const proc::Outcome& o) { return o.Stdout + o.Stderr; }

std::vector<std::string> ffmpegHead() {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file,fd",
          "-format_whitelist", std::string(kFormatWhitelist)};
}

void removeFile(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The extension of a HEIF name as the image tool may see it: letters and
// digits only (its parser reads "[..]", ":" and "%" in names), else none.
std::string safeExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return "";
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  return "." + std::string(ext);
}

}  // namespace

std::string outputTail(std::string_view out) {
  if (out.size() <= kTail) return std::string(out);
  return "…" + std::string(out.substr(out.size() - kTail));
}

bool wroteFrame(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

base::Status fitToThumb(const std::string& path) {
  auto f = TRY(base::File::Open(path));
  auto bytes = base::ReadAll(*f, static_cast<size_t>(kMaxImageBytes));
  (void)f->Close();
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "thumb: decode rendered page"));
  picture::DecodeOptions opt{kMaxPixels, kBox, kBox};
  auto img = picture::Decode(*bytes, opt);
  if (!img) return base::Fail(base::Wrap(img.error(), "thumb: decode rendered page"));
  if (img->width <= kBox && img->height <= kBox) return base::Ok();
  auto jpeg = TRY(picture::EncodeJPEG(scaleDown(*img, kBox, kBox), kQuality));
  std::string tmp = path + ".tmp";
  auto out = TRY(base::File::Open(tmp, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0644));
  auto st = out->Write(jpeg);
  auto closed = out->Close();
  if (!st || !closed) {
    removeFile(tmp);
    return !st ? st : closed;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    removeFile(tmp);
    return base::Fail(base::Errorf("thumb: rendered page: {}", std::strerror(err)));
  }
  return base::Ok();
}

base::Status Thumbnailer::generateImage(const base::Context& ctx, const model::Node& node,
                                        const storage::DriverPtr& drv) {
  // Cut short, a larger file would only read as damaged.
  if (node.Size > kMaxImageBytes)
    return base::Fail(base::Errorf("thumb: decode: picture of {} bytes is over the bound of {} bytes", node.Size,
                                   kMaxImageBytes));
  auto r = TRY(openSource(ctx, drv, node));
  base::LimitReader limited(*r, kMaxImageBytes);
  auto bytes = base::ReadAll(limited);
  (void)r->Close();
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "thumb: read"));
  // The header's size is checked before any pixel is allocated; JPEG is
  // decoded at the DCT scale that still covers the box.
  picture::DecodeOptions opt{kMaxPixels, kBox, kBox};
  auto img = picture::Decode(*bytes, opt);
  if (!img) return base::Fail(base::Wrap(img.error(), "thumb: decode"));
  return writeJPEG(node.ID, scaleDown(*img, kBox, kBox), kQuality);
}

base::Status Thumbnailer::generateHEIF(const base::Context& ctx, const model::Node& node,
                                       const storage::DriverPtr& drv) {
  std::string magick = enginebin::Probe().Path("imagemagick");
  if (magick.empty()) return base::Fail(base::Error("thumb: heif: ImageMagick is not installed"));
  std::string dir = (std::filesystem::temp_directory_path() / "tavmo-heif-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(base::Errorf("thumb: heif: {}", std::strerror(errno)));
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{dir};
  std::string in = dir + "/input" + safeExt(node.Name);
  if (auto st = copySource(ctx, drv, node, in); !st) return st;
  auto [run, cancel] = base::WithTimeout(ctx, kHEIFLimit);
  // The coder is named, so nothing in the name can choose another.
  auto cmd = enginebin::HostCommand(
      {magick, "heic:" + in + "[0]", "-auto-orient", "-thumbnail", base::Errorf("{}x{}>", kBox, kBox).message(), "png:-"});
  cmd.OutputCap = 16 << 20;
  auto o = proc::Run(run, cmd);
  cancel();
  if (failed(o)) {
    return base::Fail(base::Errorf("thumb: heif: {} ({})", runError(o).message(), base::TrimSpace(o.Stderr)));
  }
  auto img = picture::Decode(o.Stdout, picture::DecodeOptions{kMaxPixels, 0, 0});
  if (!img) return base::Fail(base::Wrap(img.error(), "thumb: heif: decode ImageMagick's output"));
  return writeJPEG(node.ID, *img, kQuality);
}

base::Status Thumbnailer::generatePDF(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv) {
  auto in = TRY(sourceInput(ctx, drv, node, "tavmo-pdf-*.pdf"));
  std::error_code ec;
  std::filesystem::create_directories(cacheDir_, ec);
  std::string out = CachePath(node.ID);
  removeFile(out);
  std::string gsNote;
  if (!enginebin::OnPath("gs").empty()) {
    auto o = proc::Run(ctx, in.command({"gs", "-sDEVICE=jpeg", "-dFirstPage=1", "-dLastPage=1", "-r96", "-dJPEGQ=80",
                                        "-dNOPAUSE", "-dBATCH", "-dSAFER", "-o", out, in.path}));
    if (!failed(o) && wroteFrame(out)) return fitToThumb(out);
    gsNote = failed(o) ? runError(o).message() + " (" + outputTail(together(o)) + ")"
                       : "exited 0 but wrote no page (" + outputTail(together(o)) + ")";
    removeFile(out);
  } else {
    gsNote = "not installed";
  }
  if (enginebin::OnPath("pdftoppm").empty()) {
    return base::Fail(base::Errorf("thumb: no PDF renderer left (gs: {}; pdftoppm: not installed)", gsNote));
  }
  std::string prefix = out;
  auto slash = prefix.rfind('/');
  auto dot = prefix.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) prefix.resize(dot);
  auto o = proc::Run(ctx, in.command({"pdftoppm", "-jpeg", "-f", "1", "-l", "1", "-r", "96", in.path, prefix}));
  if (failed(o)) {
    return base::Fail(base::Errorf("thumb: pdftoppm: {} ({}) [gs: {}]", runError(o).message(),
                                   outputTail(together(o)), gsNote));
  }
  std::vector<std::string> pages;
  std::string base = std::filesystem::path(prefix).filename().string() + "-";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(base) && name.ends_with(".jpg")) pages.push_back(e.path().string());
  }
  std::sort(pages.begin(), pages.end());
  if (pages.empty()) {
    return base::Fail(base::Errorf("thumb: pdftoppm exited 0 but wrote no page (looked for {}-*.jpg)", prefix));
  }
  if (::rename(pages[0].c_str(), out.c_str()) != 0) {
    return base::Fail(base::Errorf("thumb: pdftoppm output rename: {}", std::strerror(errno)));
  }
  for (size_t i = 1; i < pages.size(); i++) removeFile(pages[i]);
  if (!wroteFrame(out)) return base::Fail(base::Error("thumb: pdftoppm produced an empty page image"));
  return fitToThumb(out);
}

base::Status Thumbnailer::generateVideo(const base::Context& ctx, const model::Node& node,
                                        const storage::DriverPtr& drv) {
  auto in = TRY(sourceInput(ctx, drv, node, "tavmo-vid-*.bin"));
  std::error_code ec;
  std::filesystem::create_directories(cacheDir_, ec);
  std::string out = CachePath(node.ID);
  removeFile(out);
  auto first = ffmpegHead();
  for (std::string a : {"-t", "10", "-i"}) first.push_back(a);
  first.push_back(in.path);
  first.push_back("-vf");
  first.push_back(base::Errorf(
                      "signalstats,metadata=mode=select:key=lavfi.signalstats.YAVG:value={}:function=greater,scale={}:-1",
                      24, kBox)
                      .message());
  for (std::string a : {"-frames:v", "1", "-q:v", "5", "-update", "1"}) first.push_back(a);
  first.push_back(out);
  auto o1 = proc::Run(ctx, in.command(first));
  if (!failed(o1) && wroteFrame(out)) return base::Ok();
  removeFile(out);
  auto second = ffmpegHead();
  second.push_back("-i");
  second.push_back(in.path);
  second.push_back("-vf");
  second.push_back(base::Errorf("scale={}:-1", kBox).message());
  for (std::string a : {"-frames:v", "1", "-q:v", "5", "-update", "1"}) second.push_back(a);
  second.push_back(out);
  auto o2 = proc::Run(ctx, in.command(second));
  if (failed(o2)) return base::Fail(base::Errorf("thumb: ffmpeg: {} ({})", runError(o2).message(), together(o2)));
  if (!wroteFrame(out)) {
    return base::Fail(base::Errorf("thumb: ffmpeg exited 0 but wrote no frame (first pass: {} {}) (second pass: {})",
                                   failed(o1) ? runError(o1).message() : std::string("<nil>"),
                                   outputTail(together(o1)), outputTail(together(o2))));
  }
  return base::Ok();
}

base::Status Thumbnailer::generateAudio(const base::Context& ctx, const model::Node& node,
                                        const storage::DriverPtr& drv) {
  auto in = TRY(sourceInput(ctx, drv, node, "tavmo-aud-*.bin"));
  std::error_code ec;
  std::filesystem::create_directories(cacheDir_, ec);
  std::string out = CachePath(node.ID);
  // The cover the file carries (an attached picture, as music files hold
  // their album's), else the sound's waveform.
  removeFile(out);
  auto cover = ffmpegHead();
  cover.push_back("-i");
  cover.push_back(in.path);
  for (std::string a : {"-map", "0:v:0", "-frames:v", "1", "-q:v", "5", "-vf"}) cover.push_back(a);
  cover.push_back(base::Errorf("scale={}:-1", kBox).message());
  cover.push_back(out);
  if (auto c = proc::Run(ctx, in.command(cover)); !failed(c) && wroteFrame(out)) return base::Ok();
  removeFile(out);
  auto argv = ffmpegHead();
  argv.push_back("-i");
  argv.push_back(in.path);
  argv.push_back("-filter_complex");
  argv.push_back(
      base::Errorf("aformat=channel_layouts=mono,showwavespic=s={}x120:colors=0x3b82f6", kBox).message());
  argv.push_back("-frames:v");
  argv.push_back("1");
  argv.push_back(out);
  auto o = proc::Run(ctx, in.command(argv));
  if (failed(o)) return base::Fail(base::Errorf("thumb: ffmpeg(audio): {} ({})", runError(o).message(), together(o)));
  return base::Ok();
}

base::Status Thumbnailer::generateText(const base::Context& ctx, const model::Node& node,
                                       const storage::DriverPtr& drv) {
  auto r = TRY(openSource(ctx, drv, node));
  base::LimitReader limited(*r, kTextBytes);
  auto text = base::ReadAll(limited);
  (void)r->Close();
  if (!text) return base::Fail(text.error());
  auto img = TRY(drawLines("", textLines(*text, isMarkdown(node.Name))));
  return writeJPEG(node.ID, img, 80);
}

}  // namespace tavmo::thumb
