#include "cmd/tavmo/client.h"

#include <iostream>
#include <memory>
#include <ostream>

#include <CLI/CLI.hpp>

#include "cmd/tavmo/client_apps.h"
#include "cmd/tavmo/client_files.h"
#include "cmd/tavmo/client_history.h"

namespace tavmo::cmd {

namespace {

constexpr const char* kGroupHelp =
    "Connect to a remote tavmo server and manage files from the terminal.\n"
    "Connection resolution order: --url/--token flags, then TAVMO_URL/TAVMO_TOKEN\n"
    "environment variables, then ~/.tavmo/cli.yaml (written by `tavmo client login`).\n"
    "The session saved there is sent only to the server URL it was saved with; another\n"
    "URL needs its own login, or a token given with --token / TAVMO_TOKEN.\n"
    "Remote paths use the adapter://relative/path form, e.g. docs://reports/2026.";

constexpr const char* kLoginHelp =
    "Sign in with an e-mail address (or user name) and password, and store the session\n"
    "token in ~/.tavmo/cli.yaml for the other commands (tavmo sync and tavmo mount too).\n"
    "\n"
    "On a multi-tenant server, --realm names the tenant to sign in to - its realm, as on\n"
    "the web sign-in form. At a tenant's own address none is needed. The realm is saved\n"
    "with the address and used again by the next login there; --realm \"\" signs in to the\n"
    "platform's own accounts. When the tenant has an address of its own, the server hands\n"
    "the sign-in over to it (a one-use handoff code); the CLI follows, and later commands\n"
    "use that address. A single-tenant server ignores the realm.\n"
    "\n"
    "--insecure-skip-tls-verify reaches a server with a self-signed or private certificate.\n"
    "It is saved with the address, like the session, for the other commands and for tavmo\n"
    "sync and tavmo mount, and it goes to no other address. A login with =false checks the\n"
    "certificate again, and saves the switch off once that passes. Trusting the certificate\n"
    "on this computer keeps the check on, and is the better way.";

// Everything one client group holds while the command line is parsed and
// its command runs.
struct clientGroup {
  clientOpts opts;
  loginFlags login;
};

}  // namespace

std::shared_ptr<CLI::App> clientCmd(CommandRun& run) {
  auto group = std::make_shared<CLI::App>("Talk to a remote tavmo server over its REST API", "client");
  auto state = std::make_shared<clientGroup>();
  group->footer(kGroupHelp);
  group->require_subcommand(0, 1);
  serverFlags(*group, state->opts);
  group->add_flag("--json", state->opts.json, "print raw JSON responses instead of tables");
  state->opts.tls.persistentFlagOn(*group);
  CLI::App* g = group.get();
  group->callback([g, state, &run] {
    // The group alone prints its help.
    if (g->get_subcommands().empty()) {
      run.fn = [g](std::ostream& out, std::ostream&) -> base::Status {
        out << g->help("tavmo");
        return base::Ok();
      };
      return;
    }
    // Runs after the command's own callback, which set what it does.
    if (!run.fn) return;
    run.fn = [inner = std::move(run.fn)](std::ostream& out, std::ostream& err) {
      return interrupted(inner(out, err));
    };
  });

  CLI::App* login = group->add_subcommand("login", "Sign in and store the session token in ~/.tavmo/cli.yaml");
  login->footer(std::string(kLoginHelp) + "\n\n" + std::string(kGroupFlagsNote));
  login->fallthrough();
  login->add_option("--email", state->login.email, "account email or user name (prompted when omitted)");
  login->add_option("--totp", state->login.totp, "two-factor code (accounts with TOTP enabled)");
  CLI::Option* realm = login->add_option(
      "--realm", state->login.realm,
      "tenant realm on a multi-tenant server (default: the one saved with this address; \"\" = the platform's own "
      "accounts)");
  login->callback([state, realm, &run] {
    state->login.realm_given = realm->count() > 0;
    run.fn = [state](std::ostream& out, std::ostream& err) {
      return runClientLogin(state->opts, state->login, std::cin, out, err);
    };
  });
  addClientFileCmds(*group, state->opts, run);
  group->add_subcommand(clientTrashCmd(state->opts, run));
  group->add_subcommand(clientVersionsCmd(state->opts, run));
  group->add_subcommand(clientTagCmd(state->opts, run));
  group->add_subcommand(clientActionsCmd(state->opts, run));
  group->add_subcommand(clientRunCmd(state->opts, run));
  group->add_subcommand(clientArchiveCmd(state->opts, run));
  group->add_subcommand(clientPluginsCmd(state->opts, run));
  return group;
}

}  // namespace tavmo::cmd
