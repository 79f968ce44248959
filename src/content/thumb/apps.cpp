// Thumbnails drawn by app plug-ins: one app asked to draw one file, its
// answer checked and written, its failures named by reasons that carry the
// app and the limit that stopped it. Every app failure is a skip, so a
// broken or slow app never counts as a failed thumbnail; the answer check
// is shared with the office drawer.
#include <exception>

#include "content/thumb/drawer_call.h"
#include "content/thumb/reason.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr int kAppQuality = 80;
// How long past its own time limit an app may take before the pipeline
// stops waiting (the app runtime stops it first); and the wait for an app
// whose limits are not known.
constexpr auto kAppGrace = std::chrono::seconds(5);
constexpr auto kAppUnknownLimit = std::chrono::seconds(60);

// Closes the content when the last of the caller and the call lets go.
struct closeAtEnd {
  explicit closeAtEnd(std::shared_ptr<base::ReadCloser> b) : body(std::move(b)) {}
  closeAtEnd(const closeAtEnd&) = delete;
  closeAtEnd& operator=(const closeAtEnd&) = delete;
  ~closeAtEnd() { (void)body->Close(); }
  std::shared_ptr<base::ReadCloser> body;
};

int64_t appMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

base::Error drawError(DrawError d) {
  std::string text = "app " + d.App + " did not draw (" + d.Code + ")";
  base::Error e = d.Err ? base::Wrap(*d.Err, text) : base::Error(text);
  return e.WithPayload(std::move(d));
}

std::string appReason(const DrawError& d) {
  if (d.Code == "timeout") return "app_timeout:" + d.App + ":" + std::to_string(d.Limit);
  if (d.Code == "too_large") return "app_too_large:" + d.App + ":" + std::to_string(d.Limit);
  return "app_failed:" + d.App;
}

AppReason ParseAppReason(std::string_view reason) {
  ReasonFields f = DecodeReason(reason);
  if (f.Code != "app_failed" && f.Code != "app_timeout" && f.Code != "app_too_large") return {};
  return {f.Code, f.App, f.Limit};
}

base::Result<picture::Image> decodeAnswer(std::string_view bytes, std::string_view who) {
  if (bytes.empty()) return base::Fail(base::Errorf("{} answered no image", who));
  if (static_cast<int64_t>(bytes.size()) > kMaxAnswerBytes)
    return base::Fail(base::Errorf("{} answered an image of {} bytes, over {}", who, bytes.size(), kMaxAnswerBytes));
  std::string format = picture::FormatOf(bytes);
  auto size = picture::Size(bytes);
  if (!size) {
    base::Error why(format.empty() ? std::string(picture::kErrUnknownFormat.message()) : "unreadable header");
    return base::Fail(base::Errorf("the image {} answered cannot be read: {}", who, why.message()));
  }
  if (format != "png" && format != "jpeg")
    return base::Fail(base::Errorf("{} answered {}; a thumbnail is a PNG or a JPEG", who, format));
  auto [w, h] = *size;
  if (w < 1 || h < 1 || w > kMaxAnswerSide || h > kMaxAnswerSide)
    return base::Fail(base::Errorf("{} answered {}x{}; at most {}x{}", who, w, h, kMaxAnswerSide, kMaxAnswerSide));
  picture::DecodeOptions opt{int64_t{kMaxAnswerSide} * kMaxAnswerSide, 0, 0};
  auto img = picture::Decode(bytes, opt);
  if (!img) return base::Fail(base::Errorf("the image {} answered cannot be decoded: {}", who, img.error().message()));
  return img;
}

drawOutcome Thumbnailer::drawApp(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                                 const Handler& h) {
  auto declined = [&](std::string reason) {
    drawOutcome o;
    o.state = "skipped";
    o.reason = std::move(reason);
    return o;
  };
  try {
    drawOutcome o;
    auto opened = openSource(ctx, drv, node);
    if (!opened) {
      if (base::Is(opened.error(), ErrEncrypted)) {
        o.encrypted = true;
        return o;
      }
      o.state = "failed";
      o.reason = opened.error().message();
      o.err = opened.error();
      return o;
    }
    // Owned with the call: an app cut off at its deadline may still read.
    std::shared_ptr<base::ReadCloser> body(std::move(*opened));
    auto closer = std::make_shared<closeAtEnd>(body);

    DrawRequest req;
    req.NodeID = node.ID;
    req.StorageID = node.StorageID;
    req.Path = node.Path;
    req.Name = node.Name;
    req.Mime = routeMime(node);
    req.Size = node.Size;
    req.Body = body.get();
    std::optional<AppThumbs::Limits> limits = apps_ ? apps_->AppLimits(h.App) : std::nullopt;
    base::Duration wait = limits && limits->Time > base::Duration::zero() ? limits->Time + kAppGrace : kAppUnknownLimit;
    auto [run, cancel] = base::WithTimeout(ctx, wait);
    std::optional<base::Result<std::string>> answer;
    if (apps_) {
      answer = callWithin(run, [apps = apps_, run, h, req, closer] { return apps->DrawThumbnail(run, h, req); });
    } else {
      answer = base::Result<std::string>(base::Fail(base::Error("no app runtime is attached")));
    }
    if (!answer) {
      int64_t limit = limits ? appMillis(limits->Time) : appMillis(kAppUnknownLimit);
      base::Status why = run.Err();
      std::optional<base::Error> cause;
      if (!why) cause = why.error();
      answer = base::Fail(drawError({h.App, "timeout", limit, cause}));
    }
    cancel();
    closer.reset();
    if (!*answer) {
      const base::Error& err = answer->error();
      const DrawError* d = base::As<DrawError>(err);
      DrawError made{h.App, "failed", 0, err};
      log_.Debug("thumb: an app did not draw", {{"app", h.App}, {"node", node.ID}, {"err", err.message()}});
      return declined(appReason(d ? *d : made));
    }
    auto img = decodeAnswer(**answer, "the app");
    if (!img) {
      log_.Debug("thumb: an app's answer was refused", {{"app", h.App}, {"node", node.ID}, {"err", img.error().message()}});
      return declined("app_failed:" + h.App);
    }
    if (auto st = writeJPEG(node.ID, scaleDown(*img, kBox, kBox), kAppQuality); !st) {
      o.state = "failed";
      o.reason = st.error().message();
      o.err = st.error();
      return o;
    }
    o.state = "ready";
    return o;
  } catch (const std::exception& e) {
    log_.Error("thumb: an app's thumbnail panicked", {{"app", h.App}, {"node", node.ID}, {"panic", std::string(e.what())}});
  } catch (...) {
    log_.Error("thumb: an app's thumbnail panicked", {{"app", h.App}, {"node", node.ID}, {"panic", "unknown exception"}});
  }
  return declined("app_failed:" + h.App);
}

bool Thumbnailer::appLimitRaised(const model::Node& node, const model::Thumbnail& row) {
  if (!apps_) return false;
  auto raised = [&](std::string_view reason) {
    AppReason r = ParseAppReason(reason);
    if (r.Kind != "app_timeout" && r.Kind != "app_too_large") return false;
    std::optional<AppThumbs::Limits> lim = apps_->AppLimits(r.App);
    if (!lim) return false;
    if (r.Kind == "app_timeout") return r.Limit < appMillis(lim->Time);
    return r.Limit < lim->MaxBytes && lim->MaxBytes >= node.Size;
  };
  if (raised(row.Error)) return true;
  for (const auto& a : ParseAttempts(row.Attempts)) {
    if (raised(a.R)) return true;
  }
  return false;
}

}  // namespace tavmo::thumb
