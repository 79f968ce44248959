#include "cmd/tavmo/migrate.h"

#include <ctime>
#include <iostream>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/migrate.h"
#include "catalogue/db/store.h"
#include "cmd/tavmo/catalogue.h"
#include "cmd/tavmo/serve.h"
#include "server/firstrun.h"
#include "signin/auth/drivers/local/local.h"

namespace tavmo::cmd {
namespace {

// "Mon Jan  2 15:04:05 2006", in UTC.
std::string appliedAt(base::Time t) {
  std::time_t secs = base::UnixSeconds(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

}  // namespace

base::Status runMigrate(const std::string& config_path, const std::string& op, std::ostream& out, std::ostream& err) {
  auto cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  TRY(config::EnsureDataDir(cfg));
  auto cat = TRY(directCatalogue::Open(cfg, true));
  const db::Database& d = cat->database();
  base::Context ctx = base::Background();
  if (op == "up") return d.Migrate(ctx);
  if (op == "down") {
    // PostgreSQL's runner takes the catalogue's migration lock; elsewhere
    // nothing holds a running server off.
    if (d.DriverName() != "postgres") err << "warning: a server using this catalogue should be stopped first\n";
    return d.MigrateDown(ctx);
  }
  if (op == "status") {
    auto states = TRY(d.MigrationStates(ctx));
    out << fmt::format("    {:<24} -- {}\n", "Applied At", "Migration");
    out << "    " << std::string(40, '=') << "\n";
    for (const db::MigrationState& s : states) {
      out << fmt::format("    {:<24} -- {}\n", s.applied_at ? appliedAt(*s.applied_at) : "Pending", s.file);
    }
    return base::Ok();
  }
  return base::Fail("unknown migrate op: " + op);
}

base::Status resetPassword(const std::string& config_path, const std::string& email, const std::string& password,
                           const std::string& prefix, std::ostream& out) {
  auto cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  TRY(config::EnsureDataDir(cfg));
  // The hash first: a password it refuses changes nothing.
  std::string hash = TRY(auth::local::HashPassword(password));
  auto cat = TRY(directCatalogue::Open(cfg));
  base::Context ctx = base::Background();
  const std::string lower = base::ToLower(email);
  auto user = cat->store().GetUserByEmail(ctx, lower);
  if (!user) {
    TRY(cat->store().CreateUser(ctx, lower, hash, "admin", "en", ""));
    out << prefix << "created " << email << "\n";
    return base::Ok();
  }
  TRY(cat->store().UpdateUserPassword(ctx, user->ID, hash));
  out << prefix << "reset password for " << email << "\n";
  return base::Ok();
}

std::shared_ptr<CLI::App> migrateCmd(CommandRun& run, const std::string& config_path) {
  auto group = std::make_shared<CLI::App>("Apply or roll back DB migrations", "migrate");
  group->require_subcommand(0, 1);
  helpWhenAlone(group.get(), run);
  for (auto [name, text] : {std::pair{"up", "Apply all pending migrations"},
                            std::pair{"down", "Roll back one migration step"},
                            std::pair{"status", "Show migration status"}}) {
    CLI::App* sub = group->add_subcommand(name, text);
    auto words = std::make_shared<std::vector<std::string>>();
    sub->add_option("words", *words)->group("");
    std::string op = name;
    sub->callback([&run, &config_path, op, words] {
      run.fn = [&config_path, op](std::ostream& out, std::ostream& err) { return runMigrate(config_path, op, out, err); };
    });
  }
  return group;
}

std::shared_ptr<CLI::App> adminCmd(CommandRun& run, const std::string& config_path) {
  auto group = std::make_shared<CLI::App>("Admin user utilities", "admin");
  group->require_subcommand(0, 1);
  helpWhenAlone(group.get(), run);

  struct resetFlags {
    std::string email, password;
    bool from_stdin = false;
    std::vector<std::string> words;
  };
  auto rf = std::make_shared<resetFlags>();
  CLI::App* reset = group->add_subcommand("reset-password", "Reset an admin user's password");
  reset->add_option("--email", rf->email, "user email");
  reset->add_option("--password", rf->password,
                    "new plaintext password (other users of this machine can see it in the process list; "
                    "--password-stdin keeps it out)");
  reset->add_flag("--password-stdin", rf->from_stdin, "read the new password from one line of standard input");
  reset->add_option("words", rf->words)->group("");
  reset->footer(
      "Sets the password of the account with that e-mail address, or creates an\n"
      "administrator with it when there is none. The account's role, two-factor\n"
      "settings and sessions stay as they are.");
  reset->callback([&run, &config_path, rf] {
    run.fn = [&config_path, rf](std::ostream& out, std::ostream&) -> base::Status {
      std::string password = rf->password;
      if (rf->from_stdin) {
        if (!password.empty()) return base::Fail("give --password or --password-stdin, not both");
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
      }
      if (rf->email.empty() || password.empty()) return base::Fail("--email and --password required");
      return resetPassword(config_path, rf->email, password, "", out);
    };
  });

  auto rnd = std::make_shared<resetFlags>();
  CLI::App* random = group->add_subcommand("random-password", "Generate a random password and set it for the user");
  random->add_option("--email", rnd->email, "user email");
  random->add_option("words", rnd->words)->group("");
  random->callback([&run, &config_path, rnd] {
    run.fn = [&config_path, rnd](std::ostream& out, std::ostream&) -> base::Status {
      if (rnd->email.empty()) return base::Fail("--email required");
      std::string password = TRY(server::RandomHex(8));
      TRY(resetPassword(config_path, rnd->email, password, "(random) ", out));
      // Shown here only: nothing keeps it in the clear.
      out << "New password for " << rnd->email << ": " << password << "\n";
      return base::Ok();
    };
  });
  return group;
}

}  // namespace tavmo::cmd
