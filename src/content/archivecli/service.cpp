// The policy, finding and probing 7-Zip, the gate before each run and the
// providers answer.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/log.h"
#include "base/strings.h"
#include "content/archivecli/archivecli.h"
#include "lib/proc/proc.h"

namespace tavmo::archivecli {

namespace {

constexpr int kMinMajor = 25, kMinMinor = 1;
const std::string kMinimumVersion = fmt::format("{}.{:02d}", kMinMajor, kMinMinor);
constexpr auto kProbeLife = std::chrono::seconds(30);

std::optional<int64_t> positive(std::string_view v) {
  v = base::TrimSpace(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

// The first executable of that name on the server's search path.
std::string lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

}  // namespace

const std::vector<std::string>& childEnvironment() {
  static const std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  return env;
}

std::string firstLine(std::string_view s) {
  s = base::TrimSpace(s);
  size_t nl = s.find('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? s : s.substr(0, nl)));
}

base::Status validateSevenZipVersion(std::string_view output) {
  static const RE2 pattern(R"((?i)7-zip(?: \([a-z]\)| \[[^]]+\])?\s+([0-9]{2,})\.([0-9]{2}))");
  std::string major, minor;
  if (!RE2::PartialMatch(output, pattern, &major, &minor)) {
    return base::Fail(Wrapped(ErrProviderUnavailable, "7-Zip version could not be determined"));
  }
  int ma = 0, mi = 0;
  std::from_chars(major.data(), major.data() + major.size(), ma);
  std::from_chars(minor.data(), minor.data() + minor.size(), mi);
  if (major.size() > 4) ma = 9999;
  if (ma < kMinMajor || (ma == kMinMajor && mi < kMinMinor)) {
    return base::Fail(Wrapped(ErrProviderUnavailable,
                              fmt::format("7-Zip {}.{} is older than required {}", major, minor, kMinimumVersion)));
  }
  return base::Ok();
}

Service::Service(std::shared_ptr<dbsetting::Store> store, Config cfg) : store_(std::move(store)), cfg_(std::move(cfg)) {}

archivecli::Policy Service::Policy(const base::Context& ctx) const {
  archivecli::Policy p;
  if (!store_) return p;
  auto get = [&](std::string_view key) -> std::string {
    auto v = store_->GetSetting(ctx, key);
    return v ? *v : std::string();
  };
  if (std::string v = get("archive.enabled"); !base::TrimSpace(v).empty()) p.Enabled = parseBool(v, true);
  if (std::string f = CanonicalFormat(get("archive.default_format")); IsCreateFormat(f)) p.DefaultFormat = f;
  if (std::string v = get("archive.allowed_formats"); !v.empty()) {
    auto list = CanonicalFormats(base::Split(v, ","));
    if (!list.empty()) p.AllowedFormats = std::move(list);
  }
  if (auto n = positive(get("archive.max_entries"))) p.MaxEntries = *n;
  if (auto n = positive(get("archive.max_expanded_bytes"))) p.MaxExpandedBytes = *n;
  if (auto n = positive(get("archive.timeout_seconds"))) p.TimeoutSeconds = *n;
  return p;
}

std::pair<base::Context, base::CancelFunc> Service::timeoutContext(const base::Context& ctx) const {
  return base::WithTimeout(ctx, std::chrono::seconds(Policy(ctx).TimeoutSeconds));
}

Service::sevenZipProbe Service::locateSevenZip() const {
  sevenZipProbe pr;
  pr.at = base::Now();
  std::string bin(base::TrimSpace(cfg_.SevenZipBin));
  if (!bin.empty()) {
    struct stat st{};
    if (::stat(bin.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      pr.err = Wrapped(ErrProviderUnavailable, fmt::format("configured 7-Zip binary {} is not executable", base::Quote(bin)));
      return pr;
    }
  } else {
    bin = lookPath("7zz");
    if (bin.empty()) bin = lookPath("7z");
    if (bin.empty()) {
      pr.err = Wrapped(ErrProviderUnavailable, "7zz or 7z was not found on PATH");
      return pr;
    }
  }
  // The probe: "i" lists the program's version and formats.
  auto [pctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  proc::Command c;
  c.Argv = {bin, "i"};
  c.Env = childEnvironment();
  c.OutputCap = 1 << 20;
  proc::Outcome o = proc::Run(pctx, c);
  bool timedOut = pctx.Done();
  cancel();
  if (timedOut) {
    pr.err = Wrapped(ErrProviderUnavailable, "7-Zip version probe timed out");
    return pr;
  }
  if (!o.Started || o.Err || o.ExitCode != 0) {
    pr.err = Wrapped(ErrProviderUnavailable, "7-Zip version probe failed");
    return pr;
  }
  std::string out = o.Stdout + o.Stderr;
  if (auto ok = validateSevenZipVersion(out); !ok) {
    pr.err = ok.error();
    return pr;
  }
  static const RE2 rar(R"((?m)^\s*\S{10,}\s+Rar5\s)");
  pr.path = bin;
  pr.banner = firstLine(out);
  pr.rar = RE2::PartialMatch(out, rar);
  return pr;
}

Service::sevenZipProbe Service::resolveSevenZip() {
  std::lock_guard lock(probeMu_);
  if (probe_ && base::Now() - probe_->at < kProbeLife) return *probe_;
  probe_ = locateSevenZip();
  return *probe_;
}

void Service::forgetSevenZip() {
  std::lock_guard lock(probeMu_);
  probe_.reset();
}

base::Result<std::string> Service::sevenZipReady(const base::Context& ctx, std::string_view type) {
  if (!Policy(ctx).Enabled) return base::Fail(Wrapped(ErrProviderUnavailable, "external archive processing is disabled"));
  sevenZipProbe pr = resolveSevenZip();
  if (pr.err) return base::Fail(*pr.err);
  if ((type == "rar" || type == "rar5") && !pr.rar) {
    return base::Fail(Wrapped(ErrUnsupportedFormat, "this 7-Zip is built without RAR support"));
  }
  return pr.path;
}

bool Service::SevenZipAvailable(const base::Context& ctx) {
  if (!Policy(ctx).Enabled) return false;
  return !resolveSevenZip().err;
}

std::vector<ProviderStatus> Service::Providers(const base::Context& ctx) {
  std::vector<ProviderStatus> out;
  ProviderStatus builtin;
  builtin.Name = "builtin-zip";
  builtin.Available = true;
  builtin.Version = "built-in zip, tar, gzip and bzip2 readers and zip writer";
  builtin.CreateFormats = {"zip"};
  builtin.ExtractFormats = {"zip", "tar", "tar.gz", "tar.bz2", "gz", "bz2"};
  out.push_back(builtin);

  ProviderStatus sz;
  sz.Name = "sevenzip";
  sz.Encrypted = true;
  sz.RequiredVersion = kMinimumVersion;
  sz.CreateFormats = {"zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz"};
  forgetSevenZip();
  sevenZipProbe pr = resolveSevenZip();
  if (!pr.err) {
    sz.Available = true;
    sz.Version = pr.banner;
    sz.ExtractFormats = pr.rar ? std::vector<std::string>{"zip", "7z", "rar", "tar.xz", "xz"}
                               : std::vector<std::string>{"zip", "7z", "tar.xz", "xz"};
  } else {
    sz.ExtractFormats = {"zip", "7z", "tar.xz", "xz"};
    sz.Error = "7-Zip " + kMinimumVersion + " or newer is unavailable";
    base::DefaultLogger().Warn("archive provider unavailable", {{"provider", "sevenzip"}, {"err", *pr.err}});
  }
  out.push_back(sz);
  return out;
}

base::Result<std::string> Service::sevenZipType(const std::string& path, const std::string& name) const {
  std::string f = FormatFromPath(name);
  if (f == "7z" || f == "zip" || f == "tar") return f;
  if (f == "gz" || f == "tar.gz") return std::string("gzip");
  if (f == "bz2" || f == "tar.bz2") return std::string("bzip2");
  if (f == "xz" || f == "tar.xz") return std::string("xz");
  if (f == "rar") {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
    unsigned char sig[8] = {};
    size_t n = std::fread(sig, 1, sizeof(sig), fp);
    std::fclose(fp);
    static const unsigned char rar5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
    static const unsigned char rar4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    if (n >= 8 && std::memcmp(sig, rar5, 8) == 0) return std::string("rar5");
    if (n >= 7 && std::memcmp(sig, rar4, 7) == 0) return std::string("rar");
    return base::Fail(Wrapped(ErrUnsupportedFormat, "not a RAR archive"));
  }
  std::string last = name;
  if (size_t s = last.rfind('/'); s != std::string::npos) last.erase(0, s + 1);
  size_t dot = last.rfind('.');
  return base::Fail(Wrapped(ErrUnsupportedFormat, dot == std::string::npos ? "" : last.substr(dot)));
}

}  // namespace tavmo::archivecli
