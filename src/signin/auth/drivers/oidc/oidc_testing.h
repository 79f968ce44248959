// For tests: the test OpenID provider of this run (started by
// scripts/oidc-provider-private.sh, its folder in TAVMO_TEST_OIDC) and a
// browser that follows a driver's start through the provider and back.
// JSON is a template parameter (nlohmann::json unless named), so this
// header only declares the library and the tests using it include it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "base/url.h"
#include "lib/http/client.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/auth.h"
#include "signin/auth/drivers/oidc/oidc.h"

namespace tavmo::auth::oidc::testing {

inline std::string readTrimmed(const std::string& p) {
  std::ifstream f(p);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return std::string(base::TrimSpace(s));
}

struct Provider {
  std::string issuer, skip;
  Provider() {
    const char* d = std::getenv("TAVMO_TEST_OIDC");
    if (d == nullptr) {
      skip = "TAVMO_TEST_OIDC is not set (run through ctest)";
      return;
    }
    std::string dir = d;
    if (std::filesystem::exists(dir + "/skip")) skip = readTrimmed(dir + "/skip");
    else issuer = readTrimmed(dir + "/issuer");
    if (issuer.empty() && skip.empty()) skip = "the test OpenID provider did not start";
  }
  template <class J = nlohmann::json>
  J call(const std::string& method, const std::string& path, const J& body = nullptr) const {
    http::Client c;
    auto req = http::ClientRequest::WithBody(method, issuer + path, body.is_null() ? "" : body.dump());
    req.headers.Set("Content-Type", "application/json");
    auto resp = c.Do(base::Background(), std::move(req));
    if (!resp) return nullptr;
    auto text = resp->ReadBody();
    return J::parse(text.value_or(""), nullptr, false);
  }
  // Registers a client whose person is signed in at once.
  template <class J = nlohmann::json>
  void client(const std::string& id, J cfg) const {
    cfg["client_id"] = id;
    if (!cfg.contains("redirect_uris")) cfg["redirect_uris"] = {"https://files.test/api/auth/oidc/callback"};
    call("POST", "/test/clients", cfg);
  }
  template <class J = nlohmann::json>
  int64_t stat(const char* k) const {
    return call<J>("GET", "/test/stats").value(k, int64_t(-1));
  }
};

inline const Provider& TestProvider() {
  static Provider p;
  return p;
}

template <class J = nlohmann::json>
J Person(std::string sub, std::string email, bool verified = true) {
  return J{{"sub", std::move(sub)}, {"email", std::move(email)}, {"email_verified", verified}};
}

// One sign-in as a browser makes it: the start's redirect and state, and
// the address the provider sent the browser back to.
struct Leg {
  std::string location, state, cookie, callback;
};

inline Leg Start(auth::OIDCDriver& d, base::Context c = base::Background(), std::string host = "files.test") {
  Leg leg;
  auto r = http::NewRequest("GET", "/api/auth/oidc/start");
  r.host = host;
  r.SetContext(c);
  http::ResponseRecorder w;
  if (!d.StartFlow(w, r) || w.code != 302) return leg;
  leg.location = w.Result().Get("Location");
  leg.cookie = w.Result().Get("Set-Cookie");
  auto u = base::ParseURL(leg.location);
  leg.state = u ? u->Query().Get("state") : "";
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  http::Client browser(o);
  auto resp = browser.Get(base::Background(), leg.location);
  if (resp && resp->status() == 302) leg.callback = resp->headers().Get("Location");
  return leg;
}

// The callback with the state cookie (cookie: its value; "\x01" for the
// leg's own state).
inline base::Result<LoginResult> Callback(auth::OIDCDriver& d, const Leg& leg, std::string cookie = "\x01",
                                          base::Context c = base::Background(), std::string host = "files.test") {
  auto u = base::ParseURL(leg.callback);
  auto r = http::NewRequest("GET", "/api/auth/oidc/callback?" + (u ? u->raw_query : std::string()));
  r.host = host;
  r.SetContext(c);
  r.header.Set("Cookie", std::string(kStateCookie) + "=" + (cookie == "\x01" ? leg.state : cookie));
  http::ResponseRecorder w;
  return d.HandleCallback(w, r);
}

}  // namespace tavmo::auth::oidc::testing
