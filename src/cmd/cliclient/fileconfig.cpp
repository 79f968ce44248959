#include "cmd/cliclient/fileconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/errno.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/cliclient/privatedir_impl.h"
#include "kit/tempfile/tempfile.h"
#include "lib/yaml/yaml.h"

namespace tavmo::cliclient {

namespace fs = std::filesystem;

namespace {

// A configuration file larger than this is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The truth values a boolean switch is spelled with.
std::optional<bool> parseSwitch(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::string trimmedAddress(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

}  // namespace

base::Status makePrivateDirs(const fs::path& dir) {
  if (dir.empty()) return base::Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::Ok();
  TRY(makePrivateDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", dir.string(), errno));
  return base::Ok();
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

base::Result<std::string> DefaultConfigPath() {
  if (std::string p = processEnv("TAVMO_CLI_CONFIG"); !p.empty()) return p;
  auto home = homeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "resolve home dir"));
  return (fs::path(*home) / ".tavmo" / "cli.yaml").string();
}

base::Result<FileConfig> LoadFileConfig(const std::string& path) {
  auto f = base::File::Open(path, base::File::kRead);
  if (!f) {
    const base::Errno* e = base::As<base::Errno>(f.error());
    if (e != nullptr && e->Code == ENOENT) return FileConfig{};
    return base::Fail(f.error());
  }
  std::string text = TRY(base::ReadAll(**f, kMaxConfigBytes));
  auto parsed = [&]() -> base::Result<FileConfig> {
    yaml::Node doc = TRY(yaml::Parse(text));
    FileConfig cfg;
    if (doc.IsNull()) return cfg;
    if (!doc.IsMap()) return base::Fail(yaml::ErrorAt(doc, "the file is not a mapping of keys to values"));
    // Unknown keys are left alone; a null value is an absent one.
    auto text_of = [&](std::string_view key, std::string& into) -> base::Status {
      const yaml::Node* n = doc.Find(key);
      if (n == nullptr || n->IsNull()) return base::Ok();
      into = TRY(yaml::AsString(*n));
      return base::Ok();
    };
    TRY(text_of("url", cfg.url));
    TRY(text_of("token", cfg.token));
    TRY(text_of("realm", cfg.realm));
    if (const yaml::Node* n = doc.Find("insecure_skip_tls_verify"); n != nullptr && !n->IsNull()) {
      cfg.insecure_skip_tls_verify = TRY(yaml::AsBool(*n));
    }
    return cfg;
  }();
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "parse {}", path));
  return parsed;
}

base::Status SaveFileConfig(const std::string& path, const FileConfig& cfg) {
  fs::path target(path);
  // A configuration kept behind a link is written where the link leads.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path real = fs::canonical(target, ec);
    if (!ec) target = real;
  }
  fs::path dir = target.parent_path();
  TRY(makePrivateDirs(dir));

  // Double-quoted scalars hold any text YAML-safely.
  std::string text = "url: " + base::Quote(cfg.url) + "\n" + "token: " + base::Quote(cfg.token) + "\n";
  if (!cfg.realm.empty()) text += "realm: " + base::Quote(cfg.realm) + "\n";
  if (cfg.insecure_skip_tls_verify) text += "insecure_skip_tls_verify: true\n";

  auto tmp = TRY(tempfile::Create(dir.empty() ? fs::path(".") : dir, ".cli-", ".yaml.tmp", 0600));
  tempfile::Remover cleanup(tmp.Path);
  TRY(tmp.File->Write(text));
  TRY(tmp.File->Sync());
  TRY(tmp.File->Close());
  if (::chmod(tmp.Path.c_str(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", tmp.Path.string(), errno));
  if (::rename(tmp.Path.c_str(), target.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", target.string(), errno));
  }
  cleanup.Keep();
  // The rename itself reaches the disk with its folder.
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  if (::chmod(target.c_str(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", target.string(), errno));
  return base::Ok();
}

std::optional<std::string> serverKey(std::string_view address) {
  auto u = base::ParseURL(base::TrimSpace(address));
  if (!u || !u->opaque.empty()) return std::nullopt;
  std::string host = base::ToLower(u->Hostname());
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::nullopt;
  std::string port = u->Port();
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
  std::string path(base::TrimRight(u->EscapedPath(), "/"));
  return u->scheme + "://" + host + " " + port + " " + path;
}

bool sameServer(std::string_view a, std::string_view b) {
  auto ka = serverKey(a);
  auto kb = serverKey(b);
  return ka && kb && *ka == *kb;
}

base::Result<Settings> Resolve(std::string_view url_flag, std::string_view token_flag, const std::string& config_path,
                               const EnvReader& env) {
  FileConfig file = TRY(LoadFileConfig(config_path));
  Settings s;
  for (std::string candidate : {std::string(url_flag), env("TAVMO_URL"), file.url}) {
    if (!base::TrimSpace(candidate).empty()) {
      s.URL = trimmedAddress(candidate);
      break;
    }
  }
  for (std::string candidate : {std::string(token_flag), env("TAVMO_TOKEN")}) {
    if (!base::TrimSpace(candidate).empty()) {
      s.Token = std::string(base::TrimSpace(candidate));
      break;
    }
  }
  const bool same = sameServer(s.URL, file.url);
  std::string saved_token(base::TrimSpace(file.token));
  if (s.Token.empty() && !saved_token.empty()) {
    if (same) {
      s.Token = saved_token;
    } else {
      s.StaleURL = trimmedAddress(file.url);
    }
  }
  if (same) s.Realm = std::string(base::TrimSpace(file.realm));
  std::string skip(base::TrimSpace(env("TAVMO_INSECURE_SKIP_TLS_VERIFY")));
  if (skip.empty()) {
    s.InsecureSkipTLSVerify = same && file.insecure_skip_tls_verify;
  } else {
    // Anything but a true spelling is off, and the file is not asked.
    s.InsecureSkipTLSVerify = parseSwitch(skip).value_or(false);
  }
  return s;
}

}  // namespace tavmo::cliclient
