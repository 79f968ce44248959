// SVG drawings: the built-in renderer first, then rsvg-convert when the
// host has it, both within the size and time limits the administrators
// set. A limit that stops a drawing skips the file with a reason carrying
// that limit, so raising it draws the file again.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "content/enginebin/enginebin.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr int kSVGQuality = 80;

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A private folder under the system's temporary one, removed with its
// contents when the holder goes.
struct svgScratch {
  std::string dir;
  ~svgScratch() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

base::Result<picture::Image> rsvgConvert(const base::Context& ctx, std::string_view svg) {
  std::string bin = enginebin::OnPath("rsvg-convert");
  if (bin.empty()) return base::Fail(base::Error("rsvg-convert not in PATH"));
  svgScratch scratch;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavmo-svg-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Errorf("rsvg-convert: {}", std::strerror(errno)));
  scratch.dir = tmpl;
  std::string in = scratch.dir + "/input.svg", out = scratch.dir + "/out.png";
  {
    auto f = TRY(base::File::Open(in, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600));
    auto st = f->Write(svg);
    auto closed = f->Close();
    if (!st) return base::Fail(st.error());
    if (!closed) return base::Fail(closed.error());
  }
  auto cmd = enginebin::HostCommand({bin, "--width", std::to_string(kBox), "--height", std::to_string(kBox),
                                     "--keep-aspect-ratio", "--format", "png", "--output", out, in});
  cmd.PipeGrace = std::chrono::seconds(1);
  proc::Outcome o = proc::Run(ctx, cmd);
  if (o.Err || o.ExitCode != 0) {
    base::Error why = o.Err ? *o.Err : (o.Signal ? base::Errorf("signal: {}", o.Signal)
                                                 : base::Errorf("exit status {}", o.ExitCode));
    return base::Fail(base::Errorf("{} ({})", why.message(), base::TrimSpace(o.Stdout + o.Stderr)));
  }
  auto f = TRY(base::File::Open(out));
  auto bytes = base::ReadAll(*f, static_cast<size_t>(kMaxImageBytes));
  (void)f->Close();
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "decode"));
  auto img = picture::Decode(*bytes, picture::DecodeOptions{kMaxPixels, 0, 0});
  if (!img) return base::Fail(base::Wrap(img.error(), "decode"));
  return img;
}

drawOutcome Thumbnailer::drawSVG(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv) {
  drawOutcome o;
  if (!caps_.SVG) {
    o.state = "skipped";
    o.reason = "svg: no engine available";
    return o;
  }
  thumb::SVGLimits lim = SVGLimits();
  // The catalogue's size is enough to refuse a drawing that is too large:
  // nothing is read.
  if (node.Size > lim.MaxBytes) {
    o.state = "skipped";
    o.reason = "svg_too_large:" + std::to_string(lim.MaxBytes);
    return o;
  }
  base::Status st = generateSVG(ctx, node, drv, lim.MaxBytes, lim.Timeout);
  if (st) {
    o.state = "ready";
    return o;
  }
  const base::Error& e = st.error();
  if (const auto* over = base::As<svgOverLimit>(e)) {
    o.state = "skipped";
    o.reason = over->reason;
  } else if (base::Is(e, ErrEncrypted)) {
    o.encrypted = true;
  } else {
    log_.Warn("thumb generate failed", {{"node", node.ID}, {"path", node.Path}, {"size", node.Size},
                                        {"mime", "image/svg+xml"}, {"err", e.message()}});
    o.state = "failed";
    o.reason = e.message();
    o.err = e;
  }
  return o;
}

base::Status Thumbnailer::generateSVG(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                                      int64_t max_bytes, base::Duration limit) {
  std::string svg;
  {
    auto r = TRY(openSource(ctx, drv, node));
    base::LimitReader limited(*r, max_bytes + 1);
    auto bytes = base::ReadAll(limited);
    (void)r->Close();
    if (!bytes) return base::Fail(bytes.error());
    svg = std::move(*bytes);
  }
  // A file longer than its catalogue size said is cut at the limit.
  if (static_cast<int64_t>(svg.size()) > max_bytes) return base::Fail(overLimit("svg_too_large:" + std::to_string(max_bytes)));
  const std::string timedOut = "svg_timeout:" + std::to_string(millis(limit));
  std::optional<base::Error> rendered;
  std::function<void()> release;
  struct slotHold {
    std::function<void()>& release;
    ~slotHold() {
      if (release) release();
    }
  } hold{release};
  if (svgRenderer_) {
    if (auto prepared = svgRenderer_->Prepare(); !prepared) return base::Fail(base::Wrap(prepared.error(), "thumb"));
    release = TRY(svgRenderer_->Slot(ctx));
    auto [run, cancel] = base::WithTimeout(ctx, limit);
    auto img = svgRenderer_->Render(run, svg, kBox, kBox);
    bool expired = !img && run.Done() && !ctx.Done();
    cancel();
    if (img) return writeJPEG(node.ID, *img, kSVGQuality);
    if (expired) return base::Fail(overLimit(timedOut));
    rendered = img.error();
  }
  if (caps_.RSVG && !ctx.Done()) {
    auto [run, cancel] = base::WithTimeout(ctx, limit);
    auto img = rsvgConvert(run, svg);
    bool expired = !img && run.Done() && !ctx.Done();
    cancel();
    if (img) return writeJPEG(node.ID, *img, kSVGQuality);
    if (expired) return base::Fail(overLimit(timedOut));
    if (rendered) return base::Fail(base::Errorf("thumb: {}; rsvg-convert: {}", rendered->message(), img.error().message()));
    // Until the built-in renderer is in this build the converter draws
    // alone, and its error is the whole story.
    return base::Fail(base::Wrap(img.error(), "thumb: rsvg-convert"));
  }
  if (rendered) return base::Fail(base::Wrap(*rendered, "thumb"));
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  return base::Fail(base::Error("thumb: no SVG renderer in this build and rsvg-convert is not installed"));
}

}  // namespace tavmo::thumb
