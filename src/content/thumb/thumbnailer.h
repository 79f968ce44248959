// The thumbnail pipeline: turns one catalogue file into a small JPEG in
// the cache folder ("<cache>/<node id>.jpg") and records the outcome in the
// file's thumbnail row (state, reason, the drawers tried).
//
// A Thumbnailer is built once at start and shared by every task: request
// handlers, protocol writes and background runs call GenerateThumb at the
// same time. Its storage map is guarded by a reader-writer lock; the
// capabilities are fixed when it is built; two drawings of one node each
// write their own temporary file and rename it, so the cache file is always
// whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "content/filebody/filebody.h"
#include "content/thumb/errors.h"
#include "content/thumb/pipeline.h"
#include "lib/picture/picture.h"
#include "lib/proc/proc.h"

namespace tavmo::thumb {

inline const base::Sentinel ErrNoDriver{"thumb: no driver attached for storage"};

// The box every built-in picture fits.
inline constexpr int kBox = 320;
// The most pixels a decoded picture may have.
inline constexpr int64_t kMaxPixels = 50'000'000;
// The most bytes of a file the image engine reads.
inline constexpr int64_t kMaxImageBytes = 50ll << 20;

// Which engines this host has; fixed at start.
struct Capabilities {
  bool Image = true;
  bool Video = false;
  bool Audio = false;
  bool PDF = false;
  bool SVG = false;
  bool RSVG = false;
  bool HEIF = false;
};

// One handler of a chain: "builtin", "onlyoffice" or "app:<name>".
struct Handler {
  std::string ID, App, View, Version, Label;
};
// The drawers for one kind of file: On in the order tried, Off switched
// off by an administrator.
struct Chain {
  std::vector<Handler> On, Off;
  bool Custom = false;
};
// The handler's key in attempts and in the row's generator.
std::string HandlerKey(const Handler& h);

// One drawer tried: its key and "ok" or the reason it gave.
struct Attempt {
  std::string H, R;
  bool operator==(const Attempt&) const = default;
};
std::string EncodeAttempts(const std::vector<Attempt>& a);
// Empty, "null" or anything but such a list: no attempts.
std::vector<Attempt> ParseAttempts(std::string_view text);
// (tool, true) for "no_tool:<tool>".
std::pair<std::string, bool> ParseNoTool(std::string_view reason);

enum class Verdict : uint8_t { kLeave = 0, kRender = 1 };
std::string_view String(Verdict v);

// What a backfill or repair run asks for.
struct Selection {
  bool All = false, Stale = false, Failed = false, Skipped = false;
};

// The app plug-ins that draw thumbnails (their runtime attaches it).
class AppThumbs {
 public:
  virtual ~AppThumbs() = default;
  struct Limits {
    int64_t MaxBytes = 0;
    base::Duration Time{};
  };
  virtual std::optional<Limits> AppLimits(std::string_view app) = 0;
  virtual Chain ThumbChain(const base::Context& ctx, std::string_view name, std::string_view mime) = 0;
};

// The office document server that draws first pages.
class OfficeDrawer {
 public:
  virtual ~OfficeDrawer() = default;
  virtual bool Ready(const base::Context& ctx) = 0;
};

// What one drawer made of a file.
struct drawOutcome {
  std::string state, reason;
  std::optional<base::Error> err;
  bool encrypted = false;
};

// The source handed to a child-process engine: the open local file as
// descriptor 3 ("/dev/fd/3"), or a temporary copy to delete.
class input {
 public:
  input() = default;
  input(input&&) noexcept = default;
  input& operator=(input&&) noexcept = default;
  ~input() { close(); }
  std::string path;
  std::unique_ptr<base::File> file;
  std::string temp;
  // A host-program command reading this input, bound to nothing yet:
  // proc::Run it with the caller's context.
  proc::Command command(std::vector<std::string> argv);
  void close();
};

// The extension table's MIME type for a name, or "".
std::string mimeFromName(std::string_view name);
// The type a node is routed by: its stored type, unless that is a generic
// one and its extension says more.
std::string routeMime(const model::Node& node);
bool isTextThumb(std::string_view name);
bool isMarkdown(std::string_view name);
// "zip", "tar", "tgz", "tbz2" or "".
std::string archiveKind(std::string_view name);
// Whether the built-in engines draw a file of that name and type.
bool BuiltinDraws(std::string_view name, std::string_view mime);
bool builtinDraws(const model::Node& node);
// Whether the document server draws the kind of file (office documents).
bool officeKind(std::string_view name, std::string_view mime);

// The generic card's colour and its label's colour for a label.
std::pair<std::array<uint8_t, 3>, std::array<uint8_t, 3>> colourForExt(std::string_view label);
// The card's label: the extension in upper case, or "FILE".
std::string cardLabel(std::string_view name);
// The last 400 bytes of a program's output behind "…".
std::string outputTail(std::string_view out);
// Whether a host program left a non-empty file there.
bool wroteFrame(const std::string& path);
// Shrinks a rendered page in place to fit the box.
base::Status fitToThumb(const std::string& path);

// The picture, or a copy scaled (nearest neighbour) to fit the box.
picture::Image scaleDown(const picture::Image& img, int max_w, int max_h);
// The 8-pixel grey checkerboard under transparent parts.
void drawChecker(picture::Image& canvas);
// The ready row was drawn from older content.
bool stale(const model::Node& node, const model::Thumbnail& row);
bool legacyStale(const model::Node& node, const model::Thumbnail& row);

class Thumbnailer final : public Pipeline {
 public:
  Thumbnailer(std::shared_ptr<db::Store> store, std::string cache_dir, Capabilities caps,
              base::Logger log = base::DefaultLogger());

  base::Status GenerateThumb(const base::Context& ctx, const model::Node& node) override;

  void AttachStorage(int64_t storage_id, storage::DriverPtr driver);
  void AttachBody(std::shared_ptr<filebody::Resolver> body) { body_ = std::move(body); }
  void AttachApps(std::shared_ptr<AppThumbs> apps) { apps_ = std::move(apps); }
  void AttachOffice(std::shared_ptr<OfficeDrawer> office) { office_ = std::move(office); }
  // Whether ImageMagick decodes HEIC (the host probe; tests set their own).
  void SetHEICCodec(std::function<bool()> f) { heicCodec_ = std::move(f); }

  const std::string& CacheDir() const { return cacheDir_; }
  std::string CachePath(int64_t node_id) const;
  const Capabilities& Caps() const { return caps_; }
  // Empties the work folder and old temporary copies; once at start.
  void ClearWork();

  Verdict Assess(const model::Node* node, const model::Thumbnail* row, base::Time now);
  bool Wanted(const model::Node* node, const model::Thumbnail* row, const Selection& sel);

  Chain chainFor(const base::Context& ctx, const model::Node& node);
  std::string missingTool(std::string_view mime);
  bool hasTool(std::string_view tool);
  bool toolReturned(const model::Thumbnail& row);
  bool handlersChanged(const model::Node& node, const model::Thumbnail& row);
  bool drawsContent(const model::Node& node);
  bool appDraws(const model::Node& node);

  // For the engines.
  base::Result<storage::Reader> openSource(const base::Context& ctx, const storage::DriverPtr& drv,
                                           const model::Node& node);
  base::Result<input> sourceInput(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node,
                                  std::string_view pattern);
  bool encryptedContent(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node);
  base::Status writeJPEG(int64_t node_id, const picture::Image& img, int quality);
  base::Status copySource(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node,
                          const std::string& dest);

 private:
  base::Status generate(const base::Context& ctx, const model::Node& node);
  base::Status survive(const base::Context& ctx, const model::Node& node, std::string_view fault);
  drawOutcome drawBuiltin(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                          const std::string& mime);
  base::Status runEngine(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                         const std::string& mime, bool* no_handler);
  void put(const base::Context& ctx, model::Thumbnail row);
  std::string workDir() const;

  // The engines; each leaves the picture at CachePath.
  base::Status generateImage(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  base::Status generateHEIF(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  base::Status generatePDF(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  base::Status generateVideo(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  base::Status generateAudio(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  base::Status generateText(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  base::Status generateGeneric(const base::Context& ctx, const model::Node& node);
  base::Status generateArchive(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                               const std::string& kind);
  base::Result<std::vector<std::string>> zipEntries(const base::Context& ctx, const model::Node& node,
                                                    const storage::DriverPtr& drv);
  base::Status copyTo(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node,
                      base::Writer& dest, int64_t limit);

  std::shared_ptr<db::Store> store_;
  std::string cacheDir_;
  Capabilities caps_;
  base::Logger log_;
  std::shared_mutex storagesMu_;
  std::map<int64_t, storage::DriverPtr> storages_;
  std::shared_ptr<filebody::Resolver> body_;
  std::shared_ptr<AppThumbs> apps_;
  std::shared_ptr<OfficeDrawer> office_;
  std::function<bool()> heicCodec_;
};

}  // namespace tavmo::thumb
