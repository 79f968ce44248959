#include "httpapi/webapp/protocol_facts.h"

#include <charconv>

#include "base/strings.h"
#include "base/url.h"

namespace tavmo::webapp {

void to_json(nlohmann::json& j, const FTPSFacts& f) {
  j = nlohmann::json{{"enabled", f.Enabled},   {"host", f.Host},         {"port", f.Port},          {"pasv_min", f.PasvMin},
                     {"pasv_max", f.PasvMax}, {"self_signed", f.SelfSigned}, {"allow_plain", f.AllowPlain}};
}

std::string SFTPHost(std::string_view public_url) {
  auto u = base::ParseURL(base::TrimSpace(public_url));
  if (!u || u->host.empty()) return "";
  return u->Hostname();
}

int PortOf(std::string_view addr, int def) {
  std::string_view a = base::TrimSpace(addr);
  size_t colon = a.rfind(':');
  if (a.empty() || colon == std::string_view::npos) return def;
  std::string_view p = a.substr(colon + 1);
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v <= 0) return def;
  return v;
}

int SFTPPort(const config::Config& cfg) { return PortOf(cfg.SFTP.Addr, 2022); }

FTPSFacts FTPSFactsOf(const std::function<std::string()>& listening, const config::Config& cfg) {
  const auto& s = cfg.FTPS;
  std::string addr(base::TrimSpace(s.Addr));
  if (listening) {
    std::string live(base::TrimSpace(listening()));
    if (!live.empty()) addr = live;
  }
  FTPSFacts f;
  f.Host = !s.PublicHost.empty() ? s.PublicHost : SFTPHost(cfg.PublicURL);
  f.Port = PortOf(addr, 2121);
  f.PasvMin = static_cast<int>(s.PassivePortMin);
  f.PasvMax = static_cast<int>(s.PassivePortMax);
  if (f.PasvMin == 0 || f.PasvMax == 0) {
    f.PasvMin = 30000;
    f.PasvMax = 30100;
  }
  f.SelfSigned = s.CertFile.empty() || s.KeyFile.empty();
  f.Enabled = s.Enabled;
  f.AllowPlain = s.AllowPlain;
  return f;
}

std::map<std::string, bool> EnvManagedExternal(const config::Config& cfg) {
  const auto& e = cfg.ExternalServices;
  return {{"onlyoffice", !e.OnlyOffice.URL.empty()},
          {"drawio", !e.Drawio.URL.empty()},
          {"onlyoffice.editor_lang", !base::TrimSpace(e.OnlyOffice.EditorLang).empty()}};
}

}  // namespace tavmo::webapp
