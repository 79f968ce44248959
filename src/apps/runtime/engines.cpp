// The engine set and its runs (engines.h).
#include "apps/runtime/engines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"

#include "apps/runtime/hostfn_impl.h"
#include "lib/proc/proc.h"

namespace tavmo::runtime {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRefusedWords[] = {
    "file:",  "http:",     "https:", "ftp:",  "pipe:",  "tcp:",   "udp:",
    "rtsp:",  "rtmp:",     "concat:", "subfile:", "data:", "-safe", "-protocol_whitelist",
    "-dnosafer", "-dnosafer=", "--infilter", "-shell", "%pipe%", "-sdevice=pipe"};
// ImageMagick coders that read scripts or other files by name, refused
// as a prefix of any argument.
constexpr std::string_view kRefusedCoders[] = {"msl:", "mvg:", "text:", "ephemeral:", "url:", "label:@", "caption:@"};

constexpr std::string_view kPopplerTools[] = {"pdftoppm", "pdftotext", "pdfinfo", "pdftocairo", "pdfseparate",
                                              "pdfunite"};

// ImageMagick's policy for engine runs: no script or network coders, no
// file lists, no delegates (external programs), bounded resources.
constexpr std::string_view kMagickPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="coder" rights="none" pattern="{MSL,MVG,TEXT,URL,HTTP,HTTPS,FTP,EPHEMERAL,SHOW,WIN,X,PLT}" />
  <policy domain="path" rights="none" pattern="@*" />
  <policy domain="delegate" rights="none" pattern="*" />
  <policy domain="resource" name="memory" value="512MiB" />
  <policy domain="resource" name="map" value="1GiB" />
  <policy domain="resource" name="disk" value="2GiB" />
  <policy domain="resource" name="area" value="256MP" />
  <policy domain="resource" name="width" value="32KP" />
  <policy domain="resource" name="height" value="32KP" />
</policymap>
)";

base::Error invalid(std::string_view message) { return HostErr(kInvalid, message); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Creates dst (which must not exist, 0600) holding the bytes of src.
base::Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error(fmt::format("open {}: {}", src, std::strerror(errno))));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Fail(base::Error(fmt::format("create {}: {}", fs::path(dst).filename().string(), std::strerror(e))));
  }
  std::string buf(1 << 20, '\0');
  std::optional<base::Error> err;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error(fmt::format("read: {}", std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::Error(fmt::format("write: {}", std::strerror(errno)));
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = base::Error(fmt::format("close: {}", std::strerror(errno)));
  if (err) return base::Fail(*err);
  return base::Ok();
}

// Removes a run's folders on every way out.
struct removeAtEnd {
  std::vector<std::string> dirs;
  ~removeAtEnd() {
    for (const auto& d : dirs) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
};

base::Result<std::vector<std::string>> textList(const nlohmann::json& in, const char* key) {
  std::vector<std::string> out;
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(invalid("bad json"));
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Fail(invalid("bad json"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string QuotedArg(std::string_view arg) {
  if (arg.size() <= 40) return std::string(arg);
  return std::string(arg.substr(0, 40)) + "…";
}

base::Status CheckEngineArg(std::string_view arg) {
  if (arg.size() > 4096) return base::Fail(invalid("argument too long"));
  if (arg.find('/') != std::string_view::npos || arg.find('\\') != std::string_view::npos ||
      arg.find('\0') != std::string_view::npos || arg.find("..") != std::string_view::npos)
    return base::Fail(invalid("argument may not contain path separators or '..': " + QuotedArg(arg)));
  if (arg.starts_with("@")) return base::Fail(invalid("argument may not read a file list: " + QuotedArg(arg)));
  if (arg.starts_with("|")) return base::Fail(invalid("argument may not start a shell pipe: " + QuotedArg(arg)));
  const std::string low = lower(arg);
  for (std::string_view w : kRefusedWords) {
    if (low.starts_with(w) || low.find("=" + std::string(w)) != std::string::npos)
      return base::Fail(invalid("argument not allowed: " + QuotedArg(arg)));
  }
  for (std::string_view w : kRefusedCoders) {
    if (low.starts_with(w)) return base::Fail(invalid("argument not allowed: " + QuotedArg(arg)));
  }
  return base::Ok();
}

base::Duration EngineBudget(int64_t timeout_s, std::optional<base::Time> deadline, base::Time now) {
  base::Duration budget = timeout_s <= 0 ? base::seconds(120) : base::seconds(std::min<int64_t>(timeout_s, 900));
  if (deadline) budget = std::min<base::Duration>(budget, *deadline - now);
  return budget;
}

void TailBuffer::Write(std::string_view bytes) {
  if (bytes.size() >= max_) {
    buf_.assign(bytes.substr(bytes.size() - max_));
    return;
  }
  buf_.append(bytes);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string TailBuffer::Text() const {
  std::string_view s = buf_;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::shared_ptr<EngineSet> EngineSet::Probe() { return std::make_shared<EngineSet>(enginebin::Probe()); }

EngineSet::EngineSet(enginebin::Set bins) : bins_(std::move(bins)) {}

void EngineSet::SetOffice(std::shared_ptr<OfficeConverter> office) {
  std::lock_guard lock(mu_);
  office_ = std::move(office);
}

std::shared_ptr<OfficeConverter> EngineSet::Office() const {
  std::lock_guard lock(mu_);
  return office_;
}

bool EngineSet::Available(const base::Context& ctx, std::string_view name) const {
  const std::string canonical = enginebin::Canonical(name);
  if (canonical == "office") {
    auto office = Office();
    return office && office->Ready(ctx);
  }
  return bins_.Paths.contains(name);
}

std::map<std::string, bool> EngineSet::AvailableAll(const base::Context& ctx) const {
  std::map<std::string, bool> out;
  for (const auto& name : enginebin::Names()) out[name] = Available(ctx, name);
  return out;
}

struct EngineSet::request {
  std::string Engine;
  std::vector<std::string> Args;
  std::vector<std::pair<std::string, std::string>> Inputs;  // name, ref
  std::vector<std::string> Outputs;
  int64_t TimeoutS = 0;
};

base::Result<appclock::Value> EngineSet::Run(const base::Context& ctx, Scope& scope, std::string_view input) {
  auto in = TRY(DecodeInput(input));
  request req;
  req.Engine = TRY(TextField(in, "engine"));
  req.Args = TRY(textList(in, "args"));
  req.Outputs = TRY(textList(in, "outputs"));
  req.TimeoutS = TRY(IntField(in, "timeout_s"));
  if (auto it = in.find("inputs"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(invalid("bad json"));
    for (const auto& [name, ref] : it->items()) {
      if (!ref.is_string()) return base::Fail(invalid("bad json"));
      req.Inputs.emplace_back(name, ref.get<std::string>());
    }
  }

  if (req.Args.size() > kMaxEngineArgs) return base::Fail(invalid("too many arguments"));
  for (const auto& a : req.Args) TRY(CheckEngineArg(a));

  const bool office = enginebin::Canonical(req.Engine) == "office";
  officecmd::Command cmd;
  std::string exe;
  std::vector<std::string> args = req.Args;
  if (office) {
    cmd = TRY(ParseOfficeArgs(req.Args));
    if (!Available(ctx, req.Engine)) return base::Fail(HostErr(kUnavailable, OfficeUnavailableMessage(ctx, req.Engine)));
  } else {
    exe = bins_.Path(req.Engine);
    if (exe.empty() || !bins_.Paths.contains(req.Engine))
      return base::Fail(HostErr(kUnavailable, "engine " + req.Engine + " is not installed on this host"));
    if (req.Engine == "poppler" && !args.empty() &&
        std::find(std::begin(kPopplerTools), std::end(kPopplerTools), args[0]) != std::end(kPopplerTools)) {
      std::string tool = enginebin::OnPath(args[0]);
      if (!tool.empty()) {
        exe = tool;
        args.erase(args.begin());
      }
    }
  }

  const int64_t number = scope.NextRun();
  const std::string spool = scope.Dir();
  if (spool.empty()) return base::Fail(HostErr(kInternal, "run dir: the call has ended"));
  const std::string dir = (fs::path(spool) / fmt::format("run-{}", number)).string();
  if (::mkdir(dir.c_str(), 0700) != 0)
    return base::Fail(HostErr(kInternal, fmt::format("run dir: {}", std::strerror(errno))));
  removeAtEnd cleanup{{dir}};

  std::vector<std::string> names;
  for (const auto& [name, ref] : req.Inputs) {
    std::string safe = SafeName(name);
    if (safe.empty()) return base::Fail(invalid("bad input name"));
    std::string src = TRY(scope.Spool(ctx, ref));
    auto copied = copyFile(src, (fs::path(dir) / safe).string());
    if (!copied) return base::Fail(HostErr(kInternal, "stage input: " + copied.error().message()));
    names.push_back(safe);
  }

  std::string policy;
  if (req.Engine == "imagemagick") {
    policy = dir + ".magick";
    if (::mkdir(policy.c_str(), 0700) != 0)
      return base::Fail(HostErr(kInternal, fmt::format("run dir: {}", std::strerror(errno))));
    cleanup.dirs.push_back(policy);
    std::ofstream(fs::path(policy) / "policy.xml") << kMagickPolicy;
  }

  const base::Duration budget = EngineBudget(req.TimeoutS, ctx.Deadline(), base::Now());
  if (budget <= base::Duration::zero()) return base::Fail(HostErr("timeout", "no time left in this job"));
  auto [rctx, cancel] = base::WithTimeout(ctx, budget);
  struct cancelAtEnd {
    base::CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } canceller{cancel};

  EngineResult res;
  const base::Time started = base::Now();
  if (office) {
    auto ran = runOffice(rctx, scope, req.Engine, dir, cmd, names, res);
    res.DurationMS = std::chrono::duration_cast<base::milliseconds>(base::Now() - started).count();
    if (!ran) return base::Fail(ran.error());
  } else {
    TRY(runBinary(rctx, req.Engine, exe, std::move(args), dir, policy, scope.limits().MaxOutputBytes, res));
  }
  TRY(collect(scope, req, dir, names, res));

  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& [ref, name] : res.Outputs) outputs.push_back({{"ref", ref}, {"name", name}});
  return appclock::Value{nlohmann::json{{"exit", res.Exit},
                                        {"stdout_tail", res.StdoutTail},
                                        {"stderr_tail", res.StderrTail},
                                        {"outputs", std::move(outputs)},
                                        {"duration_ms", res.DurationMS}}};
}

base::Status EngineSet::runBinary(const base::Context& ctx, const std::string& engine, const std::string& exe,
                                  std::vector<std::string> args, const std::string& dir, const std::string& policy,
                                  int64_t maxFile, EngineResult& res) {
  std::vector<std::string> argv{exe};
  if (engine == "ghostscript") argv.insert(argv.end(), {"-dSAFER", "-dBATCH", "-dNOPAUSE"});
  if (engine == "ffmpeg") argv.insert(argv.end(), {"-nostdin", "-protocol_whitelist", "file,pipe"});
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));

  proc::Command c;
  c.Argv = std::move(argv);
  c.Env = {"PATH=/usr/bin:/bin",
           "HOME=" + dir,
           "TMPDIR=" + dir,
           "TMP=" + dir,
           "TEMP=" + dir,
           "XDG_CACHE_HOME=" + dir + "/.cache",
           "XDG_CONFIG_HOME=" + dir + "/.config",
           "XDG_DATA_HOME=" + dir + "/.data",
           "LANG=C.UTF-8",
           "LC_ALL=C.UTF-8"};
  if (!policy.empty()) c.Env.push_back("MAGICK_CONFIGURE_PATH=" + policy);
  c.Dir = dir;
  // One byte past the per-file limit, so a file cut there is seen as too
  // large rather than kept short.
  if (maxFile > 0) c.MaxFileBytes = maxFile + 1;
  c.MaxResidentBytes = kEngineMaxResident;
  c.KillGroupAtExit = true;
  c.PipeGrace = base::seconds(5);
  TailBuffer out, err;
  c.OnStdout = [&out](std::string_view b) {
    out.Write(b);
    return true;
  };
  c.OnStderr = [&err](std::string_view b) {
    err.Write(b);
    return true;
  };

  const base::Time started = base::Now();
  proc::Outcome o = proc::Run(ctx, c);
  res.StdoutTail = out.Text();
  res.StderrTail = err.Text();
  res.DurationMS = std::chrono::duration_cast<base::milliseconds>(base::Now() - started).count();
  if (ctx.Done()) return base::Fail(HostErr("timeout", engine + " exceeded its time budget"));
  if (o.Err) {
    if (base::Is(*o.Err, proc::kErrMemory))
      return base::Fail(HostErr(kTooLarge, engine + " used more memory than an engine may"));
    return base::Fail(HostErr(kUnavailable, engine + ": " + o.Err->message()));
  }
  res.Exit = o.Signal != 0 ? -1 : o.ExitCode;
  return base::Ok();
}

base::Status EngineSet::collect(Scope& scope, const request& req, const std::string& dir,
                                const std::vector<std::string>& inputs, EngineResult& res) {
  std::set<std::string> wanted;
  for (const auto& o : req.Outputs) {
    std::string safe = SafeName(o);
    if (!safe.empty()) wanted.insert(safe);
  }
  const std::set<std::string> staged(inputs.begin(), inputs.end());
  std::vector<std::pair<std::string, int64_t>> kept;
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  std::sort(entries.begin(), entries.end());
  const int64_t limit = scope.limits().MaxOutputBytes;
  for (const auto& name : entries) {
    if (name.starts_with(".") || staged.contains(name)) continue;
    if (!wanted.empty() && !wanted.contains(name)) continue;
    struct stat st {};
    if (::lstat((fs::path(dir) / name).c_str(), &st) != 0) continue;
    // Folders are skipped, and so are links, symbolic or hard, which could
    // hand the call a file from outside the run.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    if (limit > 0 && st.st_size > limit) return base::Fail(HostErr(kTooLarge, name + " exceeds the per-file limit"));
    if (kept.size() < kMaxEngineOutputs) kept.emplace_back(name, st.st_size);
  }
  // The results leave the run folder (removed with its inputs when the run
  // ends) for the call's spool folder.
  const std::string spool = scope.Dir();
  const std::string run = fs::path(dir).filename().string();
  for (const auto& [name, size] : kept) {
    const std::string to = (fs::path(spool) / (run + "-" + name)).string();
    if (::rename((fs::path(dir) / name).c_str(), to.c_str()) != 0)
      return base::Fail(HostErr(kInternal, fmt::format("collect {}: {}", name, std::strerror(errno))));
    res.Outputs.emplace_back(scope.AddArtefact(name, to, size), name);
  }
  if (scope.App().Log)
    scope.App().Log->Add("debug", fmt::format("engine {} exit {} in {}ms", req.Engine, res.Exit, res.DurationMS));
  return base::Ok();
}

}  // namespace tavmo::runtime
