#include "server/start_logs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "httpapi/metrics/metrics.h"
#include "server/security_start.h"

namespace tavmo::server {

ThumbCapabilities thumbCapabilitiesOf(const enginebin::Set& engines) {
  ThumbCapabilities c;
  c.Image = true;
  c.Video = c.Audio = !engines.Path("ffmpeg").empty();
  c.PDF = !engines.Path("ghostscript").empty() || !engines.Path("poppler").empty();
  c.HEIF = !engines.Path("imagemagick").empty();
  c.RSVG = !engines.Path("rsvg").empty();
  // SVG drawings are drawn by the built-in renderer (content/svgwasm),
  // rsvg-convert being its fallback.
  c.SVG = true;
  return c;
}

ThumbCapabilities thumbCapabilities() { return thumbCapabilitiesOf(enginebin::Probe()); }

void logThumbCapabilities(const base::Logger& log, const ThumbCapabilities& caps, const HEICProbe& heic) {
  log.Info("thumbs: engines",
           {{"image", caps.Image}, {"video", caps.Video}, {"audio", caps.Audio}, {"pdf", caps.PDF}, {"svg", caps.SVG},
            {"rsvg", caps.RSVG}, {"heif", caps.HEIF}, {"heic_decodes", heic.Decodes}, {"heic_probe", heic.Message}});
  std::map<std::string, std::string> need;
  if (!caps.Video) need["video"] = "ffmpeg";
  if (!caps.Audio) need["audio"] = "ffmpeg";
  if (!caps.PDF) need["pdf"] = "ghostscript or poppler-utils (pdftoppm)";
  if (!caps.HEIF) {
    need["heic/avif"] = "imagemagick (with libheif)";
  } else if (!heic.Decodes) {
    need["heic"] =
        "libheif's HEVC decoder under imagemagick (libheif-plugin-libde265 on Debian/Ubuntu, libheif-libde265 on "
        "Alpine), then a restart; the probe said: " +
        heic.Message;
  }
  if (need.empty()) {
    log.Info("thumbs: every preview kind available (image, heic/avif, video, audio, pdf)");
    return;
  }
  std::vector<std::string> kinds, install;
  for (const auto& [kind, tool] : need) {
    kinds.push_back(kind);
    install.push_back(kind + " needs " + tool);
  }
  log.Warn("thumbs: some previews will fall back to a plain type tile; the tool that draws them is not installed",
           {{"unavailable", base::Join(kinds, ",")},
            {"install", base::Join(install, "; ")}});
}

void logOfficeThumbs(const base::Logger& log, const OfficeBackends& b) {
  if (b.OnlyOffice) {
    log.Info("thumbs: office documents are drawn by OnlyOffice",
             {{"engine", "onlyoffice"}, {"document_server", *b.OnlyOffice}});
  }
  if (b.AppEngine && b.AppEngine->State != "absent") {
    log.Info("thumbs: office documents are drawn by an app's office engine",
             {{"app", b.AppEngine->App}, {"version", b.AppEngine->Version}, {"state", b.AppEngine->State}});
    return;
  }
  if (b.OnlyOffice) return;
  log.Warn("thumbs: office documents get no thumbnail: no office engine runs here",
           {{"engine", "office"},
            {"configure", "connect an ONLYOFFICE Document Server (TAVMO_ONLYOFFICE_URL and TAVMO_ONLYOFFICE_JWT)"}});
}

void logOfficeEditorOrigin(const base::Logger& log, bool onlyoffice_enabled, std::string_view frame_origin,
                           std::string_view app_ui_origin) {
  if (!onlyoffice_enabled) return;
  if (!base::TrimSpace(frame_origin).empty()) {
    log.Info("onlyoffice: the editor runs in a frame on its own origin; its proxy must send /tavmo-frame/ to tavmo",
             {{"origin", std::string(frame_origin)}});
  } else if (!base::TrimSpace(app_ui_origin).empty()) {
    log.Info("onlyoffice: the editor runs in a frame on the interface origin", {{"origin", std::string(app_ui_origin)}});
  } else {
    log.Warn("onlyoffice: the editor's script (api.js) runs in tavmo's own pages, with the signed-in person's session",
             {{"isolate",
               "set TAVMO_ONLYOFFICE_FRAME_ORIGIN to the document server's origin and send /tavmo-frame/ there to "
               "tavmo"},
              {"docs", "docs/ONLYOFFICE.md#the-editor-in-a-frame-of-its-own"}});
  }
}

void auditSupertenantAccounts(const base::Context& ctx, const base::Logger& log, db::Store* store, bool multi_tenant,
                              const std::vector<std::string>& drivers) {
  if (!multi_tenant || store == nullptr) return;
  std::vector<std::string> counted;
  for (const auto& d : drivers) {
    std::string n = normalizeDriverName(d);
    if (n == "ldap" || n == "proxy-header") counted.push_back(n);
  }
  if (counted.empty()) return;
  auto super = store->GetSupertenant(ctx);
  if (!super || !*super) return;
  auto users = store->ListUsersByProvider(ctx, (*super)->ID);
  if (!users) return;
  std::vector<std::string> emails;
  for (const auto& u : *users)
    if (u.Role != "admin") emails.push_back(u.Email);
  if (emails.empty()) return;
  log.Warn("tenancy: non-admin accounts are homed in the supertenant, which is confine-exempt (it can reach every "
           "storage)",
           {{"count", static_cast<int64_t>(emails.size())},
            {"accounts", base::Join(emails, ", ")},
            {"drivers", base::Join(counted, ",")},
            {"cause",
             "before this release, LDAP and proxy-header logins provisioned into `default`; new logins now home in "
             "the tenant they arrive for"},
            {"remedy",
             "re-home each with PATCH /api/admin/users/{id} {\"provider_id\": <tenant>} as a supertenant admin, or "
             "leave the ones that belong to the platform operator"}});
}

std::string pushSubject(std::string_view configured, std::string_view public_url) {
  std::string s(base::TrimSpace(configured));
  if (!s.empty()) return s;
  auto u = base::ParseURL(base::TrimSpace(public_url));
  if (u && u->scheme == "https" && !u->host.empty()) return "https://" + u->host;
  std::string host = u ? u->Hostname() : std::string();
  return "mailto:tavmo@" + (host.empty() ? std::string("localhost") : host);
}

webpush::Policy pushPolicy(std::string_view configured) {
  webpush::Policy p;
  p.Hosts = webpush::DefaultHosts();
  std::string text(configured);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
  for (const auto& e : base::Fields(text)) {
    if (e == "*") {
      p.AnyHost = true;
      continue;
    }
    std::string h = base::ToLower(base::TrimSpace(e));
    if (!h.empty()) p.Hosts.push_back(std::move(h));
  }
  return p;
}

std::optional<PushSettings> pushConfig(const config::Config& cfg, const base::Logger& log) {
  if (!cfg.Notify.Push.Enabled) return std::nullopt;
  auto box = secretbox::Box::New(cfg.SecretKey);
  if (!box) {
    log.Warn("push notifications off: the secret key is unusable", {{"err", box.error()}});
    return std::nullopt;
  }
  return PushSettings{*box, pushSubject(cfg.Notify.Push.Subject, cfg.PublicURL), pushPolicy(cfg.Notify.Push.Hosts)};
}

void quotaMetrics::QuotaUsageDelta(int64_t, int64_t delta) {
  auto& m = metrics::Get();
  m.QuotaUsageBytes.Add({}, static_cast<double>(delta));
  if (delta > 0) {
    m.QuotaAccountedBytes.Add({"added"}, static_cast<double>(delta));
  } else {
    m.QuotaAccountedBytes.Add({"released"}, static_cast<double>(-delta));
  }
}

void setQuotaUsageGauge(const base::Context& ctx, db::UsersStore* users) {
  if (users == nullptr) return;
  auto all = users->ListUsers(ctx);
  if (!all) return;
  int64_t sum = 0;
  for (const auto& u : *all) sum += u.UsageBytes;
  metrics::Get().QuotaUsageBytes.Set({}, static_cast<double>(sum));
}

void releaseStagingFor(const base::Context& ctx, const base::Logger& log, db::Store* store, staging::Area* area,
                       int64_t node_id) {
  if (area == nullptr || !area->Enabled() || store == nullptr || node_id <= 0) return;
  auto up = store->GetStagedUploadByNode(ctx, node_id);
  if (!up) return;
  if (up->State == "committing") {
    log.Info("staged upload kept: its node was purged while the transfer is still running",
             {{"id", up->ID}, {"node", node_id}});
    return;
  }
  if (auto st = area->Remove(up->ID); !st) {
    log.Warn("staged upload: could not release staging for a purged node",
             {{"id", up->ID}, {"node", node_id}, {"err", st.error()}});
    return;
  }
  if (auto st = store->DeleteStagedUpload(ctx, up->ID); !st) {
    log.Warn("staged upload: released staging but could not remove the row", {{"id", up->ID}, {"err", st.error()}});
  }
  log.Info("staged upload released with its purged node", {{"id", up->ID},
                                                           {"node", node_id},
                                                           {"path", up->StorageKey},
                                                           {"staged_bytes", up->ReceivedBytes},
                                                           {"state", up->State}});
}

}  // namespace tavmo::server
