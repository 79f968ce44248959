// What the web application shows users about connecting over SFTP,
// FTP/FTPS and NFS, and which external-service settings the configuration
// already fixes. Derived once from the configuration when the router is
// built and handed to the handlers by value.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "edge/config/config.h"

namespace tavmo::webapp {

struct FTPSFacts {
  bool Enabled = false;
  std::string Host;
  int Port = 0;
  int PasvMin = 0;
  int PasvMax = 0;
  bool SelfSigned = false;
  bool AllowPlain = false;
};
void to_json(nlohmann::json& j, const FTPSFacts& f);

// The host name of a public address without port or brackets, or empty.
std::string SFTPHost(std::string_view public_url);
// The port after the last ":" of a listen address when it is a number
// above 0, else the default.
int PortOf(std::string_view addr, int def);
int SFTPPort(const config::Config& cfg);
// listening gives the running FTPS server's address (or empty); may be empty.
FTPSFacts FTPSFactsOf(const std::function<std::string()>& listening, const config::Config& cfg);
// "onlyoffice", "drawio" and "onlyoffice.editor_lang": whether the
// configuration sets each.
std::map<std::string, bool> EnvManagedExternal(const config::Config& cfg);

}  // namespace tavmo::webapp
