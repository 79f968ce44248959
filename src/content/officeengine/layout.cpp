// The page layout workers (layout.h) and the package tree's mount.
#include "content/officeengine/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sigpipe.h"
#include "base/strings.h"
#include "base/time.h"
#include "content/officeengine/protocol.h"
#include "lib/json/json.h"
#include "lib/json/text.h"

namespace tavmo::officeengine {

namespace {

constexpr int kJobsPerWorker = 20;
constexpr uint64_t kWorkerMemory = uint64_t{1610612736};  // 1.5 GiB
constexpr size_t kMaxLayoutLine = 1 << 20;
constexpr auto kEndGrace = std::chrono::seconds(2);
constexpr auto kExitWait = std::chrono::seconds(1);

// The package tree under the WASI layer's paths ("" is the root).
class zipTreeMount final : public wasi::Tree {
 public:
  explicit zipTreeMount(std::shared_ptr<const zipTree> t) : t_(std::move(t)) {}

  base::Result<Entry> Stat(std::string_view path) override {
    treeInfo info = TRY(t_->Stat(treePath(path)));
    return entryOf(info);
  }

  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    auto f = TRY(t_->Open(treePath(path)));
    auto* d = dynamic_cast<dirFile*>(f.get());
    if (d == nullptr) return base::Fail(base::Error(kErrNotExist));
    std::vector<treeInfo> list = TRY(d->ReadDir(0));
    std::vector<Entry> out;
    out.reserve(list.size());
    for (const treeInfo& i : list) out.push_back(entryOf(i));
    return out;
  }

  base::Result<std::unique_ptr<File>> Open(std::string_view path) override {
    auto f = TRY(t_->Open(treePath(path)));
    auto* m = dynamic_cast<memFile*>(f.get());
    if (m == nullptr) return base::Fail(base::Error(kErrIsDir));
    f.release();
    return std::unique_ptr<File>(new fileOf(std::unique_ptr<memFile>(m)));
  }

 private:
  class fileOf final : public File {
   public:
    explicit fileOf(std::unique_ptr<memFile> f) : f_(std::move(f)) {}
    base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
      return f_->ReadAt(buf, n, static_cast<int64_t>(off));
    }

   private:
    std::unique_ptr<memFile> f_;
  };

  static std::string treePath(std::string_view p) { return p.empty() ? std::string(".") : std::string(p); }
  static Entry entryOf(const treeInfo& i) {
    return Entry{i.name, i.dir, static_cast<uint64_t>(i.size), i.dir ? 0 : base::UnixNanos(i.mod)};
  }

  std::shared_ptr<const zipTree> t_;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Status writeAll(int fd, std::string_view data) {
  base::PipeSignalBlock block;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", "the worker's input", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The job line, or a failure when a text is not UTF-8 or the parameters
// are not JSON.
base::Result<std::string> layoutJobLine(std::string_view in, std::string_view out, std::string_view fonts,
                                        std::string_view mode, std::string_view params) {
  // Written again compactly, in their order: one line whatever their spacing.
  std::string raw = "null";
  if (!params.empty()) {
    auto p = json::ParseOrdered(params);
    if (!p) return base::Fail(base::Error("the parameters are not JSON"));
    raw = json::Dump(*p);
  }
  std::string line = "{";
  bool ok = json::AppendKey(line, "in") && json::AppendString(line, in) && json::AppendKey(line, "out") &&
            json::AppendString(line, out);
  if (ok && !fonts.empty()) ok = json::AppendKey(line, "fonts") && json::AppendString(line, fonts);
  ok = ok && json::AppendKey(line, "mode") && json::AppendString(line, mode) && json::AppendKey(line, "json");
  if (!ok) return base::Fail(base::Error("a path of the job is not UTF-8"));
  line += raw;
  line += '}';
  return line;
}

}  // namespace

std::shared_ptr<wasi::Tree> treeMount(std::shared_ptr<const zipTree> tree) {
  return std::make_shared<zipTreeMount>(std::move(tree));
}

std::string cleanName(std::string_view text) {
  std::string out;
  for (char c : base::ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
    if (out.size() == 16) break;
  }
  return out.empty() ? "failed" : out;
}

// --- worker -------------------------------------------------------------

worker::~worker() { close(); }

uint64_t worker::memoryBytes() const { return inst_ ? inst_->Memory().size() : 0; }

base::Status worker::readLine(std::string* line) {
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return base::Ok();
    }
    if (buf_.size() > kMaxLayoutLine)
      return base::Fail(base::Errorf("the worker's line is longer than {} bytes", kMaxLayoutLine));
    char chunk[64 << 10];
    ssize_t n = ::read(outF_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", "the worker's output", errno));
    if (n == 0) return base::Fail(base::Error("the worker's output ended"));
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<layoutAnswer> worker::run(std::string_view in, std::string_view out, std::string_view fonts,
                                       std::string_view mode, std::string_view params, bool* fit) {
  *fit = true;
  auto job = layoutJobLine(in, out, fonts, mode, params);
  if (!job) return base::Fail(Failure(-1, "layout-request", job.error()));
  std::string line = std::move(*job) + "\n";
  ++jobs_;
  if (auto w = writeAll(in_, line); !w) {
    *fit = false;
    return base::Fail(Failure(-3, "layout-crash", w.error()));
  }
  std::string reply;
  if (auto r = readLine(&reply); !r) {
    *fit = false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kExitWait, [this] { return exited_; });
    if (exited_ && exitErr_) return base::Fail(Failure(-3, "layout-crash", *exitErr_));
    return base::Fail(Failure(-3, "layout-crash", r.error()));
  }
  auto j = json::Parse(reply);
  if (!j || !j->is_object()) {
    *fit = false;
    return base::Fail(Failure(-3, "layout-crash", base::Errorf("the worker answered {}", base::Quote(reply))));
  }
  layoutAnswer a;
  a.ok = json::GetOptional<bool>(*j, "ok").value_or(std::nullopt).value_or(false);
  a.stage = json::GetOptional<std::string>(*j, "stage").value_or(std::nullopt).value_or("");
  a.error = json::GetOptional<std::string>(*j, "error").value_or(std::nullopt).value_or("");
  a.pages = json::GetOptional<int>(*j, "pages").value_or(std::nullopt).value_or(0);
  if (a.ok) return a;
  if (base::ToLower(a.error).find("out of memory") != std::string::npos) {
    *fit = false;
    return base::Fail(Failure(-10, "memory", base::Error(a.error)));
  }
  return base::Fail(Failure(-3, "layout-" + cleanName(a.stage), base::Error(a.error)));
}

void worker::close() {
  if (closed_) return;
  closed_ = true;
  closeFd(in_);
  if (thread_.joinable()) {
    bool ended;
    {
      std::unique_lock lock(mu_);
      ended = cv_.wait_for(lock, kEndGrace, [this] { return exited_; });
    }
    if (!ended) {
      // It ignores the end of its input: interrupt it, and fail a write
      // of its that waits for a reader.
      if (stop_) stop_();
      closeFd(outF_);
    }
    thread_.join();
  }
  inst_.reset();
  host_.reset();
  closeFd(outF_);
  if (stop_) stop_();
}

// --- layoutEngine ---------------------------------------------------------

base::Result<std::unique_ptr<layoutEngine>> layoutEngine::newLayout(const base::Context& ctx, const runtimeConfig& rc,
                                                                    std::string_view bytes,
                                                                    std::shared_ptr<wasi::Tree> files,
                                                                    std::string work, std::string bytecode) {
  auto mod = compileModule(ctx, rc, bytes);
  if (!mod) return base::Fail(base::Wrap(mod.error(), "office engine: the layout does not compile"));
  auto e = std::unique_ptr<layoutEngine>(new layoutEngine());
  e->mod_ = std::move(*mod);
  e->rc_ = rc;
  e->files_ = std::move(files);
  e->work_ = std::move(work);
  e->bytecode_ = std::move(bytecode);
  return e;
}

layoutEngine::~layoutEngine() { close(); }

base::Result<std::unique_ptr<worker>> layoutEngine::start(const base::Context&, const std::string& kind) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(inPipe[0]);
    closeFd(inPipe[1]);
    return base::Fail(base::ErrnoError("pipe", "", e));
  }
  auto closeAll = [&] {
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]}) closeFd(*fd);
  };
  auto startFailure = [&kind](const base::Error& cause) {
    return base::Wrapf(cause, "office engine: a {} worker could not start", kind);
  };

  wasi::Config cfg;
  cfg.Args = {"layout-host", "/e/layout/worker.js", "/e", kind};
  cfg.Env = {std::string("LAYOUT_CACHE=") + (bytecode_.empty() ? "" : "/c")};
  cfg.Stdin = wasi::Stream::OfFd(inPipe[0]);
  cfg.Stdout = wasi::Stream::OfFd(outPipe[1]);
  cfg.Stderr = wasi::Stream::None();
  cfg.WallResolutionNs = 1000;
  cfg.MonotonicResolutionNs = 1;
  cfg.Preopens.push_back(wasi::Preopen{"/e", "", true, files_});
  cfg.Preopens.push_back(wasi::Preopen{"/j", work_, false, nullptr});
  if (!bytecode_.empty()) cfg.Preopens.push_back(wasi::Preopen{"/c", bytecode_, false, nullptr});
  auto host = wasi::Host::New(std::move(cfg));
  if (!host) {
    closeAll();
    return base::Fail(startFailure(host.error()));
  }
  wasi::Host* h = host->get();
  wasm::InstanceOptions opt;
  opt.MaxPages = rc_.pages;
  // Grown in place, as the converter's: a worker's memory may grow far.
  opt.ReserveMemory = true;
  opt.Imports = [h](std::string_view module, std::string_view name) -> wasm::HostFunction {
    return module == wasi::kModule ? h->Function(name) : wasm::HostFunction();
  };
  auto inst = mod_->Instantiate(opt);
  if (!inst) {
    closeAll();
    return base::Fail(startFailure(inst.error()));
  }
  if (!(*inst)->HasFunction("_start")) {
    closeAll();
    return base::Fail(base::Error("office engine: layout-host.wasm has no _start (not a WASI command)"));
  }

  auto w = std::unique_ptr<worker>(new worker());
  w->kind_ = kind;
  w->host_ = std::move(*host);
  w->inst_ = std::move(*inst);
  w->in_ = inPipe[1];
  w->outF_ = outPipe[0];
  auto [runCtx, stop] = base::WithCancel(base::Background());
  w->runCtx_ = runCtx;
  w->stop_ = stop;
  w->host_->SetContext(&w->runCtx_);
  worker* raw = w.get();
  int inRead = inPipe[0], outWrite = outPipe[1];
  raw->thread_ = std::thread([raw, inRead, outWrite]() mutable {
    auto r = raw->inst_->Call(raw->runCtx_, "_start", {});
    std::optional<base::Error> err;
    std::optional<uint32_t> exit = raw->host_->ExitCode();
    if (exit && *exit != 0) {
      err = base::Errorf("the layout host ended with exit status {}", *exit);
    } else if (!r && !exit) {
      err = r.error();
    }
    // The instance's ends: its output reads as ended, its input as gone.
    closeFd(outWrite);
    closeFd(inRead);
    std::lock_guard lock(raw->mu_);
    raw->exitErr_ = std::move(err);
    raw->exited_ = true;
    raw->cv_.notify_all();
  });
  ++started_;

  std::string line;
  if (auto r = w->readLine(&line); !r) {
    base::Error cause = r.error();
    w->close();
    {
      std::lock_guard lock(w->mu_);
      if (w->exitErr_) cause = *w->exitErr_;
    }
    return base::Fail(base::Wrapf(cause, "office engine: the {} worker ended before it was ready", kind));
  }
  auto j = json::Parse(line);
  if (!j || !j->is_object()) {
    w->close();
    return base::Fail(base::Errorf("office engine: the {} worker ended before it was ready: it said {}", kind,
                                   base::Quote(line)));
  }
  bool ready = json::GetOptional<bool>(*j, "ready").value_or(std::nullopt).value_or(false);
  if (!ready) {
    std::string why = json::GetOptional<std::string>(*j, "error").value_or(std::nullopt).value_or("");
    w->close();
    return base::Fail(base::Errorf("office engine: the {} scripts did not load: {}", kind, why));
  }
  return w;
}

base::Result<worker*> layoutEngine::workerFor(const base::Context& ctx, const std::string& kind) {
  if (auto it = workers_.find(kind); it != workers_.end()) return it->second.get();
  auto w = TRY(start(ctx, kind));
  worker* raw = w.get();
  workers_[kind] = std::move(w);
  return raw;
}

void layoutEngine::retire(worker* w, bool fit) {
  if (fit && w->jobs() < kJobsPerWorker && w->memoryBytes() < kWorkerMemory) return;
  auto it = workers_.find(w->kind());
  if (it != workers_.end() && it->second.get() == w) {
    std::unique_ptr<worker> gone = std::move(it->second);
    workers_.erase(it);
    gone->close();
    return;
  }
  w->close();
}

void layoutEngine::close() {
  for (auto& [kind, w] : workers_) w->close();
  workers_.clear();
  mod_.reset();
}

}  // namespace tavmo::officeengine
