#include "server/office_backends.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/fd.h"
#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "content/officeengine/protocol.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/service.h"

namespace tavmo::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDocServer = "onlyoffice";
constexpr int kThumbSize = 320;

bool isAppHandler(const engineHandler& h) { return h.ID.starts_with("app:"); }

// The page name's last extension, lower-cased, when it is 1 to 10 of a-z
// and 0-9 (the only form that enters a path); empty otherwise.
std::string extensionOf(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::ToLower(last.substr(dot + 1));
  if (ext.empty() || ext.size() > 10) return "";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  return ext;
}

class runnerAdapter final : public appEngine {
 public:
  explicit runnerAdapter(std::shared_ptr<officeengine::Runner> r) : r_(std::move(r)) {}
  base::Status Convert(const base::Context& ctx, const officeengine::Conversion& c) override {
    return r_->Convert(ctx, c);
  }
  base::Result<std::string> DrawThumbnail(const base::Context& ctx, const officeengine::Thumbnail& t) override {
    return r_->DrawThumbnail(ctx, t);
  }
  void Release(std::string_view app) override { r_->Release(app); }
  void SetPackage(std::optional<officeengine::Package> p) override { r_->SetPackage(std::move(p)); }
  officeengine::Status Status() override { return r_->Status(); }

 private:
  std::shared_ptr<officeengine::Runner> r_;
};

}  // namespace

std::shared_ptr<appEngine> runnerEngine(std::shared_ptr<officeengine::Runner> runner) {
  return std::make_shared<runnerAdapter>(std::move(runner));
}

// --- conversions -----------------------------------------------------------

base::Result<std::string> fileSHA256(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::ErrnoError("open", path, errno));
  base::OwnedFd fd(raw);
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(256 << 10, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", path, errno));
    if (n == 0) break;
    (void)h.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return base::HexEncode(h.Sum());
}

base::Error officeFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return ctx.Err().error();
  if (const onlyoffice::ConvertError* ce = onlyoffice::AsConvertError(err))
    return runtime::OfficeFailure(ce->Code, err.message());
  return runtime::OfficeFailure(0, err.message());
}

base::Error engineConvertError(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return ctx.Err().error();
  if (base::Is(err, officeengine::ErrEnginePreparing)) return base::Error(runtime::kErrOfficePreparing);
  if (base::Is(err, officeengine::ErrEngineNoApp) || base::Is(err, officeengine::ErrEngineClosed) ||
      base::Is(err, officeengine::ErrEngineNotPrepared))
    return base::Error(runtime::kErrOfficeNoBackend);
  if (std::optional<officeengine::Error> e = officeengine::AsError(err)) {
    if (e->Over) return base::Error(runtime::kErrOfficeTooLarge);
    std::string reason = e->What;
    if (e->Err) reason += ": " + e->Err->message();
    return runtime::OfficeFailure(e->Code, std::move(reason));
  }
  return runtime::OfficeFailure(0, err.message());
}

base::Status officeEngine::Convert(const base::Context& ctx, const runtime::OfficeRequest& req) {
  if (!svc_) return base::Fail(base::Error(runtime::kErrOfficeNoBackend));
  auto conv = svc_->Converter(ctx);
  if (!conv) {
    if (base::Is(conv.error(), onlyoffice::kErrNotConfigured)) return base::Fail(base::Error(runtime::kErrOfficeNoBackend));
    return base::Fail(runtime::OfficeFailure(0, conv.error().message()));
  }
  auto sha = fileSHA256(req.Src);
  if (!sha) return base::Fail(runtime::OfficeFailure(0, "reading the input: " + sha.error().message()));
  auto offer = svc_->OfferFile(ctx, req.Src, req.Name);
  if (!offer) {
    if (base::Is(offer.error(), onlyoffice::kErrNotConfigured))
      return base::Fail(base::Error(runtime::kErrOfficeNoBackend));
    return base::Fail(runtime::OfficeFailure(0, offer.error().message()));
  }
  struct withdraw {
    std::function<void()> revoke;
    ~withdraw() {
      if (revoke) revoke();
    }
  } withdrawn{offer->Revoke};
  auto nonce = crypto::RandomBytes(12);
  if (!nonce) return base::Fail(runtime::OfficeFailure(0, nonce.error().message()));
  onlyoffice::ConvertRequest cr;
  cr.FetchURL = offer->URL;
  cr.FileType = req.From;
  cr.OutputType = req.To;
  cr.Title = req.Name;
  cr.Key = onlyoffice::ConvertKey({"convert", "engine-v1", *sha, req.From, req.To, std::to_string(req.Delimiter),
                                   std::to_string(req.CodePage), base::HexEncode(*nonce)});
  cr.CodePage = req.CodePage;
  cr.Delimiter = req.Delimiter;
  auto res = conv->Convert(ctx, cr);
  if (!res) return base::Fail(officeFailure(ctx, res.error()));
  // The result goes straight into a new file, removed unless it holds
  // the whole result.
  int fd = ::open(req.Dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    return base::Fail(
        runtime::OfficeFailure(0, "writing the result: " + base::ErrnoError("open", req.Dst, e).message()));
  }
  struct recording final : base::Writer {
    base::File& f;
    std::optional<base::Error> failed;
    explicit recording(base::File& file) : f(file) {}
    base::Status Write(std::string_view data) override {
      base::Status st = f.Write(data);
      if (!st && !failed) failed = st.error();
      return st;
    }
  };
  std::unique_ptr<base::File> f = base::File::FromFD(fd, req.Dst);
  recording out(*f);
  auto got = conv->FetchResultTo(ctx, *res, req.MaxBytes, out);
  base::Status closed = f->Close();
  if (!got || !closed) {
    ::unlink(req.Dst.c_str());
    if (out.failed) return base::Fail(runtime::OfficeFailure(0, "writing the result: " + out.failed->message()));
    if (!got && base::Is(got.error(), onlyoffice::kErrResultTooLarge))
      return base::Fail(base::Error(runtime::kErrOfficeTooLarge));
    if (!got) return base::Fail(officeFailure(ctx, got.error()));
    return base::Fail(runtime::OfficeFailure(0, "writing the result: " + closed.error().message()));
  }
  return base::Ok();
}

bool officeEngine::Ready(const base::Context& ctx) { return svc_ && svc_->EnabledCtx(ctx); }

base::Status officeBackends::Convert(const base::Context& ctx, const runtime::OfficeRequest& req) {
  picked p = pick(ctx);
  if (!p.handler)
    return base::Fail(base::Error(p.preparing ? runtime::kErrOfficePreparing : runtime::kErrOfficeNoBackend));
  if (p.handler->ID == kDocServer) return dsConv_.Convert(ctx, req);
  officeengine::Conversion c;
  c.Src = req.Src;
  c.From = req.From;
  c.To = req.To;
  c.Delimiter = req.Delimiter;
  c.CodePage = req.CodePage;
  c.Dst = req.Dst;
  c.MaxBytes = req.MaxBytes;
  if (auto st = o_.runner->Convert(ctx, c); !st) return base::Fail(engineConvertError(ctx, st.error()));
  return base::Ok();
}

// --- the document server's drawer ---------------------------------------

base::Result<std::string> officeThumbs::DrawPage(const base::Context& ctx, const thumb::OfficePage& page) {
  if (!svc_) return base::Fail(thumb::officeError("unconfigured", ""));
  onlyoffice::ThumbRequest r;
  r.NodeID = page.NodeID;
  r.StorageID = page.StorageID;
  r.Name = page.Name;
  r.ContentSig = page.ContentSig;
  r.Attempt = page.Attempt;
  r.MaxBytes = page.MaxBytes;
  auto png = svc_->DrawThumbnail(ctx, r);
  if (!png) return base::Fail(officeDrawError(png.error()));
  return png;
}

bool officeThumbs::Ready(const base::Context& ctx) { return svc_ && svc_->EnabledCtx(ctx); }

base::Error officeDrawError(const base::Error& err) {
  if (base::Is(err, onlyoffice::kErrNotConfigured)) return thumb::officeError("unconfigured", "", err);
  if (const onlyoffice::ConvertError* ce = onlyoffice::AsConvertError(err)) {
    for (std::string_view cls : {"corrupt", "password", "encrypted", "too_large"})
      if (ce->Class == cls) return thumb::officeError(std::string(cls), ce->What, err);
    return thumb::officeError("transient", ce->What, err);
  }
  return thumb::officeError("transient", "failed", err);
}

base::Error engineThumbError(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return thumb::officeError("transient", "timeout", err);
  if (base::Is(err, officeengine::ErrEnginePreparing)) return thumb::officeError("unconfigured", "preparing", err);
  if (base::Is(err, officeengine::ErrEngineNoApp) || base::Is(err, officeengine::ErrEngineClosed) ||
      base::Is(err, officeengine::ErrEngineNotPrepared))
    return thumb::officeError("unconfigured", "none", err);
  std::optional<officeengine::Error> e = officeengine::AsError(err);
  if (!e) return thumb::officeError("transient", "failed", err);
  if (e->Over) return thumb::officeError("corrupt", "large-image", err);
  switch (e->Code) {
    case -10:
      return thumb::officeError("too_large", e->What, err);
    case -3:
    case -7:
    case -9:
      return thumb::officeError("corrupt", e->What, err);
    case -5:
      return thumb::officeError("password", e->What, err);
    default:
      return thumb::officeError("transient", e->What, err);
  }
}

// --- the choice ----------------------------------------------------------

officeBackends::officeBackends(Options o) : o_(std::move(o)), dsConv_(o_.ds), dsThumb_(o_.ds) {}

bool officeBackends::dsReady(const base::Context& ctx) const { return o_.ds && o_.ds->EnabledCtx(ctx); }

std::vector<engineHandler> officeBackends::chain(const base::Context& ctx) const {
  if (o_.assoc) return o_.assoc(ctx);
  if (dsReady(ctx)) return {engineHandler{std::string(kDocServer), ""}};
  return {};
}

officeBackends::picked officeBackends::pick(const base::Context& ctx) const {
  std::optional<officeengine::Status> st;
  if (o_.runner) st = o_.runner->Status();
  picked p;
  for (const engineHandler& h : chain(ctx)) {
    if (h.ID == kDocServer) {
      if (dsReady(ctx)) {
        p.handler = h;
        return p;
      }
      continue;
    }
    if (!isAppHandler(h) || !st || st->App != h.App) continue;
    if (st->State == "ready") {
      p.handler = h;
      return p;
    }
    if (st->State == "preparing") p.preparing = true;
  }
  return p;
}

bool officeBackends::Ready(const base::Context& ctx) { return pick(ctx).handler.has_value(); }

bool officeBackends::OfficePreparing(const base::Context& ctx) const {
  picked p = pick(ctx);
  return !p.handler && p.preparing;
}

base::Result<std::string> officeBackends::DrawPage(const base::Context& ctx, const thumb::OfficePage& page) {
  picked p = pick(ctx);
  if (!p.handler) return base::Fail(thumb::officeError("unconfigured", p.preparing ? "preparing" : "none"));
  if (p.handler->ID == kDocServer) return dsThumb_.DrawPage(ctx, page);
  std::string ext = extensionOf(page.Name);
  if (ext.empty()) return base::Fail(thumb::officeError("corrupt", "type"));
  if (!page.Source) return base::Fail(thumb::officeError("transient", "source"));
  auto staged = stage(ctx, page, ext);
  if (!staged) return base::Fail(thumb::officeError("transient", "source", staged.error()));
  auto& [path, remove] = *staged;
  officeengine::Thumbnail t;
  t.Src = path;
  t.From = ext;
  t.Size = kThumbSize;
  t.Params = onlyoffice::ThumbLayoutParams(ext).value_or("");
  t.MaxBytes = page.MaxBytes;
  auto png = o_.runner->DrawThumbnail(ctx, t);
  remove();
  if (!png) return base::Fail(engineThumbError(ctx, png.error()));
  return png;
}

base::Result<std::pair<std::string, std::function<void()>>> officeBackends::stage(const base::Context& ctx,
                                                                                  const thumb::OfficePage& page,
                                                                                  std::string_view ext) const {
  storage::Reader src = TRY(page.Source(ctx));
  struct closeSource {
    storage::Reader& r;
    ~closeSource() {
      if (r) (void)r->Close();
    }
  } closer{src};
  std::error_code ec;
  std::string root = o_.workDir.empty() ? fs::temp_directory_path(ec).string() : o_.workDir;
  if (root.empty()) root = "/tmp";
  std::string tmpl = (fs::path(root) / "tavmo-office-src-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdir", tmpl, errno));
  std::string folder = tmpl;
  auto removeFolder = [folder] {
    std::error_code e;
    fs::remove_all(folder, e);
  };
  std::string path = folder + "/document." + std::string(ext);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    removeFolder();
    return base::Fail(base::ErrnoError("open", path, e));
  }
  std::unique_ptr<base::File> out = base::File::FromFD(fd, path);
  base::Status copied = base::Ok();
  std::string buf(256 << 10, '\0');
  while (copied) {
    auto n = src->Read(buf.data(), buf.size());
    if (!n) {
      copied = base::Fail(n.error());
    } else if (*n == 0) {
      break;
    } else {
      copied = out->Write(std::string_view(buf.data(), *n));
    }
  }
  if (base::Status closed = out->Close(); !closed && copied) copied = closed;
  if (!copied) {
    removeFolder();
    return base::Fail(copied.error());
  }
  return std::pair<std::string, std::function<void()>>(path, removeFolder);
}

// --- engines of apps -----------------------------------------------------

void officeBackends::EnginesChanged() {
  if (!o_.runner) return;
  std::map<std::string, officeEnginePackage> byApp;
  if (o_.apps)
    for (officeEnginePackage& p : o_.apps()) byApp[p.App] = std::move(p);
  std::optional<officeengine::Package> chosen;
  if (!byApp.empty() && o_.assoc) {
    for (const engineHandler& h : o_.assoc(base::Background())) {
      if (!isAppHandler(h)) continue;
      auto it = byApp.find(h.App);
      if (it == byApp.end()) continue;
      const officeEnginePackage& p = it->second;
      chosen = officeengine::Package{p.App, p.Version, p.Engine, p.EngineSHA256, p.UI, p.UISHA256, p.EditorDir,
                                     o_.hostVersion};
      break;
    }
  }
  o_.runner->SetPackage(std::move(chosen));
}

void officeBackends::ReleaseEngine(std::string_view app) {
  if (o_.runner) o_.runner->Release(app);
}

std::map<std::string, engineBackendState> officeBackends::States(const base::Context& ctx) const {
  std::map<std::string, engineBackendState> out;
  out[std::string(kDocServer)] = engineBackendState{dsReady(ctx) ? "ready" : "off", "", std::nullopt};
  std::optional<officeengine::Status> st;
  if (o_.runner) st = o_.runner->Status();
  if (o_.apps) {
    for (const officeEnginePackage& p : o_.apps()) {
      engineBackendState s{"idle", "", std::nullopt};
      if (st && st->App == p.App && st->State != "absent") s = engineBackendState{st->State, st->Error, st->Since};
      out["app:" + p.App] = std::move(s);
    }
  }
  return out;
}

std::string officeBackends::documentServerURL(const base::Context& ctx) const {
  return o_.ds ? o_.ds->settings(ctx).URL : std::string();
}

std::optional<officeengine::Status> officeBackends::engineStatus() const {
  if (!o_.runner) return std::nullopt;
  return o_.runner->Status();
}

}  // namespace tavmo::server
