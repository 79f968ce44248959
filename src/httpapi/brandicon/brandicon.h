// Turns a tenant's logo (a data address or an http/https address of a
// picture) into the square icons of the installable web application: PNGs
// of 192 and 512 pixels, plain and maskable, or an SVG logo's own bytes.
//
// Cache keeps the decoded logos, fetches remote ones in the background
// through the outbound network guard, and renders each icon once. All
// operations are safe from any thread; a caller never sees an error, only
// no logo or no icon.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/wake.h"
#include "edge/outbound/outbound.h"
#include "lib/picture/picture.h"

namespace tavmo::brandicon {

// Every fetch failure begins with this sentinel's text.
inline const base::Sentinel kErrBrandingLogo{"branding logo"};

// The largest picture a fetch accepts.
inline constexpr int64_t kMaxLogoBytes = 1 << 20;
// Largest width or height of a raster logo.
inline constexpr int kMaxLogoSide = 4096;

// A raster picture, non-premultiplied RGBA, rows top to bottom.
using Image = picture::Image;

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

// One decoded logo: raster or SVG. Immutable but for its rendered icons.
class Logo {
 public:
  // 16 lower-case hex characters naming the picture's content.
  const std::string& hash() const { return hash_; }
  bool is_svg() const { return !svg_.empty(); }
  const Image& image() const { return img_; }
  RGBA background() const { return bg_; }

  // "brand-icons/<hash>.svg" for SVG, else
  // "brand-icons/<hash>[-maskable]-<size>.png".
  std::string IconHref(int size, bool maskable) const;
  // The icon named by the part after "brand-icons/": bytes and content
  // type, or none.
  std::optional<std::pair<std::string, std::string>> File(std::string_view name) const;

 private:
  friend std::shared_ptr<Logo> DecodeBytes(std::string_view media_type, std::string_view bytes);
  std::string hash_;
  Image img_;
  std::string svg_;
  RGBA bg_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> pngs_;
};

// The logo a data address carries, or none.
std::shared_ptr<Logo> DecodeDataURL(std::string_view url);
// A logo from a picture's bytes, or none. SVG needs "image/svg+xml"; any
// other type is recognised by content (PNG, JPEG, GIF, WebP, BMP, TIFF).
std::shared_ptr<Logo> DecodeBytes(std::string_view media_type, std::string_view bytes);

// Reads the picture's dimensions from its header without decoding it.
std::optional<std::pair<int, int>> ImageSize(std::string_view bytes);
// Decodes a picture whole; none when it cannot.
std::optional<Image> DecodeImage(std::string_view bytes);
// The square icon as PNG bytes, or none.
std::optional<std::string> RenderIcon(const Image& img, int size, bool maskable, RGBA bg);
// Opaque white unless the first pixel is (nearly) opaque; then that colour.
RGBA MaskableBackground(const Image& img);
// The address with the password of its user information masked, or
// "(unparsable)".
std::string RedactURL(std::string_view url);

// Downloads a picture: (media type, bytes).
using FetchFunc =
    std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&, const std::string& url)>;

// The fetch through the outbound guard (loopback and private addresses
// refused, redirects checked), 1 MiB at most, 10 seconds overall.
FetchFunc GuardedFetch(outbound::Policy policy = {});

class Cache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Cache(FetchFunc fetch = GuardedFetch(), Clock now = nullptr, base::Logger log = base::DefaultLogger());
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The logo of a data address or an http(s) address; none for anything
  // else or while the first fetch of an address takes over 1.5 seconds.
  std::shared_ptr<const Logo> Get(std::string_view url);
  // Waits for the running background fetches (tests, shutdown).
  void Wait();

 private:
  struct Remote {
    std::shared_ptr<Logo> logo;
    std::chrono::system_clock::time_point checked{};
    bool failed = false;
    std::shared_ptr<base::Wake> done;  // while a fetch runs
  };
  std::shared_ptr<const Logo> dataLogo(const std::string& url);
  std::shared_ptr<const Logo> remoteLogo(const std::string& url);
  bool stale(const Remote& r, std::chrono::system_clock::time_point now) const;
  void refresh(std::string url, std::shared_ptr<Remote> entry, std::shared_ptr<base::Wake> done);

  FetchFunc fetch_;
  Clock now_;
  base::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Logo>> logos_;
  std::set<std::string> none_;
  std::map<std::string, std::shared_ptr<Remote>> remote_;
  // Last: destroyed first, waiting for running fetches.
  base::TaskGroup fetches_;
};

}  // namespace tavmo::brandicon
