#include "content/thumb/thumbnailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/crash.h"
#include "base/strings.h"
#include "catalogue/db/durability.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "content/enginebin/enginebin.h"
#include "content/thumb/reason.h"

namespace tavmo::thumb {

namespace {

struct mimeRow {
  std::string_view ext, mime;
};
constexpr std::array<mimeRow, 37> kMimes{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"opus", "audio/opus"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"ogv", "video/ogg"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"rtf", "application/rtf"},
}};

constexpr std::string_view kGenericMimes[] = {
    "",         "text/xml",        "video/mp4",           "text/plain",
    "video/webm", "application/ogg", "application/xml",     "application/zip",
    "binary/octet-stream", "application/octet-stream",
};

std::string extOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot + 1));
}

// Yields the bytes already read, then the rest of the stream.
class prefixedReader final : public base::ReadCloser {
 public:
  prefixedReader(std::string head, storage::Reader rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }
  base::Status Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  storage::Reader rest_;
};

// Reads up to n bytes, waiting until n arrive or the stream ends.
base::Result<std::string> readHead(base::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(out.data() + got, n - got);
    if (!k) return base::Fail(k.error());
    if (*k == 0) break;
    got += *k;
  }
  out.resize(got);
  return out;
}

constexpr std::string_view kDefaultTemp = "/tmp";

std::string tempRoot() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string(kDefaultTemp);
}

}  // namespace

std::string EncodeAttempts(const std::vector<Attempt>& a) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& x : a) j.push_back({{"h", x.H}, {"r", x.R}});
  return j.dump();
}

std::vector<Attempt> ParseAttempts(std::string_view text) {
  std::vector<Attempt> out;
  if (text.empty()) return out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) return {};
    Attempt a;
    if (auto h = e.find("h"); h != e.end() && h->is_string()) a.H = h->get<std::string>();
    if (auto r = e.find("r"); r != e.end() && r->is_string()) a.R = r->get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

std::pair<std::string, bool> ParseNoTool(std::string_view reason) {
  ReasonFields f = DecodeReason(reason);
  if (f.Code != "no_tool") return {"", false};
  return {f.Tool, true};
}

std::string_view String(Verdict v) { return v == Verdict::kRender ? "render" : "leave"; }

std::string mimeFromName(std::string_view name) {
  std::string ext = extOf(name);
  if (ext.empty()) return "";
  for (const auto& row : kMimes) {
    if (row.ext == ext) return std::string(row.mime);
  }
  return "";
}

std::string routeMime(const model::Node& node) {
  std::string stored = base::ToLower(base::TrimSpace(node.Mime));
  if (auto semi = stored.find(';'); semi != std::string::npos) stored = base::TrimSpace(stored.substr(0, semi));
  std::string table = mimeFromName(node.Name);
  if (!table.empty()) {
    for (auto g : kGenericMimes) {
      if (stored == g) return table;
    }
  }
  return stored;
}

bool isTextThumb(std::string_view name) {
  std::string ext = extOf(name);
  return ext == "txt" || ext == "md" || ext == "markdown" || ext == "text";
}

bool isMarkdown(std::string_view name) {
  std::string ext = extOf(name);
  return name.rfind('.') != std::string_view::npos && (ext == "md" || ext == "markdown");
}

std::string archiveKind(std::string_view name) {
  std::string n = base::ToLower(name);
  if (n.ends_with(".zip")) return "zip";
  if (n.ends_with(".tar")) return "tar";
  if (n.ends_with(".tar.gz") || n.ends_with(".tgz")) return "tgz";
  if (n.ends_with(".tar.bz2") || n.ends_with(".tbz2") || n.ends_with(".tbz")) return "tbz2";
  return "";
}

bool BuiltinDraws(std::string_view name, std::string_view mime) {
  model::Node n;
  n.Name = std::string(name);
  n.Mime = std::string(mime);
  return builtinDraws(n);
}

bool builtinDraws(const model::Node& node) {
  if (isTextThumb(node.Name) || !archiveKind(node.Name).empty()) return true;
  std::string m = routeMime(node);
  return m.starts_with("image/") || m.starts_with("video/") || m.starts_with("audio/") || m == "application/pdf";
}

picture::Image scaleDown(const picture::Image& img, int max_w, int max_h) {
  int w = img.width, h = img.height;
  if (w <= max_w && h <= max_h) return img;
  double r = static_cast<double>(w) / h;
  int nw, nh;
  if (static_cast<double>(max_w) / max_h < r) {
    nw = max_w;
    nh = static_cast<int>(max_w / r);
  } else {
    nh = max_h;
    nw = static_cast<int>(max_h * r);
  }
  picture::Image out;
  out.width = nw;
  out.height = nh;
  out.rgba.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; y++) {
    int sy = static_cast<int>(static_cast<int64_t>(y) * h / nh);
    for (int x = 0; x < nw; x++) {
      int sx = static_cast<int>(static_cast<int64_t>(x) * w / nw);
      std::memcpy(&out.rgba[(static_cast<size_t>(y) * nw + x) * 4], &img.rgba[(static_cast<size_t>(sy) * w + sx) * 4],
                  4);
    }
  }
  return out;
}

void drawChecker(picture::Image& canvas) {
  for (int y = 0; y < canvas.height; y++) {
    for (int x = 0; x < canvas.width; x++) {
      uint8_t v = ((x / 8 + y / 8) % 2 == 1) ? 153 : 204;
      uint8_t* p = &canvas.rgba[(static_cast<size_t>(y) * canvas.width + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
}

proc::Command input::command(std::vector<std::string> argv) {
  proc::Command c = enginebin::HostCommand(std::move(argv));
  if (file && path == "/dev/fd/3") {
    (void)file->Seek(0, base::Whence::kStart);
    c.InheritFd = file->fd();
  }
  return c;
}

void input::close() {
  if (file) {
    (void)file->Close();
    file.reset();
  }
  if (!temp.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    temp.clear();
  }
}

Thumbnailer::Thumbnailer(std::shared_ptr<db::Store> store, std::string cache_dir, Capabilities caps, base::Logger log)
    : store_(std::move(store)), cacheDir_(std::move(cache_dir)), caps_(caps), log_(std::move(log)) {
  heicCodec_ = [] { return enginebin::HEIC().first; };
}

void Thumbnailer::AttachStorage(int64_t storage_id, storage::DriverPtr driver) {
  std::unique_lock lock(storagesMu_);
  storages_[storage_id] = std::move(driver);
}

std::string Thumbnailer::CachePath(int64_t node_id) const { return base::Errorf("{}/{}.jpg", cacheDir_, node_id).message(); }

std::string Thumbnailer::workDir() const {
  if (cacheDir_.empty()) return tempRoot();
  return cacheDir_ + "/.work";
}

void Thumbnailer::ClearWork() {
  if (!cacheDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(cacheDir_ + "/.work", ec);
    if (ec) log_.Warn("thumb: could not empty the work directory", {{"dir", cacheDir_ + "/.work"}, {"err", ec.message()}});
  }
  auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tempRoot(), ec)) {
    std::string name = e.path().filename().string();
    bool ours = (name.starts_with("tavmo-vid-") && name.ends_with(".bin")) ||
                (name.starts_with("tavmo-aud-") && name.ends_with(".bin")) ||
                (name.starts_with("tavmo-pdf-") && name.ends_with(".pdf")) || name.starts_with("tavmo-zip-");
    if (!ours) continue;
    std::error_code ec2;
    if (!e.is_symlink(ec2) && e.is_regular_file(ec2)) {
      auto at = e.last_write_time(ec2);
      if (ec2 || at > cutoff) continue;
      auto bytes = e.file_size(ec2);
      if (std::filesystem::remove(e.path(), ec2)) {
        log_.Info("thumb: removed a copy an older version left behind",
                  {{"file", e.path().string()}, {"bytes", static_cast<int64_t>(bytes)}});
      }
    }
  }
}

void Thumbnailer::put(const base::Context& ctx, model::Thumbnail row) {
  if (!store_) return;
  // A thumbnail's state can be drawn again: it waits for no disk.
  (void)store_->WithTx(db::WithoutDiskWait(ctx), [&](const base::Context& tctx) -> base::Status {
    return store_->UpsertThumbnail(tctx, row);
  });
}

base::Status Thumbnailer::GenerateThumb(const base::Context& ctx, const model::Node& node) {
  base::ThrowTraceScope trace;
  try {
    return generate(ctx, node);
  } catch (const std::exception& e) {
    return survive(ctx, node, e.what());
  } catch (...) {
    return survive(ctx, node, "unknown exception");
  }
}

base::Status Thumbnailer::survive(const base::Context& ctx, const model::Node& node, std::string_view fault) {
  log_.Error("thumb: generator panicked",
             {{"panic", std::string(fault)}, {"stack", base::LastThrowStack()}, {"node", node.ID}, {"path", node.Path}});
  base::Error err = base::Errorf("thumb: generator panicked: {}", fault);
  if (store_) {
    model::Thumbnail row;
    row.NodeID = node.ID;
    row.State = "failed";
    row.Error = err.message();
    row.SourceSig = node.ContentFingerprint();
    row.AttemptedAt = base::Now();
    put(base::WithoutCancel(ctx), std::move(row));
  }
  return base::Fail(err);
}

base::Status Thumbnailer::generate(const base::Context& ctx, const model::Node& node) {
  if (node.Type != model::NodeTypeFile) return base::Fail(ErrSkipped);
  storage::DriverPtr drv;
  {
    std::shared_lock lock(storagesMu_);
    if (auto it = storages_.find(node.StorageID); it != storages_.end()) drv = it->second;
  }
  if (!drv) return base::Fail(ErrNoDriver);
  const std::string sig = node.ContentFingerprint();
  const base::Time attempted = base::Now();
  auto mark = [&](std::string_view state, std::string_view reason, std::string attempts = "") {
    model::Thumbnail row;
    row.NodeID = node.ID;
    row.State = std::string(state);
    row.Error = std::string(reason);
    row.SourceSig = sig;
    row.AttemptedAt = attempted;
    row.Attempts = std::move(attempts);
    put(ctx, std::move(row));
  };
  // A drawn picture: the generator and attempts are empty for the card.
  auto drawn = [&](std::string generator, std::string attempts) {
    model::Thumbnail row;
    row.NodeID = node.ID;
    row.State = "ready";
    row.StorageKey = CachePath(node.ID);
    row.GeneratedAt = base::Now();
    row.SourceSig = sig;
    row.AttemptedAt = attempted;
    row.Generator = std::move(generator);
    row.Attempts = std::move(attempts);
    put(ctx, std::move(row));
  };
  if (store_ && e2e::UnderEncrypted(ctx, *store_, node.StorageID, node.Path)) {
    mark("skipped", "e2e-encrypted folder");
    return base::Fail(ErrSkipped);
  }
  if (node.Name.size() > 4 && base::ToLower(node.Name.substr(node.Name.size() - 4)) == e2e::kFileExt) {
    mark("skipped", "e2e-encrypted file");
    return base::Fail(ErrSkipped);
  }
  std::optional<model::Thumbnail> before;
  if (store_) {
    if (auto r = store_->GetThumbnail(ctx, node.ID)) before = std::move(*r);
  }
  if (before && before->State == "ready") {
    model::Thumbnail keep = *before;
    keep.AttemptedAt = attempted;
    put(ctx, std::move(keep));
  } else {
    mark("pending", "");
  }
  std::string mime = routeMime(node);
  Chain chain = chainFor(ctx, node);
  if (!chain.On.empty()) {
    std::vector<Attempt> attempts;
    std::optional<drawOutcome> first;
    std::string generator;
    for (const auto& h : chain.On) {
      drawOutcome o;
      if (h.ID == "builtin") {
        o = drawBuiltin(ctx, node, drv, mime);
      } else if (h.ID == "onlyoffice") {
        o = drawOffice(ctx, node, drv, sig, before ? &*before : nullptr);
      } else {
        o = drawApp(ctx, node, drv, h);
      }
      if (o.encrypted) {
        mark("skipped", "e2e-encrypted content");
        return base::Fail(ErrSkipped);
      }
      std::string key = h.Key();
      if (o.state == "ready") {
        attempts.push_back({key, "ok"});
        generator = key;
        break;
      }
      attempts.push_back({key, o.reason});
      if (!first) first = o;
    }
    if (!generator.empty()) {
      drawn(generator, EncodeAttempts(attempts));
      return base::Ok();
    }
    mark(first->state, first->reason, EncodeAttempts(attempts));
    if (first->state == "failed") return base::Fail(first->err ? *first->err : base::Error(first->reason));
    return base::Fail(ErrSkipped);
  }
  if (!chain.Off.empty()) {
    mark("skipped", "no_handler", "[]");
    return base::Fail(ErrSkipped);
  }
  if (isOfficeKind(node.Name, mime)) {
    if (encryptedContent(ctx, drv, node)) {
      mark("skipped", "e2e-encrypted content");
    } else {
      mark("skipped", "no_tool:office", "[]");
    }
    return base::Fail(ErrSkipped);
  }
  if (auto st = generateGeneric(ctx, node); !st) {
    mark("failed", st.error().message());
    return st;
  }
  drawn("", "");
  return base::Ok();
}

drawOutcome Thumbnailer::drawBuiltin(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                                     const std::string& mime) {
  drawOutcome o;
  if (mime == "image/svg+xml") return drawSVG(ctx, node, drv);
  if (std::string tool = missingTool(mime); !tool.empty()) {
    o.state = "skipped";
    o.reason = "no_tool:" + tool;
    return o;
  }
  bool noHandler = false;
  base::Status st = runEngine(ctx, node, drv, mime, &noHandler);
  if (noHandler) {
    o.state = "skipped";
    o.reason = "no_handler";
    return o;
  }
  if (st) {
    o.state = "ready";
    return o;
  }
  const base::Error& e = st.error();
  if (base::Is(e, ErrEncrypted)) {
    o.encrypted = true;
  } else if (base::Is(e, ErrArchiveEncrypted)) {
    o.state = "skipped";
    o.reason = "archive_encrypted";
  } else if (base::Is(e, ErrArchiveTooLarge)) {
    o.state = "skipped";
    o.reason = "archive_too_large";
  } else {
    log_.Warn("thumb generate failed",
              {{"node", node.ID}, {"path", node.Path}, {"size", node.Size}, {"mime", mime}, {"err", e.message()}});
    o.state = "failed";
    o.reason = e.message();
    o.err = e;
  }
  return o;
}

base::Status Thumbnailer::runEngine(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                                    const std::string& mime, bool* no_handler) {
  if (mime == "image/avif" || mime == "image/heic" || mime == "image/heif" || mime == "image/heic-sequence" ||
      mime == "image/heif-sequence")
    return generateHEIF(ctx, node, drv);
  if (mime.starts_with("image/")) return generateImage(ctx, node, drv);
  if (mime.starts_with("video/")) return generateVideo(ctx, node, drv);
  if (mime.starts_with("audio/")) return generateAudio(ctx, node, drv);
  if (mime == "application/pdf") return generatePDF(ctx, node, drv);
  if (isTextThumb(node.Name)) return generateText(ctx, node, drv);
  if (std::string kind = archiveKind(node.Name); !kind.empty()) return generateArchive(ctx, node, drv, kind);
  *no_handler = true;
  return base::Ok();
}

Chain Thumbnailer::chainFor(const base::Context& ctx, const model::Node& node) {
  std::string mime = routeMime(node);
  if (apps_) return apps_->ThumbChain(ctx, node.Name, mime);
  Chain c;
  if (isOfficeKind(node.Name, mime) && office_ && office_->Ready(ctx)) c.On.push_back(assoc::Plain(assoc::kOnlyOffice));
  if (builtinDraws(node)) c.On.push_back(assoc::Plain(assoc::kBuiltin));
  return c;
}

base::Result<storage::Reader> openContent(const base::Context& ctx, filebody::Resolver* body,
                                          const storage::DriverPtr& drv, const model::Node& node) {
  storage::Reader r;
  if (body) {
    auto src = TRY(body->Resolve(ctx, drv, node.StorageID, node.Path, &node));
    r = TRY(src.Open(ctx));
  } else {
    r = TRY(drv->Read(ctx, node.Path));
  }
  auto head = readHead(*r, 8);
  if (!head) {
    (void)r->Close();
    return base::Fail(head.error());
  }
  if (head->size() == 8 && e2e::HasMagic(*head)) {
    (void)r->Close();
    return base::Fail(ErrEncrypted);
  }
  return storage::Reader(std::make_unique<prefixedReader>(std::move(*head), std::move(r)));
}

base::Result<storage::Reader> Thumbnailer::openSource(const base::Context& ctx, const storage::DriverPtr& drv,
                                                      const model::Node& node) {
  return openContent(ctx, body_.get(), drv, node);
}

bool Thumbnailer::encryptedContent(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node) {
  auto r = openSource(ctx, drv, node);
  if (r) {
    (void)(*r)->Close();
    return false;
  }
  return base::Is(r.error(), ErrEncrypted);
}

base::Result<input> Thumbnailer::sourceInput(const base::Context& ctx, const storage::DriverPtr& drv,
                                             const model::Node& node, std::string_view pattern) {
  if (body_) {
    auto src = TRY(body_->Resolve(ctx, drv, node.StorageID, node.Path, &node));
    auto local = src.LocalFile(ctx);
    if (local && *local) {
      input in;
      in.file = std::move(*local);
      char head[8];
      auto n = in.file->ReadAt(head, sizeof head, 0);
      if (n && *n == 8 && e2e::HasMagic(std::string_view(head, 8))) return base::Fail(ErrEncrypted);
      in.path = "/dev/fd/3";
      return in;
    }
  }
  // A copy in the work folder.
  std::string dir = workDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!cacheDir_.empty()) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  std::string p(pattern);
  auto star = p.find('*');
  std::string prefix = star == std::string::npos ? p : p.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : p.substr(star + 1);
  std::string tmpl = dir + "/" + prefix + "XXXXXX" + suffix;
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return base::Fail(base::Errorf("thumb: work copy: {}", std::strerror(errno)));
  ::close(fd);
  input in;
  in.temp = tmpl;
  in.path = tmpl;
  if (auto st = copySource(ctx, drv, node, tmpl); !st) return base::Fail(st.error());
  return in;
}

base::Status Thumbnailer::copySource(const base::Context& ctx, const storage::DriverPtr& drv, const model::Node& node,
                                     const std::string& dest) {
  auto r = TRY(openSource(ctx, drv, node));
  auto f = base::File::Open(dest, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0666);
  if (!f) {
    (void)r->Close();
    return base::Fail(f.error());
  }
  auto copied = base::Copy(ctx, **f, *r);
  auto closed = (*f)->Close();
  auto rclosed = r->Close();
  if (!copied) return base::Fail(copied.error());
  if (!closed) return closed;
  return rclosed;
}

base::Status Thumbnailer::writeJPEG(int64_t node_id, const picture::Image& img, int quality) {
  if (cacheDir_.empty()) return base::Fail(base::Error("thumb: no cache directory"));
  std::error_code ec;
  std::filesystem::create_directories(cacheDir_, ec);
  picture::Image canvas;
  canvas.width = img.width;
  canvas.height = img.height;
  canvas.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  drawChecker(canvas);
  for (size_t i = 0; i + 3 < canvas.rgba.size() && i + 3 < img.rgba.size(); i += 4) {
    unsigned a = img.rgba[i + 3];
    for (int c = 0; c < 3; c++) {
      canvas.rgba[i + c] = static_cast<uint8_t>((img.rgba[i + c] * a + canvas.rgba[i + c] * (255 - a) + 127) / 255);
    }
  }
  std::string tmpl = base::Errorf("{}/.{}-XXXXXX.tmp", cacheDir_, node_id).message();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return base::Fail(base::Errorf("thumb: cache file: {}", std::strerror(errno)));
  auto f = base::File::FromFD(fd, tmpl);
  auto fail = [&](base::Error e) {
    (void)f->Close();
    std::error_code rm;
    std::filesystem::remove(tmpl, rm);
    return base::Fail(std::move(e));
  };
  auto jpeg = picture::EncodeJPEG(canvas, quality);
  if (!jpeg) return fail(jpeg.error());
  if (auto st = f->Write(*jpeg); !st) return fail(st.error());
  ::fchmod(f->fd(), 0644);
  if (auto st = f->Close(); !st) {
    std::error_code rm;
    std::filesystem::remove(tmpl, rm);
    return st;
  }
  if (::rename(tmpl.c_str(), CachePath(node_id).c_str()) != 0) {
    int err = errno;
    std::error_code rm;
    std::filesystem::remove(tmpl, rm);
    return base::Fail(base::Errorf("thumb: cache file: {}", std::strerror(err)));
  }
  return base::Ok();
}

}  // namespace tavmo::thumb
