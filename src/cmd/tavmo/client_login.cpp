#include <iostream>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/fileconfig.h"
#include "cmd/tavmo/client.h"

namespace tavmo::cmd {

base::Error realmHint(const base::Error& err, std::string_view realm, bool saved_realm) {
  const cliclient::APIError* api = cliclient::AsAPIError(err);
  if (realm.empty() || api == nullptr || api->Status != 401 || cliclient::IsTOTPRequired(err)) return err;
  if (saved_realm) {
    return cliclient::Rephrase(
        err, err.message() + " - the email, the password or the realm " + base::Quote(realm) +
                 " saved with this address is wrong (the server does not say which); --realm \"\" signs in to the "
                 "platform's own accounts");
  }
  return cliclient::Rephrase(err, err.message() + " - the email, the password or the realm " + base::Quote(realm) +
                                      " is wrong (the server does not say which)");
}

base::Status runClientLogin(const clientOpts& opts, const loginFlags& flags, std::istream& in, std::ostream& out,
                            std::ostream& err) {
  std::string path = TRY(cliclient::DefaultConfigPath());
  cliclient::Settings resolved = TRY(cliclient::Resolve(opts.url, "", path, cliclient::processEnv));
  if (resolved.URL.empty()) return base::Fail("login needs a server URL - pass --url or set TAVMO_URL");
  const bool skip = opts.tls.said ? opts.tls.skip : resolved.InsecureSkipTLSVerify;
  const std::string realm = flags.realm_given ? std::string(base::TrimSpace(flags.realm)) : resolved.Realm;

  std::string email = flags.email;
  if (email.empty()) {
    err << "Email: " << std::flush;
    std::string line;
    if (!std::getline(in, line) && line.empty()) return base::Fail("read email: EOF");
    email = std::string(base::TrimSpace(line));
  }
  if (email.empty()) return base::Fail("empty email");
  auto password = readPassword(in, err);
  if (!password) return base::Fail(base::Wrap(password.error(), "read password"));
  if (password->empty()) return base::Fail("empty password");

  cliclient::Settings connect;
  connect.URL = resolved.URL;
  connect.InsecureSkipTLSVerify = skip;
  cliclient::Client client = cliclient::New(connect);
  auto answer = client.Login(clientContext(), {email, *password, flags.totp, realm});
  if (!answer) return base::Fail(realmHint(answer.error(), realm, !flags.realm_given));

  cliclient::FileConfig saved{answer->URL, answer->Token, realm, skip};
  if (auto st = cliclient::SaveFileConfig(path, saved); !st) {
    return base::Fail(base::Wrapf(st.error(), "save {}", path));
  }
  if (skip) err << "Warning: saved for " << answer->URL << ": " << kTLSRisk << "\n";

  if (opts.json) {
    nlohmann::ordered_json j{{"ok", true}, {"url", answer->URL}};
    if (!realm.empty()) j["realm"] = realm;
    if (answer->HandedOff) j["handed_off"] = true;
    j["config"] = path;
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return base::Ok();
  }
  out << "Logged in as " << email;
  if (!realm.empty()) out << " (realm " << realm << ")";
  out << " on " << answer->URL << "\n";
  if (answer->HandedOff) {
    out << "Signed in at " << resolved.URL
        << " and handed over to the tenant's own address; later commands use it.\n";
  }
  out << "Token saved to " << path << " (0600)\n";
  return base::Ok();
}

}  // namespace tavmo::cmd
