// The engine of an office-engine child (serve.h): the app's two package
// archives opened under their pinned digests, the converter and the layout
// host compiled once through the compilation cache, and each request run
// in a job folder of its own that is gone when the request ends.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/defer.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/strings.h"
#include "content/officeengine/layout.h"
#include "content/officeengine/plan.h"
#include "content/officeengine/protocol.h"
#include "content/officeengine/serve.h"
#include "content/officeengine/x2t.h"
#include "content/officeengine/ziptree.h"
#include "content/zipstream/zipread.h"
#include "kit/regfile/regfile.h"

namespace tavmo::officeengine {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxModule = int64_t{128} << 20;
constexpr size_t kHead = 64 << 10;

// headWriter: keeps the first max bytes written to it.
class headWriter final : public base::Writer {
 public:
  explicit headWriter(size_t max) : max_(max) {}
  base::Status Write(std::string_view data) override {
    if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
    return base::Ok();
  }
  std::string& bytes() { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

// Opens name inside the job folder, never through a link: the modules
// write the job folder, and a link they left must not lead the engine's
// own reads and writes elsewhere.
base::Result<base::OwnedFd> openInJob(int jobFd, const std::string& name, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, jobFd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return base::OwnedFd(static_cast<int>(fd));
    if (errno != EINTR) return base::Fail(base::ErrnoError("open", name, errno));
  }
}

base::Status copyFd(int from, int to, const std::string& what, base::Writer* head) {
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", what, errno));
    if (n == 0) return base::Ok();
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (head) (void)head->Write(chunk);
    while (!chunk.empty()) {
      ssize_t w = ::write(to, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoError("write", what, errno));
      chunk.remove_prefix(static_cast<size_t>(w));
    }
  }
}

int64_t stepMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class officeEngine final : public engine {
 public:
  base::Status open(const base::Context& ctx, const ChildConfig& cfg);
  base::Status warm(const base::Context& ctx) override;
  Answer handle(const base::Context& ctx, const Request& req) override;
  void close(const base::Context& ctx) override;

 private:
  base::Result<jobResult> job(const base::Context& ctx, const std::string& dir, const Request& req);
  base::Result<jobResult> deliver(int jobFd, const std::string& result, std::map<std::string, int64_t> ms, int pages,
                                  const Request& req);

  ChildConfig cfg_;
  std::vector<std::unique_ptr<zipstream::Archive>> zips_;
  std::shared_ptr<zipTree> tree_;
  std::string cache_;
  std::unique_ptr<x2tEngine> x2t_;
  std::unique_ptr<layoutEngine> lay_;
  std::string work_;
  int64_t n_ = 0;
};

base::Status officeEngine::open(const base::Context& ctx, const ChildConfig& cfg) {
  cfg_ = cfg;
  if (cfg.Work.empty() || cfg.Cache.empty()) return base::Fail(base::Error("office engine: no work or cache directory"));
  work_ = cfg.Work;
  if (cfg.Engine.empty() || cfg.Package.empty())
    return base::Fail(base::Error("office engine: the configuration names no engine package or interface bundle"));
  zips_.push_back(TRY(openPinned(cfg.Engine, cfg.EngineSHA256)));
  zips_.push_back(TRY(openPinned(cfg.Package, cfg.PackageSHA256)));
  const zipstream::Archive& eng = *zips_[0];
  const zipstream::Archive& bundle = *zips_[1];

  tree_ = std::make_shared<zipTree>(newZipTree());
  if (TRY(tree_->graft(eng, "layout", "layout")) == 0)
    return base::Fail(base::Error("office engine: engine.zip has no layout/ directory"));
  std::string editor(base::Trim(cfg.EditorDir, "/"));
  for (const char* folder : {"sdkjs", "fonts"}) {
    std::string from = editor.empty() ? std::string(folder) : editor + "/" + folder;
    if (TRY(tree_->graft(bundle, from, folder)) == 0)
      return base::Fail(base::Errorf("office engine: the interface bundle has no {}/ directory", from));
  }
  std::string x2tBytes = TRY(readEntry(eng, "x2t-server.wasm", kMaxModule));
  std::string layoutBytes = TRY(readEntry(eng, "layout-host.wasm", kMaxModule));

  auto mkdir0700 = [](const std::string& dir) -> base::Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Errorf("office engine: cannot make {}: {}", dir, ec.message()));
    if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod", dir, errno));
    return base::Ok();
  };
  // The translated modules' libraries, shared by every child of the app.
  cache_ = cfg.Cache + "/compiled";
  TRY(mkdir0700(cache_));
  std::string bytecode = fmt::format("{}/bytecode/{}-{}", cfg.Cache, base::ToLower(cfg.EngineSHA256).substr(0, 16),
                                     base::ToLower(cfg.PackageSHA256).substr(0, 16));
  TRY(mkdir0700(bytecode));

  runtimeConfig rc;
  rc.pages = static_cast<uint32_t>(std::min<int64_t>(int64_t{ClampMaxMB(cfg.MaxMB)} * 16, 65536));
  rc.cache = cache_;
  // The start log: what the runner keeps of the child's standard error.
  rc.notice = [](std::string_view s) { std::fprintf(stderr, "%.*s\n", static_cast<int>(s.size()), s.data()); };
  x2t_ = TRY(x2tEngine::newX2T(ctx, rc, x2tBytes));
  std::string().swap(x2tBytes);
  lay_ = TRY(layoutEngine::newLayout(ctx, rc, layoutBytes, treeMount(tree_), work_, bytecode));
  return base::Ok();
}

base::Status officeEngine::warm(const base::Context& ctx) {
  for (const char* kind : {"word", "cell", "slide"}) {
    auto w = lay_->start(ctx, kind);
    if (!w) return base::Fail(w.error());
    (*w)->close();
  }
  return base::Ok();
}

void officeEngine::close(const base::Context&) {
  if (lay_) lay_->close();
  lay_.reset();
  x2t_.reset();
  tree_.reset();
  zips_.clear();
}

Answer officeEngine::handle(const base::Context& ctx, const Request& req) {
  ++n_;
  std::string dir = work_ + "/j" + std::to_string(n_);
  base::Defer removeJob{[&dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }};
  return answerFor(job(ctx, dir, req));
}

base::Result<jobResult> officeEngine::job(const base::Context& ctx, const std::string& dir, const Request& req) {
  plan p = TRY(requestPlan(req));
  if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(Failure(-1, "io", base::ErrnoError("mkdir", dir, errno)));
  for (const char* sub : {"media", "fonts", "themes", "tmp"}) {
    std::string d = dir + "/" + sub;
    if (::mkdir(d.c_str(), 0700) != 0) return base::Fail(Failure(-1, "io", base::ErrnoError("mkdir", d, errno)));
  }
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return base::Fail(Failure(-1, "io", base::ErrnoError("open", dir, errno)));
  base::OwnedFd jobFd(raw);

  // copyIn: the input, a regular file only, into a new file of the job.
  std::string from = base::ToLower(req.From);
  std::string inputName = "input." + from;
  std::string head;
  {
    auto src = regfile::OpenFile(req.In, O_RDONLY | O_CLOEXEC);
    if (!src) {
      if (base::Is(src.error(), regfile::kErrNotRegular))
        return base::Fail(Failure(-1, "input", base::Error("the input is not a file")));
      return base::Fail(Failure(-1, "input", src.error()));
    }
    auto dst = openInJob(jobFd.get(), inputName, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!dst) return base::Fail(Failure(-1, "input", dst.error()));
    headWriter hw(kHead);
    if (auto c = copyFd((*src)->fd(), dst->get(), req.In, &hw); !c) return base::Fail(Failure(-1, "input", c.error()));
    if (::close(dst->release()) != 0) return base::Fail(Failure(-1, "input", base::ErrnoError("close", inputName, errno)));
    head = std::move(hw.bytes());
  }

  std::string result = "output." + p.ext;
  std::map<std::string, int64_t> ms;
  if (p.mode.empty()) {
    x2tJob step;
    step.from = inputName;
    step.to = result;
    step.format = p.code;
    step.text = firstText(textFor(from, req.Delimiter, head), textFor(req.To, req.Delimiter, std::nullopt));
    auto t = std::chrono::steady_clock::now();
    TRY(x2t_->run(ctx, dir, step));
    ms["convert"] = stepMs(t);
    return deliver(jobFd.get(), result, std::move(ms), 0, req);
  }

  x2tJob toBin;
  toBin.from = inputName;
  toBin.to = "Editor.bin";
  toBin.format = editorCode(p.kind);
  toBin.noBase64 = true;
  toBin.text = textFor(from, req.Delimiter, head);
  auto t = std::chrono::steady_clock::now();
  TRY(x2t_->run(ctx, dir, toBin));
  ms["to_bin"] = stepMs(t);

  t = std::chrono::steady_clock::now();
  auto w = lay_->workerFor(ctx, p.kind);
  if (!w) return base::Fail(Failure(-1, "layout-start", w.error()));
  std::string J = "/j/" + fs::path(dir).filename().string();
  bool html = p.mode == "html";
  bool fit = true;
  auto laid = (*w)->run(J + "/Editor.bin", html ? J + "/tmp/index.html" : J + "/pdf.bin", html ? "" : J + "/fonts",
                        p.mode, req.Params, &fit);
  lay_->retire(*w, fit);
  if (!laid) return base::Fail(laid.error());
  ms["layout"] = stepMs(t);

  t = std::chrono::steady_clock::now();
  if (req.To == "html") {
    result = "tmp/index.html";
  } else if (req.To == "md") {
    auto tmp = openInJob(jobFd.get(), "tmp", O_RDONLY | O_DIRECTORY);
    if (!tmp) return base::Fail(Failure(-1, "io", tmp.error()));
    if (::renameat(tmp->get(), "index.html", jobFd.get(), "page.html") != 0)
      return base::Fail(Failure(-1, "io", base::ErrnoError("rename", "tmp/index.html", errno)));
    x2tJob md;
    md.from = "page.html";
    md.to = result;
    md.format = 92;
    TRY(x2t_->run(ctx, dir, md));
  } else if (req.To == "epub") {
    x2tJob epub;
    epub.from = "Editor.bin";
    epub.to = result;
    epub.format = 72;
    TRY(x2t_->run(ctx, dir, epub));
  } else {
    x2tJob last;
    last.from = "Editor.bin";
    last.to = result;
    last.format = p.code;
    last.fontDir = true;
    if (p.mode == "image") {
      auto src = openInJob(jobFd.get(), "pdf.bin", O_RDONLY);
      if (!src) return base::Fail(Failure(-1, "io", src.error()));
      auto dst = openInJob(jobFd.get(), "tmp/pdf.bin", O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (!dst) return base::Fail(Failure(-1, "io", dst.error()));
      if (auto c = copyFd(src->get(), dst->get(), "pdf.bin", nullptr); !c) return base::Fail(Failure(-1, "io", c.error()));
      thumbOptions th;
      th.format = p.ext == "jpg" ? 3 : 4;
      if (req.Op == "thumbnail") {
        th.aspect = 1;
        th.width = th.height = req.Size < 1 ? 320 : req.Size;
      } else {
        th.aspect = 2;
        th.width = th.height = 100;
      }
      th.first = true;
      last.thumb = th;
    }
    TRY(x2t_->run(ctx, dir, last));
  }
  ms["from_bin"] = stepMs(t);
  return deliver(jobFd.get(), result, std::move(ms), laid->pages, req);
}

base::Result<jobResult> officeEngine::deliver(int jobFd, const std::string& result, std::map<std::string, int64_t> ms,
                                              int pages, const Request& req) {
  auto src = openInJob(jobFd, result, O_RDONLY);
  struct stat st{};
  if (!src || ::fstat(src->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return base::Fail(Failure(-3, "empty", base::Error("the engine made nothing")));
  if (req.MaxBytes > 0 && st.st_size > req.MaxBytes) {
    Error e{-10, "result", true,
            base::Errorf("the result is {} bytes, over the {} the request allows", st.st_size, req.MaxBytes)};
    return base::Fail(e.ToError());
  }
  // copyFile: a new file, removed again when the copy fails.
  int out = ::open(req.Out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return base::Fail(Failure(-1, "io", base::ErrnoError("open", req.Out, errno)));
  base::Status copied = copyFd(src->get(), out, req.Out, nullptr);
  if (::close(out) != 0 && copied) copied = base::Fail(base::ErrnoError("close", req.Out, errno));
  if (!copied) {
    ::unlink(req.Out.c_str());
    return base::Fail(Failure(-1, "io", copied.error()));
  }
  jobResult r;
  r.bytes = st.st_size;
  r.pages = pages;
  r.ms = std::move(ms);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<engine>> openEngine(const base::Context& ctx, const ChildConfig& cfg) {
  auto e = std::make_unique<officeEngine>();
  if (auto st = e->open(ctx, cfg); !st) {
    e->close(ctx);
    return base::Fail(st.error());
  }
  return std::unique_ptr<engine>(std::move(e));
}

}  // namespace tavmo::officeengine
