#include "httpapi/brandicon/brandicon.h"

#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/hash.h"

extern "C" {
#include <stb_image_resize.h>
}

namespace tavmo::brandicon {

namespace {

constexpr int kIconSizes[] = {192, 512};
constexpr size_t kMapCap = 64;
constexpr auto kFirstWait = std::chrono::milliseconds(1500);
constexpr auto kRetryFailed = std::chrono::minutes(10);
constexpr auto kRetryGood = std::chrono::hours(1);

std::string logoHash(std::string_view bytes) {
  std::string in("wl1\0", 4);
  in.append(bytes);
  return crypto::Sha256Hex(in).substr(0, 16);
}

uint8_t blendChannel(uint8_t src, uint8_t sa, uint8_t dst, uint8_t da, double out_a) {
  if (out_a <= 0) return 0;
  double s = src / 255.0 * (sa / 255.0), d = dst / 255.0 * (da / 255.0) * (1 - sa / 255.0);
  return static_cast<uint8_t>(std::lround((s + d) / out_a * 255.0));
}

}  // namespace

std::optional<std::pair<int, int>> ImageSize(std::string_view b) { return picture::Size(b); }

std::optional<Image> DecodeImage(std::string_view b) {
  auto img = picture::Decode(b);
  if (!img) return std::nullopt;
  return std::move(*img);
}

RGBA MaskableBackground(const Image& img) {
  if (img.rgba.size() < 4) return {255, 255, 255, 255};
  RGBA c{img.rgba[0], img.rgba[1], img.rgba[2], img.rgba[3]};
  if (c.a < 250) return {255, 255, 255, 255};
  c.a = 255;
  return c;
}

std::optional<std::string> RenderIcon(const Image& img, int size, bool maskable, RGBA bg) {
  const int w = img.width, h = img.height;
  if (w <= 0 || h <= 0 || img.rgba.size() < static_cast<size_t>(w) * h * 4 || size <= 0) return std::nullopt;
  std::vector<uint8_t> canvas(static_cast<size_t>(size) * size * 4, 0);
  double scale;
  if (maskable) {
    for (size_t i = 0; i < canvas.size(); i += 4) {
      canvas[i] = bg.r;
      canvas[i + 1] = bg.g;
      canvas[i + 2] = bg.b;
      canvas[i + 3] = bg.a;
    }
    scale = 0.8 * size / std::sqrt(double(w) * w + double(h) * h);
  } else {
    scale = std::min(double(size) / w, double(size) / h);
  }
  int dw = std::max(1, static_cast<int>(std::lround(scale * w)));
  int dh = std::max(1, static_cast<int>(std::lround(scale * h)));
  dw = std::min(dw, size);
  dh = std::min(dh, size);
  int left = (size - dw) / 2, top = (size - dh) / 2;
  std::vector<uint8_t> scaled(static_cast<size_t>(dw) * dh * 4);
  if (!stbir_resize_uint8_generic(img.rgba.data(), w, h, 0, scaled.data(), dw, dh, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
    return std::nullopt;
  for (int y = 0; y < dh; y++) {
    for (int x = 0; x < dw; x++) {
      const uint8_t* s = &scaled[(static_cast<size_t>(y) * dw + x) * 4];
      uint8_t* d = &canvas[(static_cast<size_t>(y + top) * size + (x + left)) * 4];
      double sa = s[3] / 255.0, da = d[3] / 255.0;
      double oa = sa + da * (1 - sa);
      for (int c = 0; c < 3; c++) d[c] = blendChannel(s[c], s[3], d[c], d[3], oa);
      d[3] = static_cast<uint8_t>(std::lround(oa * 255.0));
    }
  }
  auto png = picture::EncodePNG(Image{size, size, std::move(canvas)}, 9);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::shared_ptr<Logo> DecodeBytes(std::string_view media_type, std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  auto logo = std::make_shared<Logo>();
  logo->hash_ = logoHash(bytes);
  if (media_type == "image/svg+xml") {
    if (!base::Contains(base::ToLower(bytes), "<svg")) return nullptr;
    logo->svg_ = std::string(bytes);
    return logo;
  }
  // The size is checked before a single pixel is decoded.
  auto size = ImageSize(bytes);
  if (!size || size->first <= 0 || size->second <= 0 || size->first > kMaxLogoSide || size->second > kMaxLogoSide)
    return nullptr;
  auto img = DecodeImage(bytes);
  if (!img) return nullptr;
  logo->img_ = std::move(*img);
  logo->bg_ = MaskableBackground(logo->img_);
  return logo;
}

std::shared_ptr<Logo> DecodeDataURL(std::string_view url) {
  size_t comma = url.find(',');
  if (comma == std::string_view::npos || !url.starts_with("data:")) return nullptr;
  std::string_view header = url.substr(5, comma - 5);
  std::string media = base::ToLower(base::TrimSpace(header.substr(0, header.find(';'))));
  std::string_view payload = url.substr(comma + 1);
  std::string bytes;
  if (base::Contains(base::ToLower(header), ";base64")) {
    std::string clean;
    for (char c : payload)
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
    auto d = base::Base64Decode(clean);
    if (!d) {
      while (!clean.empty() && clean.back() == '=') clean.pop_back();
      d = base::Base64RawStdDecode(clean);
      if (!d) return nullptr;
    }
    bytes = std::move(*d);
  } else {
    auto d = base::PathUnescape(payload);
    if (!d) return nullptr;
    bytes = std::move(*d);
  }
  return DecodeBytes(media, bytes);
}

std::string Logo::IconHref(int size, bool maskable) const {
  if (is_svg()) return "brand-icons/" + hash_ + ".svg";
  return "brand-icons/" + hash_ + (maskable ? "-maskable" : "") + "-" + std::to_string(size) + ".png";
}

std::optional<std::pair<std::string, std::string>> Logo::File(std::string_view name) const {
  if (is_svg()) {
    if (name != hash_ + ".svg") return std::nullopt;
    return std::pair{svg_, std::string("image/svg+xml")};
  }
  std::string full = "brand-icons/" + std::string(name);
  for (int size : kIconSizes) {
    for (bool maskable : {false, true}) {
      if (full != IconHref(size, maskable)) continue;
      std::lock_guard lock(mu_);
      std::string key(name);
      if (auto it = pngs_.find(key); it != pngs_.end()) return std::pair{it->second, std::string("image/png")};
      auto png = RenderIcon(img_, size, maskable, bg_);
      if (!png) return std::nullopt;
      pngs_[key] = *png;
      return std::pair{std::move(*png), std::string("image/png")};
    }
  }
  return std::nullopt;
}

std::string RedactURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return "(unparsable)";
  return u->Redacted();
}

// ---- the cache ------------------------------------------------------------

Cache::Cache(FetchFunc fetch, Clock now, base::Logger log)
    : fetch_(std::move(fetch)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      log_(std::move(log)) {}

Cache::~Cache() { fetches_.Wait(); }

void Cache::Wait() { fetches_.Wait(); }

std::shared_ptr<const Logo> Cache::Get(std::string_view url) {
  if (url.starts_with("data:image/")) return dataLogo(std::string(url));
  if (url.starts_with("https://") || url.starts_with("http://")) return remoteLogo(std::string(url));
  return nullptr;
}

std::shared_ptr<const Logo> Cache::dataLogo(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    if (auto it = logos_.find(url); it != logos_.end()) return it->second;
    if (none_.count(url)) return nullptr;
  }
  std::shared_ptr<Logo> logo = DecodeDataURL(url);
  std::lock_guard lock(mu_);
  if (logos_.size() + none_.size() >= kMapCap) {
    logos_.clear();
    none_.clear();
  }
  if (logo) logos_[url] = logo;
  else none_.insert(url);
  return logo;
}

bool Cache::stale(const Remote& r, std::chrono::system_clock::time_point now) const {
  if (r.checked == std::chrono::system_clock::time_point{}) return true;
  return now - r.checked >= (r.failed ? std::chrono::duration_cast<std::chrono::system_clock::duration>(kRetryFailed)
                                      : std::chrono::duration_cast<std::chrono::system_clock::duration>(kRetryGood));
}

std::shared_ptr<const Logo> Cache::remoteLogo(const std::string& url) {
  std::shared_ptr<Logo> logo;
  std::shared_ptr<base::Wake> done;
  bool checked = false;
  std::shared_ptr<Remote> entry;
  {
    std::lock_guard lock(mu_);
    auto it = remote_.find(url);
    if (it == remote_.end()) {
      if (remote_.size() >= kMapCap) remote_.clear();
      it = remote_.emplace(url, std::make_shared<Remote>()).first;
    }
    entry = it->second;
    if (!entry->done && stale(*entry, now_())) {
      entry->done = std::make_shared<base::Wake>();
      fetches_.Go("brandicon: fetch", [this, url, entry, d = entry->done] { refresh(url, entry, d); });
    }
    logo = entry->logo;
    checked = entry->checked != std::chrono::system_clock::time_point{};
    done = entry->done;
  }
  if (logo || checked || !done) return logo;
  // The very first fetch of this address: wait a little for it.
  if (!done->WaitFor(kFirstWait)) return nullptr;
  std::lock_guard lock(mu_);
  return entry->logo;
}

void Cache::refresh(std::string url, std::shared_ptr<Remote> entry, std::shared_ptr<base::Wake> done) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  std::shared_ptr<Logo> logo;
  std::optional<base::Error> err;
  if (!fetch_) {
    err = base::Error("no fetcher");
  } else if (auto got = fetch_(ctx, url); !got) {
    err = got.error();
  } else {
    logo = DecodeBytes(got->first, got->second);
    if (!logo) err = base::Error("the answer is not a picture tavmo can draw an icon from");
  }
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    warn = err && !entry->failed;
    entry->checked = now_();
    entry->failed = !logo;
    if (logo && (!entry->logo || entry->logo->hash() != logo->hash())) entry->logo = logo;
    entry->done.reset();
  }
  if (warn) {
    log_.Warn("branding: the logo address did not give a picture; the installed app keeps the icon it had (tavmo's if none)",
              {{"url", RedactURL(url)}, {"error", *err}});
  }
  cancel();
  done->Notify();
}

}  // namespace tavmo::brandicon
