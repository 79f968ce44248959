// The translating back end (translate.h): wabt's C writer (wabt_c.cpp),
// the units (csplit.cpp), the system's compiler through lib/proc, the
// cache folder and dlopen.
#include "lib/wasm/translate.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/cpus.h"
#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/proc/proc.h"
#include "lib/wasm/builtin.h"
#include "lib/wasm/csplit.h"
#include "lib/wasm/loaded.h"
#include "lib/wasm/rt_text.h"
#include "lib/wasm/wabt_c.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {

namespace {

namespace fs = std::filesystem;

// Changes whenever the C this file and csplit.cpp write changes shape.
constexpr std::string_view kFormat = "tavmo-wasm-translate 2";

base::Error compileError(std::string msg) {
  return base::Error(fmt::format("{}: {}", kErrCompile.message(), msg)).WithSentinel(kErrCompile);
}

// A loaded library: unmapped when the last module or instance of it goes.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle) dlclose(handle);
  }
};

// --- the compiler -----------------------------------------------------

// The compiler's absolute path: opt.Compiler itself when it has a slash,
// else the first executable of that name on the process's search path.
std::string findCompiler(const std::string& name) {
  auto usable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return usable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string cand = std::string(dir) + "/" + name;
      if (usable(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// What tells one build of the compiler from another without running it:
// the file the name resolves to, and that file's identity and times.
std::string compilerStamp(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) real = path;
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return {};
  return fmt::format("{} {} {} {} {}.{}", real.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

std::vector<std::string> childEnv(const std::string& compiler, const std::string& tmp) {
  std::string dir = fs::path(compiler).parent_path().string();
  std::string path = "PATH=";
  if (!dir.empty() && dir != "/usr/bin" && dir != "/bin") path += dir + ":";
  path += "/usr/bin:/bin";
  return {path, "LC_ALL=C", "TMPDIR=" + (tmp.empty() ? std::string("/tmp") : tmp)};
}

std::mutex compilerMu;
// stamp -> first line of --version, for this process.
std::map<std::string, std::string>& compilerVersions() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

std::string firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(base::TrimSpace(s.substr(0, nl)));
}

// The first line of `cc --version`, remembered for the process and, with a
// usable cache folder, in its .compiler file so that later processes do not
// run the compiler only to ask.
base::Result<std::string> compilerVersion(const base::Context& ctx, const std::string& compiler,
                                          const std::string& cacheDir) {
  std::string stamp = compilerStamp(compiler);
  // Held while asking, so that loads side by side ask once.
  std::lock_guard lock(compilerMu);
  if (auto it = compilerVersions().find(stamp); it != compilerVersions().end()) return it->second;
  fs::path idFile = cacheDir.empty() ? fs::path() : fs::path(cacheDir) / ".compiler";
  if (!idFile.empty()) {
    auto text = base::ReadFile(idFile);
    if (text) {
      size_t nl = text->find('\n');
      if (nl != std::string::npos && std::string_view(*text).substr(0, nl) == stamp) {
        std::string version = firstLine(std::string_view(*text).substr(nl + 1));
        if (!version.empty()) return compilerVersions()[stamp] = version;
      }
    }
  }
  proc::Command cmd;
  cmd.Argv = {compiler, "--version"};
  cmd.Env = childEnv(compiler, "");
  auto [vctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  proc::Outcome out = proc::Run(vctx, cmd);
  cancel();
  if (out.Err) {
    if (base::Is(*out.Err, proc::kErrNotFound)) return base::Fail(kErrNoCompiler);
    return base::Fail(compileError(fmt::format("{} --version: {}", compiler, out.Err->message())));
  }
  std::string version = firstLine(out.Stdout);
  if (out.ExitCode != 0 || version.empty())
    return base::Fail(compileError(fmt::format("{} --version answered nothing usable", compiler)));
  compilerVersions()[stamp] = version;
  if (!idFile.empty()) (void)base::WriteFileAtomic(idFile, stamp + "\n" + version + "\n", 0600);
  return version;
}

// --- the cache folder -------------------------------------------------

// Makes the folder (0700, with its parents) and answers an empty text when
// it may hold code this process loads, else the sentence why not.
std::string checkCacheDir(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    // Each missing folder on the way is made 0700.
    fs::path made;
    for (const fs::path& part : fs::path(dir)) {
      made /= part;
      if (made.string() == "/" || part.empty()) continue;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return fmt::format("the cache folder {} cannot be made ({}): modules are compiled without it", dir,
                           std::strerror(errno));
    }
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return fmt::format("the cache folder {} cannot be read ({}): modules are compiled without it", dir,
                       std::strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return fmt::format("the cache folder {} is not a folder: modules are compiled without it", dir);
  if (st.st_uid != ::geteuid())
    return fmt::format("the cache folder {} belongs to another user: modules are compiled without it", dir);
  if ((st.st_mode & 022) != 0)
    return fmt::format(
        "the cache folder {} may be written by other users (mode {:o}): modules are compiled without it; "
        "make it 0700",
        dir, st.st_mode & 07777);
  return {};
}

// Whether a cached library may be loaded: a regular file of this user
// that nobody else may write.
bool trustedFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Temporary folders a killed build left behind (older than a day).
void sweepStale(const std::string& dir) {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".tmp-")) continue;
    auto t = fs::last_write_time(it->path(), ec);
    if (ec || now - t < std::chrono::hours(24)) continue;
    fs::remove_all(it->path(), ec);
  }
}

// --- loading ----------------------------------------------------------

struct Opened {
  std::shared_ptr<const Module> module;
  std::string error;  // when module is null
};

Opened openLibrary(const std::string& path, const std::string& key) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    return {nullptr, e ? e : "dlopen failed"};
  }
  auto lib = std::make_shared<Library>();
  lib->handle = h;
  auto* k = static_cast<const char*>(::dlsym(h, csplit::kKeySymbol));
  auto* desc = static_cast<const wasm_builtin_module*>(::dlsym(h, csplit::kModuleSymbol));
  if (k == nullptr || desc == nullptr) return {nullptr, "the library has no module descriptor"};
  if (key != k) return {nullptr, "the library was built for another module"};
  return {BuiltinOwned(*desc, lib), {}};
}

// --- building ---------------------------------------------------------

struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

base::Result<std::string> makeTempDir(const std::string& parent) {
  std::string tmpl = parent + "/.tmp-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp", parent, errno));
  return tmpl;
}

base::Status writeNew(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  base::Status st = base::WriteAllAt(fd, data, 0, path);
  ::close(fd);
  return st;
}

std::string compilerFailure(const proc::Outcome& out, const std::string& what, const TranslateOptions& opt) {
  if (out.Err) {
    if (base::Is(*out.Err, proc::kErrMemory))
      return fmt::format("{}: the compiler passed its memory limit of {} MiB", what, opt.MaxResidentBytes >> 20);
    if (base::Is(*out.Err, base::kErrDeadlineExceeded))
      return fmt::format("{}: the compiler took longer than {} s", what,
                         std::chrono::duration_cast<std::chrono::seconds>(opt.UnitTimeout).count());
    return fmt::format("{}: {}", what, out.Err->message());
  }
  std::string err(base::TrimSpace(out.Stderr));
  if (err.size() > 2000) err = err.substr(0, 2000) + "…";
  if (out.Signal != 0) return fmt::format("{}: the compiler was ended by signal {}", what, out.Signal);
  return fmt::format("{}: the compiler failed with exit code {}{}{}", what, out.ExitCode, err.empty() ? "" : ": ",
                     err);
}

// One run of the compiler in dir, under its time and memory limits.
proc::Outcome runCompiler(const base::Context& ctx, std::vector<std::string> argv, const std::string& dir,
                          const TranslateOptions& opt) {
  proc::Command cmd;
  cmd.Argv = std::move(argv);
  cmd.Env = childEnv(cmd.Argv[0], dir);
  cmd.Dir = dir;
  cmd.MaxResidentBytes = opt.MaxResidentBytes;
  cmd.OutputCap = 16 << 10;
  auto [rctx, cancel] = base::WithTimeout(ctx, opt.UnitTimeout);
  proc::Outcome out = proc::Run(rctx, cmd);
  cancel();
  return out;
}

// Writes the units into dir, compiles them side by side and links
// dir/module.so.
base::Status build(const base::Context& ctx, const csplit::Units& units, const std::string& dir,
                   const std::string& compiler, const std::vector<std::string>& flags, const TranslateOptions& opt) {
  TRY(writeNew(dir + "/wasm-rt.h", rttext::kRtHeader));
  TRY(writeNew(dir + "/builtin.h", rttext::kBuiltinHeader));
  for (const auto& [name, text] : units.files) TRY(writeNew(dir + "/" + name, text));

  auto [cctx, cancel] = base::WithCancel(ctx);
  // The first failure; the others are the runs it stopped.
  std::string failure;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    while (true) {
      size_t i = next++;
      if (i >= units.sources.size() || failed) return;
      const std::string& src = units.sources[i];
      std::vector<std::string> argv = {compiler};
      argv.insert(argv.end(), flags.begin(), flags.end());
      argv.insert(argv.end(), {"-I", dir, "-c", dir + "/" + src, "-o", dir + "/" + src + ".o"});
      proc::Outcome out = runCompiler(cctx, std::move(argv), dir, opt);
      if (out.Err || out.ExitCode != 0) {
        if (!failed.exchange(true)) {
          failure = compilerFailure(out, src, opt);
          cancel();
        }
      }
    }
  };
  int jobs = opt.Jobs > 0 ? opt.Jobs : std::max(1, base::UsableCpus() / 2);
  jobs = std::min<int>(jobs, static_cast<int>(units.sources.size()));
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  cancel();
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  if (failed) return base::Fail(compileError(failure));

  std::vector<std::string> link = {compiler, "-shared", "-Wl,-z,noexecstack", "-o", dir + "/module.so"};
  for (const std::string& src : units.sources) link.push_back(dir + "/" + src + ".o");
  link.push_back("-lm");
  proc::Outcome out = runCompiler(ctx, std::move(link), dir, opt);
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  if (out.Err || out.ExitCode != 0) return base::Fail(compileError(compilerFailure(out, "linking", opt)));
  if (::chmod((dir + "/module.so").c_str(), 0600) != 0)
    return base::Fail(base::ErrnoError("chmod", dir + "/module.so", errno));
  return {};
}

// --- the process's own registry -----------------------------------------

struct Registry {
  std::mutex mu;
  // Modules loaded from a cache folder, while someone holds them.
  std::map<std::string, std::weak_ptr<const Module>> loaded;
  // Modules compiled without a cache folder, for the process's life.
  std::map<std::string, std::shared_ptr<const Module>> kept;
  // One lock per key being built, so a module compiles once.
  std::map<std::string, std::shared_ptr<std::mutex>> building;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::shared_ptr<const Module> registered(const std::string& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.kept.find(key); it != r.kept.end()) return it->second;
  if (auto it = r.loaded.find(key); it != r.loaded.end()) {
    if (auto m = it->second.lock()) return m;
    r.loaded.erase(it);
  }
  return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<const Module>> Translate(const base::Context& ctx, std::string_view bytes,
                                                      const TranslateOptions& opt) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  auto notice = [&opt](std::string_view s) {
    if (opt.Notice) opt.Notice(s);
  };
  std::string cacheDir = opt.CacheDir;
  if (!cacheDir.empty()) {
    std::string why = checkCacheDir(cacheDir);
    if (!why.empty()) {
      notice(why);
      cacheDir.clear();
    }
  }
  std::string compiler = findCompiler(opt.Compiler);
  if (compiler.empty()) return base::Fail(kErrNoCompiler);
  auto version = compilerVersion(ctx, compiler, cacheDir);
  if (!version) return base::Fail(version.error());

  size_t units = opt.Units;
  if (units == 0) units = std::max<size_t>(1, (bytes.size() + opt.UnitBytes - 1) / std::max<size_t>(1, opt.UnitBytes));
  std::vector<std::string> flags = {opt.Opt, "-fPIC", "-fvisibility=hidden", "-ftls-model=initial-exec", "-w"};
  std::string keyText = fmt::format("{}\n{}\nwabt {}\n{}\n{}\nunits {}\nrt {}\n", kFormat, crypto::Sha256Hex(bytes),
                                    glue::WabtVersion(), *version, base::Join(flags, " "), units,
                                    crypto::Sha256Hex(std::string(rttext::kRtHeader) + rttext::kBuiltinHeader));
  const std::string key = crypto::Sha256Hex(keyText);

  if (auto m = registered(key)) return m;
  std::shared_ptr<std::mutex> keyLock;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto& slot = r.building[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    keyLock = slot;
  }
  std::lock_guard building(*keyLock);
  struct Unmark {
    const std::string& key;
    ~Unmark() {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      r.building.erase(key);
    }
  } unmark{key};
  auto done = [&key](std::shared_ptr<const Module> m, bool keep) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (keep) {
      r.kept[key] = m;
    } else {
      r.loaded[key] = m;
    }
    return m;
  };
  if (auto m = registered(key)) return m;

  const std::string cached = cacheDir.empty() ? std::string() : cacheDir + "/" + key + ".so";
  if (!cached.empty()) {
    if (trustedFile(cached)) {
      Opened o = openLibrary(cached, key);
      if (o.module) return done(o.module, false);
      notice(fmt::format("the cached module {} does not load ({}): it is compiled again", cached, o.error));
    }
    std::error_code ec;
    fs::remove(cached, ec);
  }

  glue::CModule cm;
  glue::TranslateOutcome t = glue::TranslateToC(bytes, &cm);
  switch (t.status) {
    case glue::TranslateStatus::Ok:
      break;
    case glue::TranslateStatus::Invalid:
      return base::Fail(base::Error("wasm: " + t.message));
    case glue::TranslateStatus::Signature:
      return base::Fail(SignatureError(t.message));
    case glue::TranslateStatus::Unsupported:
      return base::Fail(
          base::Error(fmt::format("{}: {}", kErrUntranslatable.message(), t.message)).WithSentinel(kErrUntranslatable));
  }
  auto split = csplit::Split(cm, units, key);
  if (!split) return base::Fail(split.error());
  cm = glue::CModule();

  std::string parent = cacheDir;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
  } else {
    sweepStale(parent);
  }
  auto tmp = makeTempDir(parent);
  if (!tmp) return base::Fail(tmp.error());
  TempDir guard{*tmp};
  TRY(build(ctx, *split, *tmp, compiler, flags, opt));

  std::string lib = *tmp + "/module.so";
  if (!cached.empty()) {
    if (::rename(lib.c_str(), cached.c_str()) != 0) return base::Fail(base::ErrnoError("rename", cached, errno));
    lib = cached;
  }
  Opened o = openLibrary(lib, key);
  if (!o.module) {
    if (!cached.empty()) {
      std::error_code ec;
      fs::remove(cached, ec);
    }
    return base::Fail(compileError(fmt::format("the compiled module does not load: {}", o.error)));
  }
  return done(o.module, cached.empty());
}

base::Result<std::shared_ptr<const Module>> Load(const base::Context& ctx, std::string_view bytes,
                                                 const TranslateOptions& opt) {
  auto m = Translate(ctx, bytes, opt);
  if (m) return m;
  if (base::Is(m.error(), kErrNoCompiler)) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true) && opt.Notice) opt.Notice(kNoCompilerNotice);
    return Interpret(bytes);
  }
  if (base::Is(m.error(), kErrUntranslatable)) {
    if (opt.Notice) opt.Notice(fmt::format("{}: the module runs in the interpreter", m.error().message()));
    return Interpret(bytes);
  }
  return m;
}

}  // namespace tavmo::wasm
