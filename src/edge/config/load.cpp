#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/defer.h"
#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "edge/config/config.h"
#include "edge/config/edge.h"
#include "edge/config/fields.h"
#include "lib/yaml/yaml.h"

namespace tavmo::config {
namespace {

std::string JoinFS(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

std::string ExpandHome(std::string_view path, const std::string& home) {
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  if (path.starts_with("~/")) return JoinFS(home, path.substr(2));
  return std::string(path);
}

// ---------------------------------------------------------------- number and text readers

template <class T>
bool ParseWhole(std::string_view s, T& out) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsFlagTrue(std::string_view v) { return v == "1" || base::EqualFold(v, "true"); }

bool IsSwitchFalse(std::string_view lower) {
  return lower == "0" || lower == "no" || lower == "off" || lower == "false";
}

Strings SplitTrimmed(std::string_view v, std::string_view seps) {
  Strings out;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find_first_of(seps, i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view item = base::TrimSpace(v.substr(i, j - i));
    if (!item.empty()) out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

// ---------------------------------------------------------------- YAML decoding

base::Error Mismatch(const yaml::Node& n, std::string_view path, std::string_view want) {
  if (n.IsScalar()) {
    std::string shown = n.quoted ? base::Quote(n.scalar) : n.scalar;
    return yaml::ErrorAt(n, fmt::format("{}: cannot read {} {} as {}", path, yaml::Describe(n), shown, want));
  }
  return yaml::ErrorAt(n, fmt::format("{}: cannot read a {} as {}", path, yaml::Describe(n), want));
}

struct Decoder {
  std::string_view path;
  const yaml::Node& n;

  base::Status operator()(std::string* s) const {
    if (n.IsNull()) {
      s->clear();
      return base::Ok();
    }
    if (!n.IsScalar()) return base::Fail(Mismatch(n, path, "text"));
    *s = n.scalar;
    return base::Ok();
  }
  base::Status operator()(int64_t* i) const {
    if (n.IsNull()) {
      *i = 0;
      return base::Ok();
    }
    auto v = yaml::AsInt(n);
    if (!v) return base::Fail(Mismatch(n, path, "a whole number"));
    *i = *v;
    return base::Ok();
  }
  base::Status operator()(bool* b) const {
    if (n.IsNull()) {
      *b = false;
      return base::Ok();
    }
    auto v = yaml::AsBool(n);
    if (!v) return base::Fail(Mismatch(n, path, "true or false"));
    *b = *v;
    return base::Ok();
  }
  base::Status operator()(std::optional<bool>* b) const {
    if (n.IsNull()) {
      b->reset();
      return base::Ok();
    }
    auto v = yaml::AsBool(n);
    if (!v) return base::Fail(Mismatch(n, path, "true or false"));
    *b = *v;
    return base::Ok();
  }
  base::Status operator()(Duration* d) const {
    if (n.IsNull()) {
      *d = Duration::zero();
      return base::Ok();
    }
    if (!n.IsScalar()) return base::Fail(Mismatch(n, path, "a duration"));
    auto t = yaml::Resolve(n);
    if (t == yaml::ScalarType::kInt || t == yaml::ScalarType::kFloat) {
      return base::Fail(yaml::ErrorAt(
          n, fmt::format("{}: {} is a bare number, not a duration: write it with a unit, such as 90s, 15m or 1h30m",
                         path, n.scalar)));
    }
    auto v = base::ParseDuration(n.scalar);
    if (!v) return base::Fail(yaml::ErrorAt(n, fmt::format("{}: {}", path, v.error().message())));
    *d = *v;
    return base::Ok();
  }
  base::Status operator()(Strings* l) const {
    if (n.IsNull()) {
      l->clear();
      return base::Ok();
    }
    if (!n.IsSequence()) return base::Fail(Mismatch(n, path, "a list"));
    Strings out;
    for (const auto& item : n.items) {
      if (item.IsNull()) {
        out.emplace_back();
        continue;
      }
      if (!item.IsScalar()) return base::Fail(Mismatch(item, path, "text"));
      out.push_back(item.scalar);
    }
    *l = std::move(out);
    return base::Ok();
  }
};

// The node at a dotted path; nullptr when a key is absent. A section that is
// neither a mapping nor null is a type mismatch.
base::Result<const yaml::Node*> Lookup(const yaml::Node& root, std::string_view path) {
  const yaml::Node* cur = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view key = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->IsNull()) return nullptr;
    if (!cur->IsMap()) {
      return base::Fail(Mismatch(*cur, start == 0 ? std::string_view("the document") : path.substr(0, start - 1),
                                 "a mapping of keys"));
    }
    cur = cur->Find(key);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

base::Status DecodeYAML(const yaml::Node& root, Config& c) {
  if (!root.IsNull() && !root.IsMap()) return base::Fail(Mismatch(root, "the document", "a mapping of keys"));
  for (const Field& f : Fields()) {
    if (f.yaml.empty()) continue;
    const yaml::Node* n = TRY(Lookup(root, f.yaml));
    if (n == nullptr) continue;
    TRY(std::visit(Decoder{f.yaml, *n}, f.ref(c)));
  }
  return base::Ok();
}

// ---------------------------------------------------------------- the environment pass

struct EnvPass {
  const Sources& src;
  Config& c;

  void Warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs) const { src.log.Warn(msg, attrs); }

  void Apply(const Field& f) const {
    std::string v = src.getenv(f.env);
    if (v.empty() && !f.alt.empty()) v = src.getenv(f.alt);
    if (v.empty()) return;
    std::string_view t = base::TrimSpace(v);
    FieldRef ref = f.ref(c);
    auto str = [&] { return std::get<std::string*>(ref); };
    auto num = [&] { return std::get<int64_t*>(ref); };
    auto dur = [&] { return std::get<Duration*>(ref); };
    auto list = [&] { return std::get<Strings*>(ref); };
    auto set_bool = [&](bool b) {
      if (auto* p = std::get_if<bool*>(&ref)) {
        **p = b;
      } else {
        *std::get<std::optional<bool>*>(ref) = b;
      }
    };
    switch (f.form) {
      case Form::kText:
        *str() = v;
        break;
      case Form::kTextNonBlank:
        if (!t.empty()) *str() = v;
        break;
      case Form::kTrimmed:
        *str() = std::string(t);
        break;
      case Form::kTrimmedNonBlank:
        if (!t.empty()) *str() = std::string(t);
        break;
      case Form::kLower:
        *str() = base::ToLower(t);
        break;
      case Form::kDomain:
        *str() = std::string(base::Trim(base::ToLower(t), "."));
        break;
      case Form::kFlag:
        set_bool(IsFlagTrue(v));
        break;
      case Form::kTrimmedFlag:
        if (!t.empty()) set_bool(IsFlagTrue(t));
        break;
      case Form::kSwitch:
        if (!t.empty()) set_bool(!IsSwitchFalse(base::ToLower(t)));
        break;
      case Form::kOnFlag:
        set_bool(v == "1" || base::EqualFold(v, "true") || base::EqualFold(v, "on"));
        break;
      case Form::kRecoveryFlag:
        set_bool(!(v == "0" || base::EqualFold(v, "false") || base::EqualFold(v, "no") || base::EqualFold(v, "off")));
        break;
      case Form::kInverseFlag:
        set_bool(v == "0" || base::EqualFold(v, "false"));
        break;
      case Form::kCount:
      case Form::kBareCount:
      case Form::kBigCount: {
        int64_t n;
        std::string_view in = f.form == Form::kCount ? t : std::string_view(v);
        if (ParseWhole(in, n) && n > 0) *num() = n;
        break;
      }
      case Form::kAnyInt: {
        int64_t n;
        if (ParseWhole(t, n)) *num() = n;
        break;
      }
      case Form::kNonNegInt: {
        int64_t n;
        if (ParseWhole(t, n) && n >= 0) *num() = n;
        break;
      }
      case Form::kPercent: {
        std::string_view p = base::TrimSpace(base::TrimSuffix(t, "%"));
        int64_t n;
        if (ParseWhole(p, n)) {
          *num() = n;
        } else {
          Warn("config: TAVMO_SEARCH_MEMORY_PERCENT is not a whole number; keeping the default",
               {{"value", v}, {"default", 25}});
        }
        break;
      }
      case Form::kDuration: {
        auto d = base::ParseDuration(v);
        if (d && *d > Duration::zero()) *dur() = *d;
        break;
      }
      case Form::kAnyDuration: {
        if (auto d = base::ParseDuration(v)) *dur() = *d;
        break;
      }
      case Form::kWarnDuration: {
        if (auto d = base::ParseDuration(v)) {
          *dur() = *d;
        } else {
          Warn(fmt::format("config: {} is not a duration; keeping the default", f.env),
               {{"value", v}, {"default", base::FormatDuration(*dur())}});
        }
        break;
      }
      case Form::kWarnNonNegDuration: {
        auto d = base::ParseDuration(v);
        if (d && *d >= Duration::zero()) {
          *dur() = *d;
        } else {
          Warn(fmt::format("config: {} is not a duration of 0 or more; keeping the default", f.env), {{"value", v}});
        }
        break;
      }
      case Form::kWarnPosDuration: {
        auto d = base::ParseDuration(v);
        if (d && *d > Duration::zero()) {
          *dur() = *d;
        } else {
          Warn(fmt::format("config: {} is not a positive duration; keeping the default", f.env), {{"value", v}});
        }
        break;
      }
      case Form::kDays: {
        auto d = ParseDurationDays(v);
        if (d && *d >= Duration::zero()) *dur() = *d;
        break;
      }
      case Form::kList:
        *list() = SplitTrimmed(v, ",");
        break;
      case Form::kListNonEmpty: {
        Strings l = SplitTrimmed(v, ",");
        if (!l.empty()) *list() = std::move(l);
        break;
      }
      case Form::kSplitList:
        if (!t.empty()) *list() = SplitTrimmed(v, ", \t\r\n\v\f");
        break;
      case Form::kSplitListSemi:
        if (!t.empty()) *list() = SplitTrimmed(v, ",; \t\r\n");
        break;
      case Form::kCommaRaw:
        *list() = base::Split(v, ",");
        break;
      case Form::kServiceURL: {
        if (t.empty()) break;
        std::string cleaned(base::TrimRight(t, "/"));
        auto u = detail::ParseURL(cleaned);
        if (u && !u->opaque && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
          *str() = cleaned;
        } else {
          // Never log credentials that a malformed address may carry.
          if (auto at = cleaned.rfind('@'); at != std::string::npos) cleaned = "REDACTED" + cleaned.substr(at);
          Warn(fmt::format("config: {} is not an absolute http(s) address and is not used - "
                           "docs/CONFIGURATION.md#external-services",
                           f.env),
               {{"value", cleaned}});
          str()->clear();
        }
        break;
      }
      case Form::kAutoUpgrade:
        *str() = IsFlagTrue(v) ? "patch" : "manual";
        break;
    }
  }

  void Run() const {
    for (const Field& f : Fields()) {
      if (!f.env.empty()) Apply(f);
    }
    if (!src.getenv("TAVMO_APP_STORE_URLS").empty() || !c.AppStoreURLs.empty()) c.AppStoreURLsSet = true;
    if (c.Demo.Mode) {
      if (src.getenv("TAVMO_PLUGINS_DISABLED").empty()) c.PluginsDisabled = true;
      if (src.getenv("TAVMO_APP_PLUGINS_DISABLED").empty()) c.AppPluginsDisabled = true;
    }
  }
};

// ---------------------------------------------------------------- the secret key file

// Reads secret_key_file into SecretKey. The file must be its owner's alone
// and hold one word of at least 32 characters: a key that others can read
// opens every sealed secret, and a short or mangled one would seal them
// under a key nobody meant.
base::Status ReadSecretKeyFile(Config& c, const Sources& src) {
  std::string path = ExpandHome(base::TrimSpace(c.SecretKeyFile), src.home);
  if (path.empty()) return base::Ok();
  c.SecretKeyFile = path;
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("config: secret_key_file (TAVMO_SECRET_KEY_FILE) {} {}", base::Quote(path), why));
  };
  if (!base::TrimSpace(c.SecretKey).empty()) {
    return fail("is set, and so is secret_key (TAVMO_SECRET_KEY): set only one of the two");
  }
  if (!src.file_mode) return fail("cannot be checked here");
  auto mode = src.file_mode(path);
  if (!mode) return fail(base::Errorf("cannot be read: {}", mode.error().message()).message());
  if ((*mode & 077) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", *mode & 07777);
    return fail(base::Errorf("can be read by group or others (mode {}); make it private with chmod 600 {}", octal,
                             path)
                    .message());
  }
  auto text = src.read_file(path);
  if (!text) return fail(base::Errorf("cannot be read: {}", text.error().message()).message());
  std::string_view key = base::TrimSpace(*text);
  if (key.empty()) return fail("is empty; write a key into it, such as the output of: openssl rand -hex 32");
  for (unsigned char ch : key) {
    if (ch <= ' ' || ch == 0x7f) return fail("must hold the key alone, on one line without spaces");
  }
  if (key.size() < 32) {
    return fail(base::Errorf("holds a key of {} characters; a key has at least 32 (openssl rand -hex 32 writes 64)",
                             key.size())
                    .message());
  }
  c.SecretKey = std::string(key);
  return base::Ok();
}

// ---------------------------------------------------------------- normalisation

base::Status ResolveBasePath(Config& c, std::string_view source) {
  auto from_url = detail::BasePathFromURL(c.PublicURL);
  if (!from_url) return base::Fail(base::Wrap(from_url.error(), "config: TAVMO_PUBLIC_URL"));
  if (source.empty()) {
    c.BasePath = *from_url;
    c.BasePathFrom = from_url->empty() ? "" : "TAVMO_PUBLIC_URL";
    return base::Ok();
  }
  auto norm = detail::NormalizeBasePath(c.BasePath);
  if (!norm) return base::Fail(base::Wrapf(norm.error(), "config: {}", source));
  if (!from_url->empty() && *from_url != *norm) {
    return base::Fail(base::Errorf(
        "config: {} is {} but TAVMO_PUBLIC_URL ({}) says {}; tavmo is served under one base, so make the two agree "
        "or leave {} unset",
        source, base::Quote(norm->empty() ? "/" : *norm), c.PublicURL, base::Quote(*from_url), source));
  }
  c.BasePath = *norm;
  if (norm->empty()) {
    c.BasePathFrom.clear();
    return base::Ok();
  }
  c.BasePathFrom = std::string(source);
  if (from_url->empty()) c.PublicURL = std::string(base::TrimRight(base::TrimSpace(c.PublicURL), "/")) + *norm;
  return base::Ok();
}

// The code host's web address: an https origin, kept without a trailing
// slash.
base::Status CheckCodeHostWeb(Config& c) {
  std::string v(base::TrimRight(base::TrimSpace(c.AppGitHubWebBase), "/"));
  c.AppGitHubWebBase = v;
  if (v.empty()) return base::Ok();
  std::string o = detail::BareOrigin(v);
  if (o.empty() || !o.starts_with("https://") || !base::EqualFold(o, v)) {
    return base::Fail(base::Errorf(
        "config: app_github_web_base (TAVMO_APP_GITHUB_WEB_BASE) {} is not an https origin: write https:// and a "
        "host, e.g. https://github.com",
        base::Quote(v)));
  }
  c.AppGitHubWebBase = o;
  return base::Ok();
}

base::Status NormaliseOrigins(Config& c) {
  const std::string app = std::string(base::TrimSpace(c.AppUIOrigin));
  if (!app.empty()) {
    std::string o = detail::BareOrigin(app);
    if (o.empty()) {
      return base::Fail(base::Errorf(
          "config: app_ui_origin (TAVMO_APP_UI_ORIGIN) {} is not an origin: write a scheme and a host, e.g. "
          "https://apps.example.com",
          base::Quote(app)));
    }
    if (detail::IsPublicOrigin(o, c.PublicURL)) {
      return base::Fail(base::Errorf(
          "config: app_ui_origin (TAVMO_APP_UI_ORIGIN) {} is tavmo's own origin: name a different host (leave it "
          "empty to serve interfaces from tavmo's own origin, opaque by sandbox)",
          base::Quote(app)));
    }
    c.AppUIOrigin = o;
  } else {
    c.AppUIOrigin.clear();
  }

  std::string& frame = c.ExternalServices.OnlyOffice.FrameOrigin;
  const std::string fo = std::string(base::TrimSpace(frame));
  if (fo.empty()) {
    frame.clear();
    return base::Ok();
  }
  std::string o = detail::BareOrigin(fo);
  if (o.empty()) {
    return base::Fail(base::Errorf(
        "config: onlyoffice.frame_origin (TAVMO_ONLYOFFICE_FRAME_ORIGIN) {} is not an origin: write a scheme and a "
        "host, normally the document server's own, e.g. https://docs.example.com",
        base::Quote(fo)));
  }
  if (detail::IsPublicOrigin(o, c.PublicURL)) {
    return base::Fail(base::Errorf(
        "config: onlyoffice.frame_origin (TAVMO_ONLYOFFICE_FRAME_ORIGIN) {} is tavmo's own origin: name the document "
        "server's origin (a frame on tavmo's own origin would run its script with tavmo's session)",
        base::Quote(fo)));
  }
  if (!c.AppUIOrigin.empty() && base::EqualFold(o, c.AppUIOrigin)) {
    return base::Fail(base::Errorf(
        "config: onlyoffice.frame_origin (TAVMO_ONLYOFFICE_FRAME_ORIGIN) {} is the app-interface origin "
        "(TAVMO_APP_UI_ORIGIN): leave it empty and the editor's frame is served there",
        base::Quote(fo)));
  }
  frame = o;
  return base::Ok();
}

// The length of "frame-ancestors 'self'" and the sources, as the security
// headers write it.
size_t FrameAncestorsDirectiveSize(const std::vector<std::string>& sources) {
  size_t n = std::string_view("frame-ancestors 'self'").size();
  for (const auto& s : sources) n += 1 + s.size();
  return n;
}

void FillDerivedPaths(Config& c) {
  auto fill = [&](std::string& field, std::string_view name) {
    if (field.empty()) field = JoinFS(c.DataDir, name);
  };
  if (c.DB.Driver == "sqlite") fill(c.DB.DSN, "instance.sqlite");
  fill(c.Search.IndexPath, kSearchIndexDir);
  fill(c.Thumbs.CacheDir, "thumbs");
  fill(c.Upload.StagingDir, "uploads");
  fill(c.Cache.Dir, "cache");
  fill(c.Archive.WorkDir, "archive-work");
  fill(c.CoEdit.Dir, "coedit");
}

void ReplaceNonPositive(Config& c) {
  using std::chrono::hours;
  if (c.Upload.ChunkSize <= 0) c.Upload.ChunkSize = 8388608;
  if (c.Upload.StagingTTL <= Duration::zero()) c.Upload.StagingTTL = hours(24);
  if (c.Upload.SweepInterval <= Duration::zero()) c.Upload.SweepInterval = hours(1);
  if (c.Thumbs.SweepInterval < Duration::zero()) c.Thumbs.SweepInterval = hours(6);
  if (c.Thumbs.URLTTL <= Duration::zero()) c.Thumbs.URLTTL = hours(24);
}

}  // namespace

base::Result<std::string> ReadConfigFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return base::Fail(base::Error(kErrNoFile));
    return base::Fail(base::Error(std::strerror(e)));
  }
  base::Defer closer{[fd] { ::close(fd); }};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return base::Fail("is a directory");
  // Read at most one byte past the limit: a device such as /dev/zero or an
  // endless pipe ends here instead of filling memory.
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error(std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit)
      return base::Fail(base::Errorf("larger than {} bytes; a configuration file is a short YAML text", limit));
  }
  return out;
}

bool OIDCConfig::LocalLogout() const { return base::EqualFold(Logout, "local"); }

Sources ProcessSources() {
  Sources s;
  s.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  if (const char* h = std::getenv("HOME"); h != nullptr) s.home = h;
  s.read_file = [](const std::string& path) { return ReadConfigFile(path); };
  s.file_mode = [](const std::string& path) -> base::Result<uint32_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return base::Fail(base::Error(kErrNoFile));
      return base::Fail(base::Error(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("not a regular file"));
    return static_cast<uint32_t>(st.st_mode & 07777);
  };
  s.log = base::DefaultLogger();
  return s;
}

Config Default(const Sources& src) {
  Config c;
  c.DataDir = src.home.empty() ? std::string(".tavmo") : JoinFS(src.home, ".tavmo");
  c.Auth.Drivers = {"local"};
  c.Thumbs.Formats = {"image", "video", "pdf", "office"};
  c.CORS.AllowedOrigins = {"*"};
  c.CORS.AllowedMethods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  c.CORS.AllowedHeaders = {"Authorization", "Content-Type", "X-Tavmo-Pin", "Content-Range", "Range",
                           "X-Tavmo-Accept-Prepare"};
  c.Demo.User = std::string(kDemoUser);
  c.Demo.Pass = "zulq";
  return c;
}

Config Default() { return Default(ProcessSources()); }

FilePath FindFile(std::string_view flag, const Sources& src) {
  if (!flag.empty()) return {std::string(flag), true};
  if (std::string env = src.getenv("TAVMO_CONFIG"); !env.empty()) return {env, true};
  if (src.home.empty()) return {};
  return {JoinFS(src.home, ".tavmo/config.yaml"), false};
}

base::Result<Config> Load(const FilePath& file, const Sources& src) {
  Config c = Default(src);
  // Set only by the file or the environment.
  c.PublicURL.clear();
  c.Auth.DriversFrom = "default";

  if (!file.path.empty()) {
    std::string path = ExpandHome(file.path, src.home);
    auto text = src.read_file(path);
    if (!text && base::Is(text.error(), kErrNoFile)) {
      if (file.required) {
        return base::Fail(base::Errorf(
            "config: read {}: no such file (a configuration file named by --config or TAVMO_CONFIG must exist)",
            path));
      }
    } else if (!text) {
      return base::Fail(base::Wrapf(text.error(), "config: read {}", path));
    } else {
      auto doc = yaml::Parse(*text);
      if (!doc) return base::Fail(base::Wrap(base::Error(std::string(base::TrimPrefix(doc.error().message(), "yaml: "))), "config: yaml"));
      if (auto st = DecodeYAML(*doc, c); !st) return base::Fail(base::Wrap(st.error(), "config: yaml"));
      if (doc->IsMap()) {
        const yaml::Node* auth = doc->Find("auth");
        if (auth != nullptr && auth->Find("drivers") != nullptr) c.Auth.DriversFrom = "file:" + path;
        if (doc->Find("multi_tenant") != nullptr) c.MultiTenantFrom = "file:" + path;
      }
    }
  }
  bool file_base_path = !base::TrimSpace(c.BasePath).empty();

  EnvPass{src, c}.Run();

  if (!src.getenv("TAVMO_AUTH_DRIVERS").empty()) c.Auth.DriversFrom = "TAVMO_AUTH_DRIVERS";
  if (!base::TrimSpace(src.getenv("TAVMO_MULTI_TENANT")).empty()) c.MultiTenantFrom = "TAVMO_MULTI_TENANT";
  c.PublicURL = std::string(base::TrimSpace(c.PublicURL));
  c.PublicURLSet = !c.PublicURL.empty();
  TRY(detail::CheckListenAddress("listen", "TAVMO_LISTEN", c.Listen));
  // Without a configured address, what is sent elsewhere (the banner,
  // mails, sign-in callbacks) names the listen address.
  if (!c.PublicURLSet) c.PublicURL = detail::AddressOfListen(c.Listen);
  TRY(ReadSecretKeyFile(c, src));

  std::string_view source;
  if (!base::TrimSpace(src.getenv("TAVMO_BASE_PATH")).empty()) {
    source = "TAVMO_BASE_PATH";
  } else if (file_base_path) {
    source = "base_path";
  }
  TRY(ResolveBasePath(c, source));

  if (auto s = clientip::ParseList(c.TrustedProxies); !s) {
    return base::Fail(base::Wrap(s.error(), "config: TAVMO_TRUSTED_PROXIES"));
  }
  auto fa = detail::NormalizeFrameAncestors(c.FrameAncestors);
  if (!fa) return base::Fail(base::Wrap(fa.error(), "config"));
  c.FrameAncestors = std::move(*fa);
  if (size_t n = FrameAncestorsDirectiveSize(c.FrameAncestors); n > kMaxFrameAncestorsDirective) {
    return base::Fail(base::Errorf(
        "config: frame_ancestors: the {} sources make a frame-ancestors policy of {} bytes, more than the {} an "
        "answer header can carry through common proxies; name fewer origins or use a wildcard label such as "
        "https://*.example.com",
        c.FrameAncestors.size(), n, kMaxFrameAncestorsDirective));
  }
  if (!c.TLS.Listen.empty()) TRY(detail::CheckListenAddress("tls.listen", "TAVMO_TLS_LISTEN", c.TLS.Listen));
  // Exactly "off" turns the challenge listener off; "OFF" is an address.
  if (!c.TLS.HTTPListen.empty() && c.TLS.HTTPListen != "off")
    TRY(detail::CheckListenAddress("tls.http_listen", "TAVMO_TLS_HTTP_LISTEN", c.TLS.HTTPListen));
  TRY(NormaliseOrigins(c));
  TRY(CheckCodeHostWeb(c));

  if (!c.Auth.OIDC.Issuer.empty() && c.Auth.OIDC.RedirectURL.empty()) {
    c.Auth.OIDC.RedirectURL = std::string(base::TrimRight(c.PublicURL, "/")) + "/api/auth/oidc/callback";
  }
  c.DataDir = ExpandHome(c.DataDir, src.home);
  FillDerivedPaths(c);
  ReplaceNonPositive(c);
  return c;
}

base::Result<Config> Load(std::string_view path) {
  Sources src = ProcessSources();
  return Load(FindFile(path, src), src);
}

base::Result<Duration> ParseDurationDays(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("empty duration");
  auto days = [](double d) -> base::Result<Duration> {
    double ns = d * 86400e9;
    if (!(ns > -9.2e18 && ns < 9.2e18)) return base::Fail("duration out of range");
    return Duration(static_cast<int64_t>(ns));
  };
  auto number = [](std::string_view s, double& out) {
    if (s.empty()) return false;
    // Decimal numbers only (no hex, inf or nan), fractions and exponents allowed.
    for (char ch : s) {
      if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
            ch == '-')) {
        return false;
      }
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  double d;
  if (number(t, d)) return days(d);
  if (t.ends_with("d")) {
    std::string_view front = t.substr(0, t.size() - 1);
    if (!number(front, d)) {
      return base::Fail(base::Errorf("{} is not a number of days", base::Quote(front)));
    }
    return days(d);
  }
  return base::ParseDuration(t);
}

base::Status EnsureDataDir(const Config& c) {
  std::filesystem::path dir(c.DataDir);
  if (dir.empty()) return base::Fail("config: the data directory is empty");
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      return base::Fail(base::Errorf("config: create data directory {}: {}", cur.string(), std::strerror(e)));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::Fail(base::Errorf("config: data directory {} is not a directory", dir.string()));
  }
  return base::Ok();
}

void SettleBoundPort(Config& c, int port) {
  if (c.PublicURLSet || port <= 0 || detail::ListenPort(c.Listen) != 0) return;
  std::string before = std::string(base::TrimRight(c.PublicURL, "/"));
  c.PublicURL = detail::AddressOfListen(c.Listen, port) + c.BasePath;
  if (c.Auth.OIDC.RedirectURL == before + "/api/auth/oidc/callback") {
    c.Auth.OIDC.RedirectURL = c.PublicURL + "/api/auth/oidc/callback";
  }
}

bool ListensOnLoopback(const Config& c) { return detail::ListensOnLoopback(c.Listen); }

}  // namespace tavmo::config
