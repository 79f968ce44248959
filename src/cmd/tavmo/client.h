// The client command group: commands that drive a running server over its
// JSON API, and the sign-in that stores the session they use.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

// The "client" group with its options and subcommands; the one the command
// line names sets run when the parse is over. Builds only.
std::shared_ptr<CLI::App> clientCmd(CommandRun& run);

// The flags of "client login".
struct loginFlags {
  std::string email;
  std::string totp;
  std::string realm;
  bool realm_given = false;  // --realm appeared, even with ""
};

// "client login": signs in and saves the session; in gives the e-mail and
// a password not typed at a terminal.
base::Status runClientLogin(const clientOpts& opts, const loginFlags& flags, std::istream& in, std::ostream& out,
                            std::ostream& err);

// A failed sign-in with a realm gets the hint that the realm may be what
// is wrong (the server does not say which).
base::Error realmHint(const base::Error& err, std::string_view realm, bool saved_realm);

}  // namespace tavmo::cmd
