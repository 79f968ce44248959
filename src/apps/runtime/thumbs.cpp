// App-drawn thumbnails: which kinds an app draws (the granted ones of its
// thumbnails block), its limits as stored and in force, the gate of its
// drawings at once, the module compiled for a memory limit of its own, and
// one drawing: the input spooled within the byte limit into a scope of the
// thumbnail functions, the export called in a fresh instance within the
// time limit, its answer held to the sizes, and the hosts it sent requests
// to noted in the app's log and the audit log.
#include "apps/runtime/thumbs.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/registry.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "content/assoc/assoc.h"
#include "edge/srvtext/srvtext.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kThumbMiB = int64_t{1} << 20;
// How long a drawing may wait for a place: as long as its context allows.
constexpr auto kThumbSlotWait = std::chrono::hours(24);
constexpr auto kThumbAuditFor = std::chrono::seconds(5);

base::Error drawFailed(std::string_view app, std::string_view code, int64_t limit, std::optional<base::Error> cause) {
  return thumb::drawError({std::string(app), std::string(code), limit, std::move(cause)});
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> Installed::ThumbKinds() const {
  std::vector<std::string> ext, mime;
  if (!Manifest.Thumbnails) return {ext, mime};
  for (const std::string& e : Manifest.Thumbnails->Applies.Ext) {
    if (Grants.Has("thumbnail:." + e) && std::find(ext.begin(), ext.end(), e) == ext.end()) ext.push_back(e);
  }
  for (const std::string& m : Manifest.Thumbnails->Applies.Mime) {
    if (Grants.Has("thumbnail:" + m) && std::find(mime.begin(), mime.end(), m) == mime.end()) mime.push_back(m);
  }
  return {ext, mime};
}

bool Installed::DrawsThumbnails() const {
  if (State().Word != kStateRunning || !HasModule()) return false;
  auto [ext, mime] = ThumbKinds();
  return !ext.empty() || !mime.empty();
}

base::Result<CallGate::Place> Installed::thumbSlot(const base::Context& ctx, int64_t concurrency) const {
  std::shared_ptr<CallGate> gate;
  {
    std::lock_guard lock(thumb_->mu);
    if (!thumb_->slots || thumb_->slots->Places() != concurrency) thumb_->slots = CallGate::New(concurrency);
    gate = thumb_->slots;
  }
  auto place = gate->Enter(ctx, kThumbSlotWait);
  if (!place) {
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    return base::Fail(place.error());
  }
  return std::move(*place);
}

void Installed::dropThumbModule(const base::Context& ctx) const {
  CompiledPtr old;
  {
    std::lock_guard lock(thumb_->mu);
    old = std::exchange(thumb_->compiled, nullptr);
    thumb_->pages = 0;
  }
  if (old) (void)old->Close(ctx);
}

ThumbLimits Registry::storedThumbLimits(const base::Context& ctx, const Installed& app) const {
  std::lock_guard lock(app.thumb_->mu);
  const base::Time now = base::Now();
  if (app.thumb_->stored && now - app.thumb_->readAt < kThumbLimitsFor) return *app.thumb_->stored;
  ThumbLimits l;
  if (auto row = opts_.Store->GetAppThumbLimits(ctx, app.Row.ID); row && *row) {
    l = {(*row)->MaxInputMB, (*row)->TimeoutS, (*row)->MemoryMB, (*row)->Concurrency};
  }
  app.thumb_->stored = l;
  app.thumb_->readAt = now;
  return l;
}

ThumbLimits Registry::thumbLimitsOf(const base::Context& ctx, const Installed& app) const {
  return ThumbLimitsFor(app.Manifest, opts_.MaxInputBytes, storedThumbLimits(ctx, app)).Values;
}

base::Result<CompiledPtr> Registry::thumbCompiled(const base::Context& ctx, const Installed& app,
                                                  int64_t memory_mb) const {
  CompiledPtr own = TRY(app.Running());
  const int64_t pages = memory_mb * 16;
  if (pages == app.Manifest.MemoryPages()) return own;
  std::lock_guard lock(app.thumb_->mu);
  if (app.thumb_->compiled && app.thumb_->pages == pages) return app.thumb_->compiled;
  appmanifest::Manifest m = app.Manifest;
  m.Limits.MemoryPages = pages;
  const std::string path = (fs::path(appDir(app)) / app.Row.WasmPath).string();
  std::weak_ptr<pluginlog::Log> logs = app.Logs();
  CompiledPtr made = TRY(rt_->Compile(ctx, path, app.Row.SHA256, std::move(m),
                                      [logs](std::string_view level, std::string_view text) {
                                        if (auto l = logs.lock()) l->Add(level, text);
                                      }));
  CompiledPtr old = std::exchange(app.thumb_->compiled, made);
  app.thumb_->pages = pages;
  if (old) (void)old->Close(ctx);
  return made;
}

std::optional<std::pair<int64_t, base::Duration>> Registry::AppLimits(std::string_view name) const {
  auto app = ByName(name);
  if (!app || !(*app)->DrawsThumbnails()) return std::nullopt;
  ThumbLimits l = thumbLimitsOf(base::Background(), **app);
  return std::make_pair(l.MaxInputMB * kThumbMiB, base::Duration(std::chrono::seconds(l.TimeoutS)));
}

base::Status Registry::checkThumbnailExport(const base::Context& ctx, const Installed& app, Compiled& module) const {
  if (!app.Manifest.Thumbnails) return {};
  bool has = TRY(module.HasExport(ctx, "thumbnail"));
  if (has) return {};
  return base::Fail(
      NewCallError(kRefused, "thumbnail", "the manifest has a thumbnails block, but the module has no thumbnail export")
          .Err());
}

void Registry::auditThumbSent(const Installed& app, const Scope& scope, const ThumbDraw& req, int64_t spooled) const {
  std::vector<std::string> hosts = scope.Sent();
  if (hosts.empty()) return;
  std::sort(hosts.begin(), hosts.end());
  app.Log("info", "thumbnail of " + req.Name + ": sent to " + base::Join(hosts, ", "));
  // A fresh context: a drawing its caller gave up on still records where
  // the file's data went.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kThumbAuditFor);
  model::AuditEntry entry;
  entry.Action = "app_plugin.thumbnail_sent";
  entry.TargetType = "file";
  entry.TargetID = req.Path;
  entry.Metadata = nlohmann::json{{"plugin", app.Row.Name},     {"version", app.Row.Version}, {"hosts", hosts},
                                  {"storage_id", req.StorageID}, {"path", req.Path},           {"node_id", req.NodeID},
                                  {"size", spooled}}
                       .dump();
  if (auto st = opts_.Store->InsertAuditEntry(ctx, entry); !st) {
    log_.Warn("app-plugins: thumbnail audit row not written", {{"plugin", app.Row.Name}, {"err", st.error()}});
  }
  cancel();
}

base::Result<std::string> Registry::DrawThumbnail(const base::Context& ctx, std::string_view name,
                                                  const ThumbDraw& req) {
  auto found = ByName(name);
  if (!found || !(*found)->DrawsThumbnails()) {
    return base::Fail(drawFailed(name, "failed", 0, base::Error("the app draws no thumbnails now")));
  }
  const InstalledPtr app = *found;
  auto [ext, mime] = app->ThumbKinds();
  assoc::AppHandler kinds;
  kinds.Ext = std::move(ext);
  kinds.Mime = std::move(mime);
  const std::string fileExt = assoc::ExtOf(req.Name);
  if (!kinds.Matches(fileExt, base::ToLower(req.Mime))) {
    return base::Fail(drawFailed(name, "failed", 0, base::Error("the app does not draw this kind of file")));
  }
  const ThumbLimits lim = thumbLimitsOf(ctx, *app);
  const int64_t byteLimit = lim.MaxInputMB * kThumbMiB;
  if (req.Size > byteLimit) return base::Fail(drawFailed(name, "too_large", byteLimit, std::nullopt));

  auto place = app->thumbSlot(ctx, lim.Concurrency);
  if (!place) return base::Fail(drawFailed(name, "failed", 0, place.error()));
  auto module = thumbCompiled(ctx, *app, lim.MemoryMB);
  if (!module) return base::Fail(drawFailed(name, "failed", 0, module.error()));

  ScopeOptions so;
  so.App = app->Host();
  auto made = rt_->NewScope(std::move(so));
  if (!made) return base::Fail(drawFailed(name, "failed", 0, made.error()));
  ScopePtr scope = *made;
  scope->Thumb = true;
  base::Defer closing{[&] { scope->Close(); }};

  if (req.Body == nullptr) return base::Fail(drawFailed(name, "failed", 0, base::Error("no content to draw")));
  auto spooled = scope->SpoolThumbInput(*req.Body, req.Name, req.Mime, byteLimit);
  if (!spooled) {
    if (base::Is(spooled.error(), kErrThumbOver)) return base::Fail(drawFailed(name, "too_large", byteLimit, std::nullopt));
    return base::Fail(drawFailed(name, "failed", 0, spooled.error()));
  }

  pluginwire::ThumbnailInput in;
  in.File = spooled->Ref;
  in.Ext = fileExt;
  in.MaxWidth = 320;
  in.MaxHeight = 320;
  in.MaxOutputBytes = kThumbImageBytes;
  in.Locale = srvtext::Pick({});
  in.Settings = PublicSettings(ctx, *app);
  const base::Duration limit = std::chrono::seconds(lim.TimeoutS);
  auto answer = (*module)->Call(WithScope(ctx, scope), "thumbnail", pluginwire::Encode(in), limit);
  auditThumbSent(*app, *scope, req, spooled->Bytes);
  if (!answer) {
    const CallError* c = AsCallError(answer.error());
    if (c != nullptr && c->Code == kTimeout) {
      app->Log("warn", fmt::format("thumbnail of {}: did not finish within {}", req.Name, base::FormatDuration(limit)));
      return base::Fail(drawFailed(name, "timeout", lim.TimeoutS * 1000, answer.error()));
    }
    app->Log("warn", "thumbnail of " + req.Name + ": " + answer.error().message());
    return base::Fail(drawFailed(name, "failed", 0, answer.error()));
  }
  if (static_cast<int64_t>(answer->size()) > kThumbAnswerBytes) {
    app->Log("warn", "thumbnail of " + req.Name + ": the answer is too large");
    return base::Fail(drawFailed(name, "failed", 0, base::Error("the answer is too large")));
  }
  auto out = pluginwire::Decode<pluginwire::ThumbnailOutput>(*answer, pluginwire::Mode::kLenient,
                                                             static_cast<size_t>(kThumbAnswerBytes));
  if (!out) {
    app->Log("warn", "thumbnail of " + req.Name + ": the answer is not a thumbnail");
    return base::Fail(drawFailed(name, "failed", 0, base::Error("the answer is not a thumbnail")));
  }
  const int64_t size = static_cast<int64_t>(out->Image.size());
  if (size < 1 || size > kThumbImageBytes) {
    app->Log("warn", fmt::format("thumbnail of {}: an image of {} bytes (1..{})", req.Name, size, kThumbImageBytes));
    return base::Fail(drawFailed(name, "failed", 0, base::Error("no image, or one over the size limit")));
  }
  return std::move(out->Image);
}

namespace {

// The registry as the thumbnail pipeline's app drawer.
class appThumbs final : public thumb::AppThumbs {
 public:
  explicit appThumbs(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}

  std::optional<Limits> AppLimits(std::string_view app) override {
    auto l = reg_->AppLimits(app);
    if (!l) return std::nullopt;
    return Limits{l->first, l->second};
  }
  base::Result<std::string> DrawThumbnail(const base::Context& ctx, const thumb::Handler& h,
                                          const thumb::DrawRequest& req) override {
    ThumbDraw d{req.NodeID, req.StorageID, req.Path, req.Name, req.Mime, req.Size, req.Body};
    return reg_->DrawThumbnail(ctx, h.App, d);
  }
  // The chains are the file associations'; the server's adapter that
  // wraps this one answers them.
  thumb::Chain ThumbChain(const base::Context&, std::string_view, std::string_view) override { return {}; }

 private:
  std::shared_ptr<Registry> reg_;
};

}  // namespace

std::shared_ptr<thumb::AppThumbs> NewAppThumbs(std::shared_ptr<Registry> reg) {
  if (!reg) return nullptr;
  return std::make_shared<appThumbs>(std::move(reg));
}

}  // namespace tavmo::runtime
