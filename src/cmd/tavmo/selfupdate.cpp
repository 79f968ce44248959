#include "cmd/tavmo/selfupdate.h"

#include <unistd.h>

#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/tavmo/serve.h"
#include "kit/version/version.h"
#include "server/updates.h"

namespace tavmo::cmd {
namespace {

// No refusal for a plain binary; a package names its manager's command; a
// container prints how to upgrade the image.
base::Status refuseSelfUpdate(std::ostream& err, const update::Install& install, const std::string& to,
                              const update::Decision& d) {
  if (install.Mode == update::InstallMode::kBinary) return base::Ok();
  if (install.Mode == update::InstallMode::kPackage) return base::Fail(update::PackageManaged(install));
  std::string image = d.Target.Image;
  if (image.empty()) {
    std::string tag = base::TrimSpace(to).empty() ? d.Target.Version : to;
    image = std::string(update::kPublishedImage) + ":" + tag;
  }
  err << "\n"
      << update::ErrCannotSelfUpgrade.message() << "\n\nUpgrade the image instead:\n"
      << "  # docker-compose.yml: image: " << image << "\n"
      << "  docker compose pull tavmo\n"
      << "  docker compose up -d\n";
  return base::Fail("cannot self-update in a container");
}

// The release the manifest lists under the pinned version.
base::Result<update::Release> resolveTarget(const base::Context& ctx, const update::Service& svc, const std::string& to) {
  auto keys = TRY(update::ReleaseKeys(svc.config().PublicKey));
  auto m = TRY(update::Fetch(ctx, nullptr, svc.config().ManifestURL, svc.config().CurrentVersion, keys));
  auto pinned = update::ParseVersion(to);
  if (!pinned) return base::Fail(base::Errorf("--to {} is not a version", base::Quote(to)));
  for (const update::Release& r : m.Releases) {
    auto v = update::ParseVersion(r.Version);
    if (v && v->Compare(*pinned) == 0) return r;
  }
  return base::Fail(base::Errorf("version {} is not in the release manifest", pinned->String()));
}

std::string megabytes(int64_t n) { return fmt::format("{:.1f} MB", double(n) / 1e6); }

}  // namespace

std::string installLine(const update::Install& install) {
  std::string s = "install: " + std::string(update::Name(install.Mode));
  if (install.Mode != update::InstallMode::kPackage) return s;
  std::string label(update::Label(install.Manager));
  if (label.empty()) return s + " (a package manager)";
  std::string cmd = install.UpgradeCommand();
  return s + " (" + label + (cmd.empty() ? "" : ": " + cmd) + ")";
}

base::Status runSelfUpdate(const std::string& config_path, const selfUpdateFlags& flags, std::ostream& out,
                           std::ostream& err) {
  config::Config cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  TRY(config::EnsureDataDir(cfg));
  update::Config uc = server::UpdateConfig(cfg);
  uc.Enabled = true;
  uc.Window = update::Window{};
  uc.Interval = base::Duration::zero();
  auto svc = server::NewUpdateService(cfg, nullptr, uc);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(20));
  struct cancelAtEnd {
    base::CancelFunc c;
    ~cancelAtEnd() { c(); }
  } atEnd{cancel};

  auto [d, st] = svc->Check(ctx);
  if (!st) return base::Fail(base::Wrap(st.error(), "cannot reach the update server"));
  const std::string current(version::Version());
  out << "current: " << current << "\n";
  if (!d.Target.Version.empty()) {
    out << "latest:  " << d.Target.Version;
    if (!d.Target.Date.empty()) out << "  (" << d.Target.Date << ")";
    out << "\n";
  }
  out << installLine(svc->install()) << "\n";
  if (!d.Reason.empty()) out << "verdict: " << update::Name(d.Action) << " - " << d.Reason << "\n";
  for (const update::Release& r : d.Skipped) {
    out << "  · " << r.Version;
    if (r.Migrations) out << "  [schema change]";
    if (r.IsSecurity()) out << "  [security]";
    if (!r.Notes.empty()) out << " - " << r.Notes;
    out << "\n";
  }
  if (flags.check) {
    std::string cmd = svc->install().UpgradeCommand();
    if (!cmd.empty() && d.Action != update::Action::kNone) out << "upgrade: " << cmd << "\n";
    return base::Ok();
  }
  if (d.Action == update::Action::kNone && flags.to.empty()) {
    out << "nothing to do - already up to date\n";
    return base::Ok();
  }
  TRY(refuseSelfUpdate(err, svc->install(), flags.to, d));
  update::Release target;
  if (!flags.to.empty()) {
    target = TRY(resolveTarget(ctx, *svc, flags.to));
  } else {
    target = d.Target;
    if (d.Action == update::Action::kInstruct && !flags.force) {
      std::string notes = d.Target.NotesURL.empty() ? "" : " (" + d.Target.NotesURL + ")";
      return base::Fail(base::Errorf("{} - rerun with --to {} once you have read the notes{}", d.Reason,
                                     d.Target.Version, notes));
    }
  }
  out << "\ninstalling " << target.Version << " …\n";
  out.flush();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  bool shown = false;
  if (terminal) {
    svc->SetProgress([&](int64_t done, int64_t total) {
      err << "\rdownloading v" << base::TrimPrefix(target.Version, "v") << ": " << megabytes(done);
      if (total >= 0) err << " of " << megabytes(total);
      err << "\x1b[K" << std::flush;
      shown = true;
    });
  }
  auto applied = svc->Apply(ctx, target);
  if (shown) err << "\n";
  TRY(applied);
  out << "installed " << target.Version << "\n";
  std::string last = svc->State().LastApplied;
  if (!last.empty() && last != current) out << "restart tavmo to activate it (no supervisor was detected)\n";
  return base::Ok();
}

std::shared_ptr<CLI::App> selfUpdateCmd(CommandRun& run, const std::string& config_path) {
  auto cmd = std::make_shared<CLI::App>("Check for a newer tavmo and install it", "self-update");
  cmd->footer(
      "Check the release manifest and install a newer tavmo.\n"
      "\n"
      "By default only the newest release is considered. Use --to to pin a\n"
      "specific version (minor/major jumps included - you are the confirmation),\n"
      "or --check to look without changing anything.");
  auto flags = std::make_shared<selfUpdateFlags>();
  cmd->add_option("--to", flags->to, "install this exact version (e.g. v0.8.0)");
  cmd->add_flag("--check", flags->check, "only report what is available");
  cmd->add_flag("--force", flags->force, "apply even when the policy would only announce");
  cmd->callback([&run, &config_path, flags] {
    run.fn = [&config_path, flags](std::ostream& out, std::ostream& err) {
      return runSelfUpdate(config_path, *flags, out, err);
    };
  });
  return cmd;
}

}  // namespace tavmo::cmd
