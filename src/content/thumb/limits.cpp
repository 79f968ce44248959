// The thumbnail settings (SVG and office limits, folder previews), their
// cache on the pipeline, and the reasons that carry the limit a file was
// skipped for, so a raised limit draws exactly those files again.
#include <charconv>

#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr int64_t kMB = 1 << 20;
constexpr auto kSettingsAge = std::chrono::seconds(5);

constexpr std::string_view kLimitKinds[] = {"svg_too_large", "svg_timeout", "oo_too_large"};

}  // namespace

const Specs& SettingSpecs() {
  static const Specs* specs = new Specs{
      dbsetting::Bounded("thumbs.svg_max_mb", "TAVMO_THUMBS_SVG_MAX_MB", 5, 1, 64, "MB"),
      dbsetting::Bounded("thumbs.svg_timeout_seconds", "TAVMO_THUMBS_SVG_TIMEOUT", 10, 1, 120, "seconds"),
      dbsetting::Bounded("thumbs.office_max_mb", "TAVMO_THUMBS_OFFICE_MAX_MB", 25, 1, 100, "MB"),
      dbsetting::Bounded("thumbs.office_slots", "TAVMO_THUMBS_OFFICE_SLOTS", 1, 1, 4, "conversions"),
      dbsetting::BoolSpec{"thumbs.folder_previews", "TAVMO_THUMBS_FOLDER_PREVIEWS", true},
  };
  return *specs;
}

SVGLimits ResolveSVGLimits(const base::Context& ctx, dbsetting::Getter* g) {
  const Specs& s = SettingSpecs();
  return {s.SvgMaxMB.Resolve(ctx, g) * kMB, std::chrono::seconds(s.SvgTimeout.Resolve(ctx, g))};
}

OfficeLimits ResolveOfficeLimits(const base::Context& ctx, dbsetting::Getter* g) {
  const Specs& s = SettingSpecs();
  return {s.OfficeMaxMB.Resolve(ctx, g) * kMB, static_cast<int>(s.OfficeSlots.Resolve(ctx, g))};
}

std::pair<std::string, int64_t> ParseSkip(std::string_view reason) {
  auto colon = reason.find(':');
  if (colon == std::string_view::npos) return {"", 0};
  std::string_view kind = reason.substr(0, colon), num = reason.substr(colon + 1);
  bool known = false;
  for (auto k : kLimitKinds) known = known || k == kind;
  if (!known || num.empty()) return {"", 0};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || end != num.data() + num.size()) return {"", 0};
  return {std::string(kind), n};
}

base::Error overLimit(std::string reason) {
  return base::Error("thumb: svg over a limit: " + reason).WithPayload(svgOverLimit{std::move(reason)});
}

void Thumbnailer::AttachSettings(std::shared_ptr<dbsetting::Getter> g, std::function<base::Time()> clock) {
  auto s = std::make_unique<svgSettings>();
  s->getter = std::move(g);
  s->clock = clock ? std::move(clock) : std::function<base::Time()>(base::Now);
  settings_ = std::move(s);
}

bool Thumbnailer::withSettings(const std::function<void(const svgSettings&)>& f) {
  if (!settings_ || !settings_->getter) return false;
  svgSettings& s = *settings_;
  std::lock_guard lock(s.mu);
  base::Time now = s.clock();
  if (!s.readAt || now - *s.readAt > kSettingsAge) {
    // Reads are not tied to the caller: one that gives up leaves the cache
    // as whole as one that does not.
    base::Context bg = base::Background();
    s.svg = ResolveSVGLimits(bg, s.getter.get());
    s.office = ResolveOfficeLimits(bg, s.getter.get());
    s.folderPreviews = SettingSpecs().FolderPreviews.Resolve(bg, s.getter.get());
    s.readAt = now;
  }
  f(s);
  return true;
}

thumb::SVGLimits Thumbnailer::SVGLimits() {
  thumb::SVGLimits out;
  withSettings([&](const svgSettings& s) { out = s.svg; });
  return out;
}

thumb::OfficeLimits Thumbnailer::OfficeLimits() {
  thumb::OfficeLimits out;
  withSettings([&](const svgSettings& s) { out = s.office; });
  return out;
}

bool Thumbnailer::FolderPreviews() {
  bool out = true;
  withSettings([&](const svgSettings& s) { out = s.folderPreviews; });
  return out;
}

void Thumbnailer::ForgetSettings() {
  if (!settings_) return;
  std::lock_guard lock(settings_->mu);
  settings_->readAt.reset();
}

bool Thumbnailer::limitRaised(const model::Node& node, const model::Thumbnail& row) {
  auto [kind, n] = ParseSkip(row.Error);
  if (kind == "svg_timeout") {
    return n < std::chrono::duration_cast<std::chrono::milliseconds>(SVGLimits().Timeout).count();
  }
  if (kind == "svg_too_large") {
    int64_t max = SVGLimits().MaxBytes;
    return n < max && max >= node.Size;
  }
  if (kind == "oo_too_large") {
    int64_t max = OfficeLimits().MaxBytes;
    return n >= 1 && n < max && max >= node.Size;
  }
  return false;
}

}  // namespace tavmo::thumb
