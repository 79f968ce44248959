// Creating archives through 7-Zip: one run for zip, 7z and tar, two runs
// joined by a pipe for compressed tars, progress read from 7-Zip's output.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/archivecli/archivecli.h"
#include "content/archivecli/sevenzip.h"

namespace tavmo::archivecli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPiece = 64 << 10;

std::string compressedTarCodec(std::string_view f) {
  if (f == "tar.gz") return "gz";
  if (f == "tar.xz") return "xz";
  if (f == "tar.bz2") return "bz2";
  return "";
}

// Splits 7-Zip's output at backspaces, carriage returns and line feeds and
// passes rising percentages on.
class progressScanner {
 public:
  explicit progressScanner(std::function<void(int)> report) : report_(std::move(report)) {}
  bool feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\b' || c == '\r' || c == '\n') {
        piece();
        continue;
      }
      cur_.push_back(c);
      if (cur_.size() > kMaxPiece) {
        failed_ = true;
        return false;
      }
    }
    return true;
  }
  void end() {
    if (!cur_.empty()) piece();
  }
  bool failed() const { return failed_; }

 private:
  void piece() {
    if (auto p = parseSevenZipProgress(cur_); p && report_ && *p > last_) {
      last_ = *p;
      report_(*p);
    }
    cur_.clear();
  }
  std::function<void(int)> report_;
  std::string cur_;
  int last_ = -1;
  bool failed_ = false;
};

// Passes on only values above the last one, from any thread.
class monotonicProgress {
 public:
  explicit monotonicProgress(std::function<void(int)> fn) : fn_(std::move(fn)) {}
  void operator()(int p) {
    std::lock_guard lock(mu_);
    if (p <= last_) return;
    last_ = p;
    if (fn_) fn_(p);
  }

 private:
  std::mutex mu_;
  int last_ = -1;
  std::function<void(int)> fn_;
};

base::Error contextError(const base::Context& ctx) {
  auto e = ctx.Err();
  return e ? base::Error(base::kErrCanceled) : e.error();
}

// Special files would stall 7-Zip (a pipe blocks its read) and never belong
// in an archive; links are stored as links, never followed.
base::Status refuseSpecialFiles(const std::string& source) {
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) return base::Fail(base::Errorf("walk {}: {}", source, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::Errorf("walk {}: {}", source, ec.message()));
    auto t = it->symlink_status(ec).type();
    if (ec) return base::Fail(base::Errorf("stat {}: {}", it->path().string(), ec.message()));
    if (t != fs::file_type::regular && t != fs::file_type::directory && t != fs::file_type::symlink) {
      return base::Fail(Wrapped(ErrUnsupportedFormat, "source folder holds a special file"));
    }
  }
  return base::Ok();
}

}  // namespace

std::optional<int> parseSevenZipProgress(std::string_view piece) {
  size_t pct = piece.find('%');
  if (pct == std::string_view::npos || pct == 0) return std::nullopt;
  size_t start = pct;
  while (start > 0 && piece[start - 1] >= '0' && piece[start - 1] <= '9') --start;
  if (start == pct || pct - start > 3) return std::nullopt;
  int v = std::stoi(std::string(piece.substr(start, pct - start)));
  if (v > 100) return std::nullopt;
  return v;
}

std::vector<std::string> sevenZipCreateArgs(const std::string& archive, const std::string& format,
                                            const CreateOptions& opt, const std::vector<std::string>& members) {
  std::vector<std::string> a{"a", "-y", "-bd", "-t" + format, "-snl"};
  if (format != "tar") a.push_back(fmt::format("-mx={}", opt.Compression));
  if (format == "7z") {
    if (opt.Solid) a.push_back(*opt.Solid ? "-ms=on" : "-ms=off");
    if (opt.DictionarySizeMiB > 0) a.push_back(fmt::format("-md={}m", opt.DictionarySizeMiB));
  }
  if (!opt.Password.empty()) {
    a.push_back("-p");
    if (format == "7z" && opt.EncryptNames) a.push_back("-mhe=on");
    if (format == "zip") a.push_back("-mem=AES256");
  }
  a.push_back(archive);
  if (members.empty()) {
    a.push_back(".");
  } else {
    a.insert(a.end(), members.begin(), members.end());
  }
  return a;
}

base::Status Service::Create(const base::Context& ctx, const std::string& source, const std::string& archive,
                             const CreateOptions& in) {
  std::string format = CanonicalFormat(in.Format);
  if (!IsCreateFormat(format)) return base::Fail(ErrUnsupportedFormat);
  if (format != "zip" && format != "7z" &&
      (!in.Password.empty() || in.EncryptNames || in.Solid || in.DictionarySizeMiB != 0)) {
    return base::Fail(ErrUnsupportedFormat);
  }
  TRY(CheckPassword(in.Password, format));
  std::string bin = TRY(sevenZipReady(ctx, format));
  CreateOptions opt = in;
  if (opt.Compression < 0 || opt.Compression > 9) opt.Compression = 5;
  TRY(refuseSpecialFiles(source));
  auto [tctx, cancel] = timeoutContext(ctx);
  if (std::string codec = compressedTarCodec(format); !codec.empty()) {
    auto st = runSevenZipTarStream(tctx, bin, source, archive, codec, opt);
    cancel();
    if (!st) {
      std::error_code ec;
      fs::remove(archive, ec);
    }
    return st;
  }
  std::vector<std::string> args = sevenZipCreateArgs(archive, format, opt, {});
  runOptions ro;
  ro.dir = source;
  if (!opt.Progress) {
    sevenZipRun r = runSevenZip(tctx, bin, std::move(args), opt.Password, ro);
    bool ended = tctx.Done();
    base::Error ce = contextError(tctx);
    cancel();
    if (ended) return base::Fail(ce);
    if (r.err) return base::Fail(classify(r.out.text(), *r.err));
    return base::Ok();
  }
  // With progress: percentages on standard output, ordinary messages off,
  // errors on standard output as well.
  std::vector<std::string> withProgress;
  for (auto& a : args) {
    if (a == "-bd") {
      withProgress.insert(withProgress.end(), {"-bsp1", "-bso0", "-bse1"});
    } else {
      withProgress.push_back(std::move(a));
    }
  }
  progressScanner scan(opt.Progress);
  ro.onStdout = [&](std::string_view piece) { return scan.feed(piece); };
  sevenZipRun r = runSevenZip(tctx, bin, std::move(withProgress), opt.Password, ro);
  scan.end();
  bool ended = tctx.Done();
  base::Error ce = contextError(tctx);
  cancel();
  if (ended) return base::Fail(ce);
  if (scan.failed()) return base::Fail("archive provider: an output line of 7-Zip is too long");
  if (r.err) return base::Fail(classify(r.out.text(), *r.err));
  return base::Ok();
}

std::vector<std::string> sevenZipCompressorStreamArgs(const std::string& archive, const std::string& codec, int level,
                                                      const std::string& inner) {
  std::string type = codec == "gz" ? "gzip" : codec == "bz2" ? "bzip2" : "xz";
  return {"a", "-y", "-t" + type, fmt::format("-mx={}", level), "-si" + inner, "-bso2", "-bse2", "-bsp2", "--",
          archive};
}

base::Status Service::runSevenZipTarStream(const base::Context& ctx, const std::string& bin, const std::string& source,
                                           const std::string& archive, const std::string& codec,
                                           const CreateOptions& opt) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  std::string inner = fs::path(archive).filename().string();
  if (inner.ends_with("." + codec)) inner.resize(inner.size() - codec.size() - 1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  monotonicProgress mono(opt.Progress);
  auto scaled = [&](int p) { mono(p * 95 / 100); };
  progressScanner tarScan(scaled), compScan(scaled);

  runOptions compOpt;
  compOpt.stdinFd = fds[0];
  compOpt.onStderr = [&](std::string_view p) { return compScan.feed(p); };
  runOptions tarOpt;
  tarOpt.dir = source;
  tarOpt.stdoutFd = fds[1];
  tarOpt.onStderr = [&](std::string_view p) { return tarScan.feed(p); };

  // Whichever ends first with an error cancels the other.
  sevenZipRun comp, tar;
  std::mutex mu;
  std::vector<std::string> order;
  auto post = [&](const char* stage, const sevenZipRun& r) {
    std::lock_guard lock(mu);
    order.push_back(stage);
    if (r.err) cancel();
  };
  std::thread compressor([&] {
    comp = runSevenZip(cctx, bin, sevenZipCompressorStreamArgs(archive, codec, opt.Compression, inner), "", compOpt);
    post("compression", comp);
  });
  tar = runSevenZip(cctx, bin, {"a", "-y", "-ttar", "-snl", "-so", "-an", "-bso2", "-bse2", "-bsp2", "--", "."}, "",
                    tarOpt);
  post("tar", tar);
  compressor.join();
  tarScan.end();
  compScan.end();
  bool ended = ctx.Done();
  base::Error ce = contextError(ctx);
  cancel();
  if (ended) return base::Fail(ce);
  if (tarScan.failed() || compScan.failed()) return base::Fail("archive provider: an output line of 7-Zip is too long");
  for (const auto& stage : order) {
    const sevenZipRun& r = stage == "tar" ? tar : comp;
    if (r.err && !(stage == "tar" && comp.err && base::Is(*r.err, base::kErrCanceled))) {
      return base::Fail(classify(r.out.text(), *r.err));
    }
  }
  mono(100);
  return base::Ok();
}

}  // namespace tavmo::archivecli
