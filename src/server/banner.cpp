// The start banner on standard output.
#include <algorithm>
#include <string>
#include <string_view>

#include "signin/auth/auth.h"
#include "base/strings.h"
#include "catalogue/db/driver.h"
#include "server/firstrun.h"
#include "backends/storage/registry.h"
#include "kit/version/version.h"

namespace tavmo::server {
namespace {

class BannerStyle {
 public:
  explicit BannerStyle(bool on) : on_(on) {}
  std::string operator()(std::string_view codes, std::string_view text) const {
    if (!on_) return std::string(text);
    return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
  }

 private:
  bool on_;
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "  ─── Title ───...": 62 characters wide.
std::string sectionRule(std::string_view title) {
  constexpr size_t kWidth = 62;
  size_t used = 2 + 3 + 1 + title.size() + 1;
  return "  " + repeat("─", 3) + " " + std::string(title) + " " + repeat("─", kWidth > used ? kWidth - used : 0);
}

}  // namespace

void PrintBanner(std::ostream& out, const FirstRunResult& first,
                 const std::map<std::string, model::ExternalServiceState>& external,
                 const std::vector<model::Storage>& storages, const config::Config& cfg, std::string_view listening,
                 bool color) {
  BannerStyle st(color);
  const std::string bold = "1", heading = "36;1", faint = "2", green = "32", yellow = "33", red = "31";
  const std::string rule = repeat("═", 63);
  // The address people use: the public one, or the listen address (with
  // the port the system gave).
  const std::string pub(base::TrimRight(cfg.PublicURL, "/"));
  auto nl = [&](std::string_view line = {}) { out << line << "\n"; };

  nl();
  nl(st(heading, rule));
  nl(st(bold, "  tavmo " + std::string(version::Version()) + " · self-hosted file manager"));
  nl(st(heading, rule));
  if (cfg.PublicURLSet) {
    nl("  " + st(bold, "Listening on:") + "    " + pub);
  } else {
    nl("  " + st(bold, "Listening on:") + "    " + std::string(listening) + "  " +
       st(faint, "(TAVMO_PUBLIC_URL unset - links in answers follow each request's address)"));
  }
  nl("  " + st(bold, "Admin UI:") + "        " + pub + "/admin");
  nl("  " + st(bold, "Files UI:") + "        " + pub + "/drive");
  nl("  " + st(bold, "Embed JS:") + "        " + pub + "/embed.js");

  if (!first.Email.empty()) {
    nl();
    nl(st(faint, sectionRule("First run detected")));
    nl("  Admin user created:");
    nl("    Email:     " + st(green, first.Email));
    if (first.FromConfig) {
      nl("    Password:  (from TAVMO_ADMIN_PASSWORD)");
    } else {
      nl("    Password:  " + st(yellow, first.Password));
      nl("  Saved to:  " + first.File + " (mode 0600, shown ONCE)");
    }
    nl("  Change at: " + pub + "/admin/account");
  }

  nl();
  nl(st(faint, sectionRule("Embed in your app")));
  nl();
  nl("    <script type=\"module\" src=\"" + pub + "/embed.js\"></script>");
  nl("    <tavmo-files src=\"" + pub + "/admin/\"></tavmo-files>");
  nl();
  if (cfg.FrameAncestors.empty()) {
    nl("  The embedding site's origin goes in TAVMO_FRAME_ANCESTORS (now only tavmo may frame its pages).");
  } else {
    nl("  Sites that may embed it (TAVMO_FRAME_ANCESTORS): " + base::Join(cfg.FrameAncestors, " "));
  }
  nl();

  nl(st(faint, sectionRule("Drivers loaded")));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return base::Join(v, ", ");
  };
  nl("  Auth:    " + sorted(auth::Names()));
  nl("  Storage: " + sorted(storage::Names()));
  nl("  DB:      " + sorted(db::Names()));
  if (!external.empty()) {
    nl("  External:");
    for (const auto& [name, s] : external) {
      bool ok = s.State == "ok";
      nl("            " + (ok ? st(green, "✓") : st(red, "✗")) + " " + name + " " + (ok ? s.URL : "(" + s.State + ")"));
    }
  }
  nl();
  if (!storages.empty()) {
    nl("  " + std::to_string(storages.size()) + " storage(s) configured.");
  } else {
    nl(st(yellow, "  No storage configured. Add one at " + pub + "/admin/storages, or start once with"));
    nl(st(yellow, "  TAVMO_DEFAULT_STORAGE_DRIVER=local and TAVMO_DEFAULT_STORAGE_PATH=<folder> to seed one."));
  }
  nl();
  nl(st(heading, rule));
  nl();
}

}  // namespace tavmo::server
