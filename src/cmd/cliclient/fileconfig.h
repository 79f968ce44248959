// The command line's saved session, ~/.tavmo/cli.yaml, and the order in
// which flags, environment and that file give the connection settings.
//
// A session is tied to the server it was saved for: Resolve hands the saved
// token, realm and certificate switch only to the same server (scheme, host
// and port, and path), never to another address. All functions are
// thread-safe; two processes saving at once leave one whole file or the
// other, never a mix.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/cliclient/client.h"

namespace tavmo::cliclient {

struct FileConfig {
  std::string url;    // the server address the session was saved for
  std::string token;  // the saved session token
  std::string realm;  // sign-in realm of the last login; left out when empty
  bool insecure_skip_tls_verify = false;  // left out when false
};

// $TAVMO_CLI_CONFIG when set, else ~/.tavmo/cli.yaml; "resolve home dir:
// ..." without a home folder.
base::Result<std::string> DefaultConfigPath();

// The file at path; a missing file is an empty configuration. Bad YAML is
// "parse <path>: ..."; other read errors come back unchanged.
base::Result<FileConfig> LoadFileConfig(const std::string& path);

// Writes cfg at path, mode 0600, its folder (and missing ancestors) made
// with mode 0700: through a temporary file in the same folder, flushed to
// disk and renamed over the old file, so a crash leaves the old file or
// the new one.
base::Status SaveFileConfig(const std::string& path, const FileConfig& cfg);

// A function from an environment variable's name to its value ("" unset).
using EnvReader = std::function<std::string(std::string_view)>;
// The process environment.
std::string processEnv(std::string_view name);

// The connection settings from the flags, the environment and the file at
// config_path, in that order of precedence.
base::Result<Settings> Resolve(std::string_view url_flag, std::string_view token_flag, const std::string& config_path,
                               const EnvReader& env);

// The identity of a server address: lower-case scheme and host (one
// trailing "." dropped), the port unless it is the scheme's default, and
// the escaped path without trailing "/"; none for an address without a
// host or one that does not parse.
std::optional<std::string> serverKey(std::string_view address);
// Both addresses have an identity and it is the same.
bool sameServer(std::string_view a, std::string_view b);

}  // namespace tavmo::cliclient
