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
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/assoc/assoc.h"
#include "content/filebody/filebody.h"
#include "content/thumb/errors.h"
#include "content/thumb/pipeline.h"
#include "edge/dbsetting/dbsetting.h"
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

// One handler of a chain: "builtin", "onlyoffice" or "app:<name>"; its
// Key names it in attempts and in the row's generator.
using Handler = assoc::Handler;
// The drawers for one kind of file: On in the order tried, Off switched
// off by an administrator.
using Chain = assoc::Chain;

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

// The limits SVG drawings are drawn under.
struct SVGLimits {
  int64_t MaxBytes = 5ll << 20;
  base::Duration Timeout = std::chrono::seconds(10);
  bool operator==(const SVGLimits&) const = default;
};
// The limits office first pages are drawn under.
struct OfficeLimits {
  int64_t MaxBytes = 25ll << 20;
  int Slots = 1;
  bool operator==(const OfficeLimits&) const = default;
};
// The five thumbnail settings; the server seeds them and the
// administration changes them.
struct Specs {
  dbsetting::IntSpec SvgMaxMB, SvgTimeout, OfficeMaxMB, OfficeSlots;
  dbsetting::BoolSpec FolderPreviews;
};
const Specs& SettingSpecs();
// The stored SVG limits in bytes and as a duration.
SVGLimits ResolveSVGLimits(const base::Context& ctx, dbsetting::Getter* g);
OfficeLimits ResolveOfficeLimits(const base::Context& ctx, dbsetting::Getter* g);
// The limit a skip reason names: ("svg_too_large", 5242880) for
// "svg_too_large:5242880"; ("", 0) for anything else.
std::pair<std::string, int64_t> ParseSkip(std::string_view reason);

// A drawing skipped because a limit was in the way; the reason carries the
// limit ("svg_too_large:5242880").
struct svgOverLimit {
  std::string reason;
};
base::Error overLimit(std::string reason);

// The SVG renderer built into the server (a WebAssembly module).
class SVGRenderer {
 public:
  virtual ~SVGRenderer() = default;
  // Compiles the renderer; once per process, later calls give the first
  // outcome.
  virtual base::Status Prepare() = 0;
  // Waits for a free renderer; calling the returned function frees it.
  virtual base::Result<std::function<void()>> Slot(const base::Context& ctx) = 0;
  // The drawing fitted into max_w × max_h.
  virtual base::Result<picture::Image> Render(const base::Context& ctx, std::string_view svg, int max_w,
                                              int max_h) = 0;
};
// The picture rsvg-convert draws of the SVG bytes, fitted into the box.
base::Result<picture::Image> rsvgConvert(const base::Context& ctx, std::string_view svg);

// What a sweep of the cache folder did.
struct ReapResult {
  int64_t Scanned = 0, Removed = 0, Freed = 0, Kept = 0, Skipped = 0;
  bool operator==(const ReapResult&) const = default;
};
// What a re-fit pass over the cache folder did.
struct RefitResult {
  int64_t Scanned = 0, Refitted = 0, Freed = 0, Failed = 0, Skipped = 0;
  bool operator==(const RefitResult&) const = default;
};
// The node id of a cache file name ("17.jpg" is 17); none for other names
// and for ids that do not fit 64 bits.
std::optional<int64_t> cacheFileID(std::string_view name);

// What an app is asked to draw: the node, its routing type and its
// content, opened by the pipeline and read by the app.
struct DrawRequest {
  int64_t NodeID = 0, StorageID = 0;
  std::string Path, Name, Mime;
  int64_t Size = 0;
  base::Reader* Body = nullptr;
};
// An app's drawing failure: Code is "timeout" (Limit in milliseconds),
// "too_large" (Limit in bytes) or "failed".
struct DrawError {
  std::string App, Code;
  int64_t Limit = 0;
  std::optional<base::Error> Err;
};
// The error carrying d: "app <app> did not draw (<code>)", then the cause.
base::Error drawError(DrawError d);

// The app plug-ins that draw thumbnails (their runtime attaches it).
class AppThumbs {
 public:
  virtual ~AppThumbs() = default;
  struct Limits {
    int64_t MaxBytes = 0;
    base::Duration Time{};
  };
  // The limits in force for an app; none when it is unknown or draws no
  // thumbnails.
  virtual std::optional<Limits> AppLimits(std::string_view app) = 0;
  // The picture (PNG or JPEG bytes) one app draws of the file, or the
  // error (a drawError, or any other).
  virtual base::Result<std::string> DrawThumbnail(const base::Context& ctx, const Handler& h,
                                                  const DrawRequest& req) = 0;
  // The file kind's chain of thumbnail handlers.
  virtual Chain ThumbChain(const base::Context& ctx, std::string_view name, std::string_view mime) = 0;
};
// "app_timeout:<app>:<ms>", "app_too_large:<app>:<bytes>" or
// "app_failed:<app>".
std::string appReason(const DrawError& d);
// The parts of an app reason; Kind is "" for anything else.
struct AppReason {
  std::string Kind, App;
  int64_t Limit = 0;
  bool operator==(const AppReason&) const = default;
};
AppReason ParseAppReason(std::string_view reason);
// Whether the row was drawn by an app or an app was tried for it.
bool askedAnApp(const model::Thumbnail* row);

// The largest picture a drawer may answer: bytes, and pixels a side.
inline constexpr int64_t kMaxAnswerBytes = 4 << 20;
inline constexpr int kMaxAnswerSide = 4096;
// The picture a drawer answered, checked (PNG or JPEG, at most 4 MiB and
// 4096 pixels a side, read from its header before anything is decoded)
// and decoded; who ("the app", "the document server") names the drawer
// in the refusal.
base::Result<picture::Image> decodeAnswer(std::string_view bytes, std::string_view who);

// One first page asked of the office drawer.
struct OfficePage {
  int64_t NodeID = 0, StorageID = 0;
  std::string Name, ContentSig;
  int Attempt = 1;
  int64_t MaxBytes = kMaxAnswerBytes;
  // Opens the node's content afresh under the context it is given.
  std::function<base::Result<storage::Reader>(const base::Context&)> Source;
};

// The office drawer (the document server, or an app's office engine) that
// draws first pages of office documents.
class OfficeDrawer {
 public:
  virtual ~OfficeDrawer() = default;
  // The first page as PNG or JPEG bytes, or the error (an officeError,
  // or any other).
  virtual base::Result<std::string> DrawPage(const base::Context& ctx, const OfficePage& page) = 0;
  // Whether a drawer is configured and usable now.
  virtual bool Ready(const base::Context& ctx) = 0;
};
// The office drawer's classified failure: Class is "corrupt", "password",
// "encrypted", "too_large", "unconfigured" or one that may pass
// ("transient", ...); What says more, and may be empty.
struct OfficeError {
  std::string Class, What;
};
// "office thumbnail: <class> (<what>): <cause>", carrying the class and
// what, and wrapping the cause when there is one.
base::Error officeError(std::string cls, std::string what, std::optional<base::Error> cause = std::nullopt);
// The what of an office reason: lower-case letters, digits and "-", at
// most 24, "failed" when nothing is left.
std::string officeWhat(std::string_view what);
// "oo_retry:<attempt>:<what>".
std::string officeRetryReason(int attempt, std::string_view what);
// The parts of an office reason; Kind is "oo_password", "oo_corrupt",
// "oo_retry" or "" for anything else.
struct OfficeReason {
  std::string Kind, What;
  int Attempt = 0;
  bool operator==(const OfficeReason&) const = default;
};
OfficeReason ParseOfficeReason(std::string_view reason);
// The try number of the last failure that may pass recorded in the row
// (its reason, then its attempts) for the same content; 0 when none, or
// when sig is given and the row was drawn from other content.
int officeTries(const model::Thumbnail* row, std::string_view sig);
// Whether such a failure is due for another try: 2, 8, 32, 128 and 512
// minutes after tries 1 to 5, never after the sixth.
bool officeRetryDue(const model::Thumbnail* row, base::Time now);

// What one drawer made of a file.
struct drawOutcome {
  std::string state, reason;
  std::optional<base::Error> err;
  bool encrypted = false;
};
// The outcome of an office drawer's failure on the given try.
drawOutcome officeOutcome(const base::Error& err, int attempt);

// Bounds the office drawings running at once; the bound may change between
// acquisitions (the settings), a lower one makes newcomers wait.
class officeSlots {
 public:
  // Waits until fewer than limit (at least 1) drawings run, or ctx ends.
  base::Status acquire(const base::Context& ctx, int limit);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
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

// The node's content through the body resolver (the driver without one);
// ErrEncrypted when it opens with an end-to-end magic. The first bytes
// read for that test are given again by the stream.
base::Result<storage::Reader> openContent(const base::Context& ctx, filebody::Resolver* body,
                                          const storage::DriverPtr& drv, const model::Node& node);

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
// Whether the name is an office document's (word processing,
// spreadsheets, presentations, drawings): one of 35 extensions, ".key"
// only when the type is "application/zip" (a presentation, not a key).
bool isOfficeKind(std::string_view name, std::string_view mime);
// isOfficeKind of the node's name and routing type.
bool officeKind(const model::Node& node);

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
  // How long an office drawing waits for a slot, and for the drawer.
  struct OfficeWaits {
    base::Duration Slot = std::chrono::seconds(120);
    base::Duration Draw = std::chrono::seconds(60);
  };
  void SetOfficeWaits(OfficeWaits w) { officeWaits_ = w; }
  // Whether ImageMagick decodes HEIC (the host probe; tests set their own).
  void SetHEICCodec(std::function<bool()> f) { heicCodec_ = std::move(f); }
  void AttachSVGRenderer(std::shared_ptr<SVGRenderer> r) { svgRenderer_ = std::move(r); }
  // A fresh cache of the thumbnail settings over g; clock is the cache's
  // time (the system's when absent).
  void AttachSettings(std::shared_ptr<dbsetting::Getter> g, std::function<base::Time()> clock = nullptr);
  // The settings in force, read again when the cache is older than 5 s;
  // the defaults without a reader.
  thumb::SVGLimits SVGLimits();
  thumb::OfficeLimits OfficeLimits();
  bool FolderPreviews();
  // The next read resolves every setting again.
  void ForgetSettings();
  // The cache folder's upkeep: both passes leave files younger than 10
  // minutes alone and touch only names "<digits>.jpg", relative to the
  // folder's descriptor and never through a link.
  // Deletes cache files whose node has no row, and their thumbnail rows.
  base::Result<ReapResult> ReapOrphans(const base::Context& ctx);
  // Shrinks cache files wider than 320 pixels to fit the box.
  base::Result<RefitResult> RefitOversized(const base::Context& ctx);
  // A sweep and a re-fit pass at once, then a sweep every interval until
  // ctx ends; nothing at all for an interval of 0 or less.
  void RunReaper(const base::Context& ctx, base::Duration interval);
  // Deletes a purged node's cache file and row; problems are logged.
  void Forget(const base::Context& ctx, int64_t node_id);

  // Whether the limit the row was skipped for has since been raised far
  // enough for the node.
  bool limitRaised(const model::Node& node, const model::Thumbnail& row);

  const std::string& CacheDir() const { return cacheDir_; }
  db::Store* store() const { return store_.get(); }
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
  // Whether an app limit the row names (its reason, then its attempts')
  // has since been raised far enough for the node.
  bool appLimitRaised(const model::Node& node, const model::Thumbnail& row);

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
  drawOutcome drawSVG(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv);
  drawOutcome drawOffice(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                         const std::string& sig, const model::Thumbnail* before);
  drawOutcome drawApp(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                      const Handler& h);
  base::Status generateSVG(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                           int64_t max_bytes, base::Duration limit);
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
  std::shared_ptr<SVGRenderer> svgRenderer_;
  officeSlots officeSlot_;
  OfficeWaits officeWaits_;

  // The thumbnail settings, read at most every 5 seconds.
  struct svgSettings {
    std::shared_ptr<dbsetting::Getter> getter;
    std::function<base::Time()> clock;
    std::mutex mu;
    std::optional<base::Time> readAt;
    thumb::SVGLimits svg;
    thumb::OfficeLimits office;
    bool folderPreviews = true;
  };
  // Runs f over the settings, read again first when due; false without a
  // reader.
  bool withSettings(const std::function<void(const svgSettings&)>& f);
  std::unique_ptr<svgSettings> settings_;
};

}  // namespace tavmo::thumb
